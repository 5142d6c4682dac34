#include "foundation/platform.hpp"

#include <signal.h>

#include <thread>

namespace mossdeck {

std::shared_ptr<ChildProcess> PosixPlatform::start(const SpawnOptions& opts, std::string& error) {
  return ChildProcess::spawn(opts, error);
}

bool PosixPlatform::kill_group(int pgid) {
  if (pgid <= 1) return false;
  return ::killpg(pgid, SIGKILL) == 0;
}

bool PosixPlatform::open_url(const std::string& url, std::string& error) {
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  SpawnOptions o;
  o.argv = {opener, url};
  o.discard_output = true;
  auto child = ChildProcess::spawn(o, error);
  if (!child) return false;
  // The opener returns quickly; reap it off the caller's thread.
  std::thread([child] { child->wait(); }).detach();
  return true;
}

}  // namespace mossdeck
