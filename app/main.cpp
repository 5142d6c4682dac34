// The server program. It takes no arguments: the environment and the settings file say
// everything (see README).
#include "app.hpp"

#include <signal.h>

#include <iostream>

int main() {
  // A client that goes away mid-answer must not end the process, and neither must a
  // file-size limit: a write over it fails like any other, with an answer that says so.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  std::string error;
  auto app = mossdeck::load_app(mossdeck::Environment::from_process(), error);
  if (!app) {
    std::cerr << error << std::endl;
    return 2;
  }
  try {
    return mossdeck::run_main(*app);
  } catch (const std::exception& e) {
    std::cerr << "start failed: " << e.what() << std::endl;
    return 1;
  }
}
