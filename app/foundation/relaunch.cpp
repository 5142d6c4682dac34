#include "foundation/relaunch.hpp"

#include "foundation/filemode.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace mossdeck {

namespace {

//! Every descriptor above the standard three closes at the exec, whatever opened it
//! (a library's socket, a connection still being served).
void close_all_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    try {
      fds.push_back(std::stoi(e.path().filename().string()));
    } catch (const std::exception&) {
    }
  }
  for (int fd : fds)
    if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

Relaunch::Relaunch(std::filesystem::path self, std::vector<std::string> args)
    : self_(std::move(self)), args_(std::move(args)) {
  if (args_.empty()) args_.push_back(self_.string());
}

std::vector<std::string> Relaunch::start_arguments() {
  std::vector<std::string> args;
  if (auto raw = read_whole_file("/proc/self/cmdline")) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw->size(); ++i) {
      if ((*raw)[i] != '\0') continue;
      args.push_back(raw->substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

void Relaunch::set_stopper(std::function<void()> stop) {
  std::lock_guard<std::mutex> g(mu_);
  stop_ = std::move(stop);
}

std::string Relaunch::check_program(const std::filesystem::path& program) {
  struct stat st {};
  if (program.empty() || ::stat(program.c_str(), &st) != 0) return "not found: " + program.string();
  if (!S_ISREG(st.st_mode)) return "not a file: " + program.string();
  if (::access(program.c_str(), X_OK) != 0) return "not executable: " + program.string();
  return "";
}

bool Relaunch::request(const std::filesystem::path& program, std::string& error) {
  error = check_program(program);
  if (!error.empty()) return false;
  std::function<void()> stop;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!stop_) {
      error = "the server is not serving";
      return false;
    }
    requested_ = program;
    stop = stop_;
  }
  stop();
  return true;
}

std::optional<std::filesystem::path> Relaunch::requested() const {
  std::lock_guard<std::mutex> g(mu_);
  return requested_;
}

std::string Relaunch::exec(const std::filesystem::path& program) const {
  close_all_on_exec();
  // The fresh start takes the mask it finds as the user's own: give it back the one this
  // process was started with, not the private one it runs with.
  if (auto mask = user_umask()) ::umask(static_cast<mode_t>(*mask));
  // Nothing blocked in this thread carries over into the new image.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  std::vector<char*> argv;
  for (const auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execve(program.c_str(), argv.data(), environ);
  return std::string("cannot start ") + program.string() + ": " + std::strerror(errno);
}

}  // namespace mossdeck
