#include "foundation/process.hpp"

#include "foundation/filemode.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <map>

extern char** environ;

namespace mossdeck {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// pidfd gives a pollable exit notice; older kernels fall back to a periodic waitpid.
int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  return -1;
#endif
}

// A child writes the user's files (the CLI edits the working folder), so it starts with the
// user's file-creation mask, not the server's private one. The mask belongs to a thread's
// file-system context; a spawning thread takes a context of its own once, so switching the
// mask around the spawn touches no other thread. Where that is refused the child keeps the
// private mask: stricter, never looser.
int spawn_with_user_umask(const std::function<int()>& spawn) {
  auto user = user_umask();
  if (!user || *user == PRIVATE_UMASK) return spawn();
  thread_local const bool own_context = ::unshare(CLONE_FS) == 0;
  if (!own_context) return spawn();
  mode_t mine = ::umask(*user);
  int rc = spawn();
  ::umask(mine);
  return rc;
}


std::string lookup_path(const std::vector<std::string>& env) {
  for (const auto& kv : env)
    if (kv.rfind("PATH=", 0) == 0) return kv.substr(5);
  return "/usr/bin:/bin";
}

bool is_executable_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> child_environment(const SpawnOptions& o) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& k : o.env_unset) vars.erase(k);
  for (const auto& [k, v] : o.env_set) vars[k] = v;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

std::string which(const std::string& name, const std::string& path_value) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return is_executable_file(name) ? name : "";
  std::size_t start = 0;
  while (start <= path_value.size()) {
    auto end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    std::string dir = path_value.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (is_executable_file(cand)) return cand;
    start = end + 1;
  }
  return "";
}

ChildProcess::~ChildProcess() {
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(in_fd_);
  // A child nobody waited for is reaped here so it does not linger as a zombie.
  if (!reaped_.load() && pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  }
}

std::shared_ptr<ChildProcess> ChildProcess::spawn(const SpawnOptions& o, std::string& error) {
  if (o.argv.empty()) {
    error = "no program given";
    return nullptr;
  }
  std::vector<std::string> env = child_environment(o);
  // A path is exec'd as given so that the reason it fails (missing, not executable) is exact.
  std::string program = o.argv[0].find('/') != std::string::npos ? o.argv[0] : which(o.argv[0], lookup_path(env));
  if (program.empty()) {
    error = o.argv[0] + ": " + std::strerror(ENOENT);
    return nullptr;
  }
  if (!o.cwd.empty()) {
    struct stat st {};
    if (::stat(o.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      error = o.cwd.string() + ": " + std::strerror(ENOENT);
      return nullptr;
    }
  }
  std::vector<char*> argv, envp;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string cwd = o.cwd.string();

  int outp[2] = {-1, -1}, errp[2] = {-1, -1}, inp[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {outp, errp, inp}) {
      if (p[0] >= 0) ::close(p[0]);
      if (p[1] >= 0) ::close(p[1]);
    }
  };
  bool pipes_ok = true;
  const bool one_pipe = o.merge_stderr || o.stderr_lines;
  if (!o.discard_output) pipes_ok = ::pipe2(outp, O_CLOEXEC) == 0 && (one_pipe || ::pipe2(errp, O_CLOEXEC) == 0);
  const bool in_pipe = o.stdin_data || o.input_pipe;
  if (pipes_ok && in_pipe) pipes_ok = ::pipe2(inp, O_CLOEXEC) == 0;
  if (!pipes_ok) {
    error = std::string("pipe: ") + std::strerror(errno);
    close_all();
    return nullptr;
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

  // posix_spawn starts the child without copying the server's page tables (a fork of a
  // process with many threads and much memory costs every thread, on every start), and
  // reports a failed chdir or exec as its result.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.new_group) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // ignored here, but a child expects the default
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  int in = in_pipe ? inp[0] : devnull;
  int out = (o.discard_output || o.stderr_lines) ? devnull : outp[1];
  int err = o.discard_output ? devnull : (one_pipe ? outp[1] : errp[1]);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  // Nothing else reaches the child: the HTTP library accepts connections without
  // close-on-exec, and a descriptor this process inherited may lack it too.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int rc = spawn_with_user_umask(
      [&] { return ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data()); });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (devnull >= 0) ::close(devnull);
  if (rc != 0) {
    error = program + ": " + std::strerror(rc);
    close_all();
    return nullptr;
  }

  std::shared_ptr<ChildProcess> c(new ChildProcess());
  c->pid_ = pid;
  if (!o.discard_output) {
    ::close(outp[1]);
    c->out_fd_ = outp[0];
    if (!one_pipe) {
      ::close(errp[1]);
      c->err_fd_ = errp[0];
    }
  }
  if (o.stdin_data) {
    ::close(inp[0]);
    c->in_fd_ = inp[1];
    c->stdin_data_ = *o.stdin_data;
    ::fcntl(c->in_fd_, F_SETFL, ::fcntl(c->in_fd_, F_GETFL) | O_NONBLOCK);
  } else if (o.input_pipe) {
    ::close(inp[0]);
    c->in_fd_ = inp[1];
  }
  return c;
}

