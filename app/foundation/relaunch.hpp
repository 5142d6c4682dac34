// Replacing the running server with a fresh start of a program, on the same port.
//
// The order matters: the serving loop stops first, then its listening sockets close
// (closing them under a running loop would race it), then every other descriptor goes at
// the exec (all are close-on-exec, the data directory's lock included), and the process
// image is replaced with the same arguments and environment, keeping its id. A request
// may come from any thread; it only ends the serving loop, and `main`, where the loop
// returns, does the exec.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mossdeck {

class Relaunch {
 public:
  //! `self` is the running program as resolved at start-up; `args` the start arguments.
  Relaunch(std::filesystem::path self, std::vector<std::string> args);
  //! The arguments this process was started with (/proc/self/cmdline).
  static std::vector<std::string> start_arguments();

  //! The running program as resolved at start-up (a desktop shell that embeds the server
  //! restarts as the shell).
  const std::filesystem::path& self() const { return self_; }
  //! What ends the serving loop; set by `main` once it serves. Safe from any thread.
  void set_stopper(std::function<void()> stop);
  //! Why `program` cannot be started ("" when it can): it must be an executable regular
  //! file. There is no source file to check on this system, so this is the pre-check.
  static std::string check_program(const std::filesystem::path& program);
  //! Ask for the process to be replaced by `program` once the serving loop has ended.
  //! False with `error` when nothing serves or `program` cannot be started.
  bool request(const std::filesystem::path& program, std::string& error);
  //! The program asked for, once a request was taken.
  std::optional<std::filesystem::path> requested() const;
  //! Replace the process by `program` with the start arguments and the current
  //! environment. Returns only when that fails, with the reason.
  std::string exec(const std::filesystem::path& program) const;

 private:
  std::filesystem::path self_;
  std::vector<std::string> args_;
  mutable std::mutex mu_;
  std::function<void()> stop_;
  std::optional<std::filesystem::path> requested_;
};

}  // namespace mossdeck
