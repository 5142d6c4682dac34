// Child processes: the one way the program starts another program.
//
// A child gets an argument vector (never a shell line), a working folder, the inherited
// environment with additions, standard input from a string or /dev/null, and leads a new
// session, hence a process group of its own. Every descriptor the parent opens carries
// O_CLOEXEC, so no child inherits another child's pipes.
//
// `pump` reads standard output line by line and standard error concurrently (a child can
// never stall on a full pipe), and notices the child's exit apart from pipe EOF: a
// grandchild that keeps the pipes open does not keep the run alive. When the child has
// exited (or the time limit fired, or `kill_group` was called) the whole group is killed,
// the pipes are read for a short grace period, and `pump` returns.
//
// States of a child: started → (running) → exited → reaped. `alive()` is true until the
// pump (or `wait`) has reaped it; `kill_group` is a no-op after that, so a recycled pid is
// never signalled.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mossdeck {

//! One argument of a Linux command line holds at most 128 KiB; a text above this many
//! bytes (a long prompt, a large roster) is passed another way by whoever starts the
//! program (standard input, a file).
inline constexpr std::size_t INLINE_ARG_MAX = 100 * 1024;

//! How to start a child.
struct SpawnOptions {
  std::vector<std::string> argv;  //!< argv[0] is the program: a path, or a name looked up on PATH
  std::filesystem::path cwd;      //!< working folder; empty keeps the parent's
  std::vector<std::pair<std::string, std::string>> env_set;  //!< variables added or replaced
  std::vector<std::string> env_unset;                        //!< variables removed
  std::optional<std::string> stdin_data;  //!< written to standard input, which is then closed
  bool merge_stderr = false;              //!< standard error goes into the standard output pipe
  bool new_group = true;                  //!< lead a new session and process group
  bool discard_output = false;            //!< both streams to /dev/null (fire-and-forget starts)
  //! Standard input stays a pipe the parent writes later with `write_input` (an answer the
  //! child asks for while it runs); ignored when `stdin_data` is given.
  bool input_pipe = false;
  //! Standard output to /dev/null and standard error into the output pipe, so `pump` reads
  //! a program that logs on standard error line by line and nothing else.
  bool stderr_lines = false;
};

//! Limits of one pump.
struct PumpOptions {
  double timeout = 0;                        //!< seconds; 0 means no limit
  std::size_t stderr_cap = 64 * 1024;        //!< bytes of standard error kept
  std::size_t max_line = 64 * 1024 * 1024;   //!< longer stdout lines are dropped whole
  double drain_grace = 2.0;                  //!< seconds of reading after the group was killed
  //! Called after the lines of one read of standard output were delivered, so a reader
  //! can batch per read what it would otherwise do per line.
  std::function<void()> on_chunk;
};

//! How a pumped child ended.
struct ExitInfo {
  int exit_code = -1;      //!< exit status, or -1 when killed by a signal
  int signal = 0;          //!< the signal that ended it, or 0
  bool timed_out = false;  //!< the time limit fired
  std::string err;         //!< the first `stderr_cap` bytes of standard error
  std::size_t dropped_lines = 0;  //!< stdout lines over `max_line`
};

//! A started child process.
class ChildProcess {
 public:
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  //! Start a child. On failure (program missing, not executable, no such folder) returns
  //! nothing and sets `error` to a readable reason.
  static std::shared_ptr<ChildProcess> spawn(const SpawnOptions& opts, std::string& error);

  //! The child's pid (also its process group id when it leads a new group).
  int pid() const { return pid_; }
  //! True until the child has been reaped by `pump` or `wait`.
  bool alive() const { return !reaped_.load(); }
  //! Forced kill of the child's whole group (or the child alone when the group is gone).
  //! Safe from any thread; does nothing once the child was reaped.
  void kill_group();
  //! Read both streams until the child has exited, calling `on_line` for every standard
  //! output line (without its line feed); then kill the group, drain, reap and report.
  ExitInfo pump(const std::function<void(std::string_view)>& on_line, const PumpOptions& opts = {});
  //! Wait for the child without reading (for children started with discarded output).
  int wait();

  //! What one `read_output` saw.
  enum class Read { data, idle, end };
  //! For readers that need more than whole lines (a prompt without a line end, a heartbeat
  //! while the child is silent): wait up to `timeout` seconds for standard output and
  //! append what arrived to `chunk`. `end` once the output reached EOF. Do not mix with `pump`.
  Read read_output(double timeout, std::string& chunk);
  //! True once the child has exited (it is not reaped, so its pid stays its own).
  bool exited();
  //! Write all of `bytes` to standard input of a child started with `input_pipe`; false
  //! with `error` set when there is no such pipe or the child no longer reads it.
  bool write_input(std::string_view bytes, std::string& error);

 private:
  ChildProcess() = default;
  void reap_locked(int status);

  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  std::string stdin_data_;
  std::mutex mu_;  // guards reaping against kill_group from other threads
  std::mutex in_mu_;  // one writer at a time on an `input_pipe`
  std::atomic<bool> reaped_{false};
  int status_ = 0;
};

//! What `run_capture` saw.
struct CaptureResult {
  bool started = false;   //!< false: `error` says why it could not start
  std::string error;
  int exit_code = -1;
  bool timed_out = false;
  std::string out;        //!< standard output (lines joined with line feeds)
  std::string err;        //!< standard error
};

//! Run a short command to its end (or its time limit) and capture both streams.
CaptureResult run_capture(const SpawnOptions& opts, double timeout_seconds);

//! The environment a child starts with: this process's, less `env_unset`, plus `env_set`,
//! as sorted NAME=VALUE texts.
std::vector<std::string> child_environment(const SpawnOptions& opts);

//! Full path of `name` found on the search path `path_value`, or "" (names with a `/` are
//! checked as they are).
std::string which(const std::string& name, const std::string& path_value);

}  // namespace mossdeck
