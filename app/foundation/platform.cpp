#include "foundation/platform.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>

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

namespace mossdeck {

namespace {

//! The program on the process's search path, or "" (what a child start would find).
std::string tool(const char* name) {
  const char* p = std::getenv("PATH");
  return which(name, p ? p : "");
}

//! Start a short-lived helper and reap it off the caller's thread.
bool start_detached(std::vector<std::string> argv, std::string& error) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.discard_output = true;
  auto child = ChildProcess::spawn(o, error);
  if (!child) return false;
  std::thread([child] { child->wait(); }).detach();
  return true;
}

//! A file URI with every byte outside the unreserved set and `/` escaped.
std::string file_uri(const std::string& path) {
  static const char* hexd = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hexd[c >> 4];
      out += hexd[c & 15];
    }
  }
  return out;
}

}  // namespace

bool PosixPlatform::reveal(const std::string& path, std::string& error) {
#ifdef __APPLE__
  return start_detached({"open", "-R", path}, error);
#else
  std::string dbus = tool("dbus-send");
  if (!dbus.empty()) {
    SpawnOptions o;
    o.argv = {dbus, "--session", "--print-reply", "--dest=org.freedesktop.FileManager1", "--type=method_call",
              "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
              "array:string:" + file_uri(path), "string:"};
    CaptureResult r = run_capture(o, 5);
    if (r.started && !r.timed_out && r.exit_code == 0) return true;
  }
  // No file manager on the session bus: open the folder that holds the file.
  if (tool("xdg-open").empty()) {
    error = "no file manager found (xdg-open is not installed)";
    return false;
  }
  return start_detached({"xdg-open", std::filesystem::path(path).parent_path().string()}, error);
#endif
}

bool PosixPlatform::open_path(const std::string& path, std::string& error) {
#ifdef __APPLE__
  return start_detached({"open", path}, error);
#else
  if (tool("xdg-open").empty()) {
    error = "xdg-open is not installed";
    return false;
  }
  return start_detached({"xdg-open", path}, error);
#endif
}

bool PosixPlatform::copy_text(const std::string& text, double timeout, std::string& error) {
#ifdef __APPLE__
  SpawnOptions o;
  o.argv = {"/usr/bin/pbcopy"};
  o.stdin_data = text;
  CaptureResult r = run_capture(o, timeout);
  if (!r.started) error = r.error;
  if (r.timed_out) error = "pbcopy did not finish in time";
  return r.started && !r.timed_out;
#else
  std::string xclip = tool("xclip");
  if (xclip.empty()) {
    error = "no clipboard tool found (xclip is not installed)";
    return false;
  }
  char tmpl[] = "/tmp/mossdeck-clip-XXXXXX";
  int fd = ::mkstemp(tmpl);  // created 0600: the text may be private
  if (fd < 0) {
    error = "cannot write a temporary file";
    return false;
  }
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bool ok = false;
  if (off == text.size()) {
    SpawnOptions o;
    o.argv = {xclip, "-selection", "clipboard", "-i", tmpl};
    o.discard_output = true;
    auto child = ChildProcess::spawn(o, error);
    if (child) {
      // xclip reads the file, then forks a server of the selection and exits; `wait`
      // leaves that server alone (a pump would kill its group).
      auto done = std::make_shared<std::atomic<int>>(-2);
      std::thread([child, done] { done->store(child->wait()); }).detach();
      auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
      while (done->load() == -2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      int code = done->load();
      if (code == -2) {
        child->kill_group();
        error = "xclip did not finish in time";
      } else if (code != 0) {
        error = "xclip could not reach a display";
      }
      ok = code == 0;
    }
  } else {
    error = "cannot write a temporary file";
  }
  ::unlink(tmpl);
  return ok;
#endif
}

}  // namespace mossdeck
