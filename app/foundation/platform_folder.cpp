// The folder dialog: zenity on a Linux desktop, the Finder's chooser on macOS.
#include "foundation/platform.hpp"
#include "foundation/text.hpp"

#include <cstdlib>

namespace mossdeck {

namespace {

constexpr const char* DIALOG_TITLE = "작업 폴더를 선택하세요";
//! The user may take a while to choose; past this the dialog is closed.
constexpr double DIALOG_LIMIT_S = 300;

//! The printed path, trimmed and without a trailing separator ("" when nothing was printed).
std::string printed_path(const std::string& out) {
  std::string p = text::trim(out);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

FolderChoice Platform::choose_folder() {
  FolderChoice c;
  c.error = NOT_SUPPORTED_TEXT;
  return c;
}

FolderChoice PosixPlatform::choose_folder() {
  FolderChoice c;
  SpawnOptions o;
#ifdef __APPLE__
  o.argv = {"osascript", "-e", std::string("POSIX path of (choose folder with prompt \"") + DIALOG_TITLE + "\")"};
  CaptureResult r = run_capture(o, DIALOG_LIMIT_S);
  if (!r.started || r.timed_out) {
    c.error = "Finder 창을 열지 못했습니다.";
    return c;
  }
  c.path = r.exit_code == 0 ? printed_path(r.out) : "";
  c.cancelled = c.path.empty();
  return c;
#else
  // Without a display zenity would fail after a delay or hang; say so at once.
  if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
    c.error = "no display to open a folder dialog on (DISPLAY and WAYLAND_DISPLAY are unset)";
    return c;
  }
  const char* pv = std::getenv("PATH");
  std::string zenity = which("zenity", pv ? pv : "");
  if (zenity.empty()) {
    c.error = "no folder dialog found (zenity is not installed)";
    return c;
  }
  o.argv = {zenity, "--file-selection", "--directory", std::string("--title=") + DIALOG_TITLE};
  CaptureResult r = run_capture(o, DIALOG_LIMIT_S);
  if (!r.started) {
    c.error = "the folder dialog could not start: " + r.error;
  } else if (r.timed_out) {
    c.error = "the folder dialog got no answer within 300 s";
  } else if (r.exit_code == 0 || r.exit_code == 1) {
    // Exit 1 is the user's cancel; so is an empty choice.
    c.path = r.exit_code == 0 ? printed_path(r.out) : "";
    c.cancelled = c.path.empty();
  } else {
    std::string why = text::head(text::trim(r.err), 200);
    c.error = "the folder dialog failed (exit " + std::to_string(r.exit_code) + ")" + (why.empty() ? "" : ": " + why);
  }
  return c;
#endif
}

}  // namespace mossdeck
