// The clipboard's image on Linux: `wl-paste` on Wayland, `xclip` on X11.
//
// The tool's output is read with a bound: a clipboard over the limit is dropped whole
// (the child's group killed), never kept in part, and a tool that does not end in time is
// killed too. Only the absence of a display or a tool is reported as an error; a failed
// read or an empty clipboard is simply no image.
#include "foundation/platform.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace mossdeck {

namespace {

//! Largest image taken from the clipboard.
constexpr std::size_t CLIPBOARD_MAX_BYTES = 20000000;
//! How long the tool may take in all.
constexpr double CLIPBOARD_TIMEOUT = 10.0;
constexpr const char* NO_DISPLAY = "no display to read the clipboard from";
constexpr const char* NO_TOOL = "no clipboard tool found (install xclip or wl-clipboard)";

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

std::string on_path(const char* name) {
  const char* p = std::getenv("PATH");
  return which(name, p ? p : "");
}

//! The tool's standard output, or "" on a failure, a timeout or too much output.
std::string read_bounded(std::vector<std::string> argv, std::string& error) {
  SpawnOptions o;
  o.argv = std::move(argv);
  auto child = ChildProcess::spawn(o, error);
  if (!child) return "";
  error.clear();  // a tool that starts and fails is no image, not an error
  using clock = std::chrono::steady_clock;
  auto until = clock::now() + std::chrono::duration<double>(CLIPBOARD_TIMEOUT);
  auto left = [&] { return std::chrono::duration<double>(until - clock::now()).count(); };
  std::string out;
  while (left() > 0) {
    auto r = child->read_output(std::min(left(), 0.5), out);
    if (out.size() > CLIPBOARD_MAX_BYTES) break;
    if (r == ChildProcess::Read::end) {
      // Output ended; the exit follows at once, or the tool is killed at the deadline.
      while (!child->exited() && left() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!child->exited()) break;
      return child->wait() == 0 ? out : "";
    }
  }
  child->kill_group();
  child->wait();
  return "";
}

}  // namespace

std::string PosixPlatform::clipboard_png(std::string& error) {
#ifdef __APPLE__
  error = NOT_SUPPORTED_TEXT;
  return "";
#else
  bool wayland = set("WAYLAND_DISPLAY");
  bool x11 = set("DISPLAY");
  if (!wayland && !x11) {
    error = NO_DISPLAY;
    return "";
  }
  if (wayland) {
    if (std::string tool = on_path("wl-paste"); !tool.empty()) return read_bounded({tool, "--type", "image/png"}, error);
  }
  if (x11) {
    if (std::string tool = on_path("xclip"); !tool.empty())
      return read_bounded({tool, "-selection", "clipboard", "-t", "image/png", "-o"}, error);
  }
  error = NO_TOOL;
  return "";
#endif
}

}  // namespace mossdeck
