// A child that runs in a pseudo-terminal of its own (interactive CLI flows such as a
// sign-in that wants a terminal).
//
// The child leads a new session whose controlling terminal is the subordinate side; that
// side is its standard input, output and error and it holds no other descriptor of ours.
// The controlling side stays here, close-on-exec from its creation, so no other child ever
// inherits it. Writing to the terminal and closing it are serialised on the child's own
// handle: once closed the handle never touches that descriptor number again, so a
// predecessor's watcher that closes late can never close a successor's terminal.
//
// States: started → (running) → exited → reaped; the terminal: open → closed (once).
#pragma once

#include "foundation/process.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace mossdeck {

//! A child on a pseudo-terminal.
class PtyChild {
 public:
  ~PtyChild();
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  //! Start `opts.argv` (cwd and environment as for any child; the stream options are not
  //! used) on a new terminal. Nothing with `error` set when it cannot start.
  static std::shared_ptr<PtyChild> spawn(const SpawnOptions& opts, std::string& error);

  int pid() const { return pid_; }
  //! Wait up to `timeout` seconds for terminal output and append it to `chunk`; `end`
  //! once the child side is gone (every holder of the terminal closed it) or the
  //! terminal was closed here.
  ChildProcess::Read read(double timeout, std::string& chunk);
  //! Write all of `bytes`; false with `error` when the terminal is closed or refuses.
  bool write(std::string_view bytes, std::string& error);
  //! Close the controlling side (idempotent).
  void close_terminal();
  //! True while the controlling side is open.
  bool terminal_open() const;
  //! True once the child has exited (reaps it; the exit code is then known).
  bool exited();
  //! The exit code, -1 when killed by a signal or still running.
  int exit_code() const { return code_.load(); }
  //! Forced kill of the child's session group; nothing once it was reaped.
  void kill_group();
  //! Wait for the child to end; its exit code.
  int wait();

 private:
  PtyChild() = default;
  void reaped(int status);

  int pid_ = -1;
  int fd_ = -1;                 //!< controlling side; -1 once closed
  mutable std::mutex fd_mu_;    //!< one writer or closer at a time on `fd_`
  std::mutex proc_mu_;          //!< reaping against kill_group
  std::atomic<bool> reaped_{false};
  std::atomic<int> code_{-1};
};

}  // namespace mossdeck