void ChildProcess::kill_group() {
  std::lock_guard<std::mutex> hold(mu_);
  if (reaped_.load() || pid_ <= 0) return;
  if (::killpg(pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

void ChildProcess::reap_locked(int status) {
  status_ = status;
  reaped_ = true;
}

int ChildProcess::wait() {
  if (reaped_.load()) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> hold(mu_);
    reap_locked(status);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildProcess::Read ChildProcess::read_output(double timeout, std::string& chunk) {
  if (out_fd_ < 0) return Read::end;
  pollfd fd{out_fd_, POLLIN, 0};
  int r = ::poll(&fd, 1, static_cast<int>(timeout * 1000));
  if (r < 0) return errno == EINTR ? Read::idle : Read::end;
  if (r == 0) return Read::idle;
  char buf[16384];
  ssize_t n = ::read(out_fd_, buf, sizeof buf);
  if (n > 0) {
    chunk.append(buf, static_cast<std::size_t>(n));
    return Read::data;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Read::idle;
  close_fd(out_fd_);
  return Read::end;
}

bool ChildProcess::exited() {
  if (reaped_.load()) return true;
  siginfo_t si{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_;
}

bool ChildProcess::write_input(std::string_view bytes, std::string& error) {
  std::lock_guard<std::mutex> hold(in_mu_);
  if (in_fd_ < 0 || !stdin_data_.empty()) {
    error = "no input pipe";
    return false;
  }
  // A child that closed its input raises SIGPIPE on this thread: held back during the
  // write and taken off again, so a caller that does not ignore it process-wide survives.
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  std::size_t off = 0;
  int failure = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(in_fd_, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = n < 0 ? errno : EPIPE;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (failure == EPIPE && !sigismember(&before, SIGPIPE)) {
    timespec zero{0, 0};
    ::sigtimedwait(&pipe_only, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (failure == 0) return true;
  error = std::strerror(failure);
  return false;
}

ExitInfo ChildProcess::pump(const std::function<void(std::string_view)>& on_line, const PumpOptions& opts) {
  ExitInfo info;
  auto started = Clock::now();
  int pidfd = open_pidfd(pid_);
  std::string line;
  bool dropping = false;  // inside a line longer than max_line
  bool exited = false;
  int status = 0;
  std::optional<Clock::time_point> killed_at;
  std::size_t in_off = 0;
  char buf[65536];

  auto deliver = [&](const char* p, std::size_t len) {
    std::size_t i = 0;
    while (i < len) {
      const void* nl = std::memchr(p + i, '\n', len - i);
      std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - p) : len;
      if (!dropping) {
        if (line.size() + (end - i) > opts.max_line) {
          dropping = true;
          line.clear();
          line.shrink_to_fit();
          ++info.dropped_lines;
        } else {
          line.append(p + i, end - i);
        }
      }
      if (!nl) break;
      if (!dropping) on_line(line);
      line.clear();
      dropping = false;
      i = end + 1;
    }
  };
  auto check_exit = [&] {
    if (exited) return;
    // WNOWAIT leaves the zombie in place, so the pid (and group id) cannot be recycled
    // before the group kill below; the child is reaped only at the very end.
    siginfo_t si{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_)
      exited = true;
  };
  auto kill_now = [&] {
    if (!killed_at) {
      // Ends whatever the child left behind in its group, so the pipes reach EOF.
      {
        std::lock_guard<std::mutex> hold(mu_);
        if (!reaped_.load()) {
          if (::killpg(pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
        }
      }
      killed_at = Clock::now();
    }
  };

  while (true) {
    if (opts.timeout > 0 && !info.timed_out && seconds_since(started) >= opts.timeout) {
      info.timed_out = true;
      kill_now();
    }
    check_exit();
    if (exited) kill_now();
    bool open_out = out_fd_ >= 0, open_err = err_fd_ >= 0;
    if (!open_out && !open_err && exited) break;
    if (killed_at && seconds_since(*killed_at) >= opts.drain_grace) break;  // a grandchild escaped the group

    pollfd fds[4];
    int nf = 0, io = -1, ie = -1, ii = -1, ip = -1;
    if (open_out) { io = nf; fds[nf++] = {out_fd_, POLLIN, 0}; }
    if (open_err) { ie = nf; fds[nf++] = {err_fd_, POLLIN, 0}; }
    if (in_fd_ >= 0) { ii = nf; fds[nf++] = {in_fd_, POLLOUT, 0}; }
    if (pidfd >= 0 && !exited) { ip = nf; fds[nf++] = {pidfd, POLLIN, 0}; }
    int wait_ms = (pidfd >= 0 && !exited) ? 500 : 50;
    if (killed_at) wait_ms = 50;
    int r = ::poll(fds, static_cast<nfds_t>(nf), wait_ms);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (io >= 0 && (fds[io].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n > 0) {
        deliver(buf, static_cast<std::size_t>(n));
        if (opts.on_chunk) opts.on_chunk();
      }
      else if (n == 0 || (errno != EINTR && errno != EAGAIN)) close_fd(out_fd_);
    }
    if (ie >= 0 && (fds[ie].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n > 0) {
        std::size_t keep = info.err.size() < opts.stderr_cap ? std::min<std::size_t>(n, opts.stderr_cap - info.err.size()) : 0;
        info.err.append(buf, keep);  // the rest is read and dropped so the child never blocks
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(err_fd_);
      }
    }
    if (ii >= 0 && (fds[ii].revents & (POLLOUT | POLLERR | POLLHUP))) {
      if (fds[ii].revents & (POLLERR | POLLHUP)) {
        close_fd(in_fd_);
      } else {
        ssize_t n = ::write(in_fd_, stdin_data_.data() + in_off, stdin_data_.size() - in_off);
        if (n > 0) in_off += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || in_off >= stdin_data_.size()) {
          close_fd(in_fd_);
          stdin_data_.clear();
          stdin_data_.shrink_to_fit();
        }
      }
    }
    (void)ip;
  }
  if (!line.empty() && !dropping) on_line(line);  // a last line without a line feed
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(in_fd_);
  if (pidfd >= 0) ::close(pidfd);
  if (!exited) kill_now();
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> hold(mu_);
    reap_locked(status);
  }
  if (WIFEXITED(status)) info.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) info.signal = WTERMSIG(status);
  return info;
}

CaptureResult run_capture(const SpawnOptions& opts, double timeout_seconds) {
  CaptureResult r;
  auto child = ChildProcess::spawn(opts, r.error);
  if (!child) return r;
  r.started = true;
  PumpOptions po;
  po.timeout = timeout_seconds;
  po.stderr_cap = 1 << 20;
  po.drain_grace = 0.5;
  bool first = true;
  auto info = child->pump([&](std::string_view line) {
    if (!first) r.out.push_back('\n');
    first = false;
    r.out.append(line);
  }, po);
  r.exit_code = info.exit_code;
  r.timed_out = info.timed_out;
  r.err = std::move(info.err);
  return r;
}

}  // namespace mossdeck
