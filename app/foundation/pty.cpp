#include "foundation/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace mossdeck {

namespace {

std::string path_of(const std::vector<std::string>& env) {
  for (const auto& kv : env)
    if (kv.rfind("PATH=", 0) == 0) return kv.substr(5);
  return "";
}

}  // namespace

std::shared_ptr<PtyChild> PtyChild::spawn(const SpawnOptions& o, std::string& error) {
  if (o.argv.empty()) {
    error = "no program";
    return nullptr;
  }
  std::vector<std::string> env = child_environment(o);
  std::string program = o.argv[0].find('/') != std::string::npos ? o.argv[0] : which(o.argv[0], path_of(env));
  if (program.empty()) {
    error = o.argv[0] + ": not found";
    return nullptr;
  }
  // posix_openpt takes O_CLOEXEC at creation, so no child started meanwhile by another
  // thread can inherit the controlling side (forkpty's descriptor is inheritable until a
  // later fcntl).
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    error = std::string("posix_openpt: ") + std::strerror(errno);
    return nullptr;
  }
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    error = std::string("pseudo-terminal: ") + std::strerror(errno);
    ::close(master);
    return nullptr;
  }
  std::vector<char*> argv, envp;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The child leads a new session (POSIX_SPAWN_SETSID runs before the file actions), so
  // opening the subordinate side without O_NOCTTY makes it the controlling terminal; it
  // becomes 0, 1 and 2 and every other descriptor is closed.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawn_file_actions_addopen(&actions, 0, name, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string cwd = o.cwd.string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = program + ": " + std::strerror(rc);
    ::close(master);
    return nullptr;
  }
  std::shared_ptr<PtyChild> c(new PtyChild());
  c->pid_ = pid;
  c->fd_ = master;
  return c;
}

PtyChild::~PtyChild() {
  kill_group();
  if (!reaped_.load()) wait();
  close_terminal();
}

ChildProcess::Read PtyChild::read(double timeout, std::string& chunk) {
  int fd;
  {
    std::lock_guard<std::mutex> hold(fd_mu_);
    fd = fd_;
  }
  if (fd < 0) return ChildProcess::Read::end;
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(timeout * 1000));
  if (r < 0) return errno == EINTR ? ChildProcess::Read::idle : ChildProcess::Read::end;
  if (r == 0) return ChildProcess::Read::idle;
  char buf[4096];
  std::lock_guard<std::mutex> hold(fd_mu_);
  // Closed meanwhile: the number may already belong to someone else.
  if (fd_ != fd) return ChildProcess::Read::end;
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n > 0) {
    chunk.append(buf, static_cast<std::size_t>(n));
    return ChildProcess::Read::data;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return ChildProcess::Read::idle;
  return ChildProcess::Read::end;  // EIO: no process holds the terminal any more
}

bool PtyChild::write(std::string_view bytes, std::string& error) {
  std::lock_guard<std::mutex> hold(fd_mu_);
  if (fd_ < 0) {
    error = "terminal closed";
    return false;
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void PtyChild::close_terminal() {
  std::lock_guard<std::mutex> hold(fd_mu_);
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

bool PtyChild::terminal_open() const {
  std::lock_guard<std::mutex> hold(fd_mu_);
  return fd_ >= 0;
}

void PtyChild::reaped(int status) {
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  reaped_ = true;
}

bool PtyChild::exited() {
  if (reaped_.load()) return true;
  std::lock_guard<std::mutex> hold(proc_mu_);
  if (reaped_.load()) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) reaped(status);
  return reaped_.load();
}

void PtyChild::kill_group() {
  std::lock_guard<std::mutex> hold(proc_mu_);
  if (reaped_.load() || pid_ <= 0) return;
  if (::killpg(pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

int PtyChild::wait() {
  while (!reaped_.load()) {
    // Wait without reaping, then reap under the lock, so kill_group never signals a pid
    // that was already given back to the system.
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      reaped_ = true;  // reaped elsewhere: nothing left to wait for
      break;
    }
    exited();
  }
  return code_.load();
}

}  // namespace mossdeck
