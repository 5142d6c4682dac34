// Desktop notifications over D-Bus `org.freedesktop.Notifications`, and the operations a
// plain server has no dialog for.
#include "foundation/platform.hpp"
#include "foundation/process.hpp"
#include "foundation/text.hpp"

#include <cstdlib>

namespace mossdeck {

namespace {

//! How long a notification helper may take; a bus that does not answer is no service.
constexpr double NOTIFY_TIMEOUT_SECONDS = 5;
//! How long the desktop keeps a notification up, in milliseconds.
constexpr const char* NOTIFY_EXPIRE_MS = "8000";
constexpr const char* NOTIFY_APP_NAME = "Mossdeck";

//! A text as a GVariant string literal (what `gdbus call` parses its arguments as).
std::string gvariant_string(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

//! The first line of what a failed helper said, or its exit code.
std::string helper_failure(const CaptureResult& r, const std::string& name) {
  if (!r.started) return r.error;
  if (r.timed_out) return name + " did not finish in time";
  std::string said = text::trim(r.err.empty() ? r.out : r.err);
  auto nl = said.find('\n');
  if (nl != std::string::npos) said = said.substr(0, nl);
  return said.empty() ? name + " exited with status " + std::to_string(r.exit_code) : said;
}

}  // namespace

NoticeText notice_text(const std::string& title, const std::string& body) {
  auto one_line = [](const std::string& s) {
    std::string t = text::replace_all(text::valid_utf8(s), "\r\n", " ");
    for (char& c : t)
      if (c == '\n' || c == '\r') c = ' ';
    return text::trim(t);
  };
  NoticeText out;
  out.title = text::head(one_line(title), NOTICE_TITLE_CHARS);
  if (out.title.empty()) out.title = NOTICE_DEFAULT_TITLE;
  out.body = text::head(one_line(body), NOTICE_BODY_CHARS);
  return out;
}

bool Platform::notify(const std::string& title, const std::string& body, std::string& error) {
  (void)title;
  (void)body;
  error = NOT_SUPPORTED_TEXT;
  return false;
}

bool PosixPlatform::notify(const std::string& title, const std::string& body, std::string& error) {
  const NoticeText n = notice_text(title, body);
  const char* p = std::getenv("PATH");
  const std::string path = p ? p : "";
  SpawnOptions o;
  std::string name;
  if (std::string send = which("notify-send", path); !send.empty()) {
    name = "notify-send";
    o.argv = {send, "--app-name=" + std::string(NOTIFY_APP_NAME), "--expire-time=" + std::string(NOTIFY_EXPIRE_MS),
              "--", n.title, n.body};
  } else if (std::string gdbus = which("gdbus", path); !gdbus.empty()) {
    name = "gdbus";
    o.argv = {gdbus,
              "call",
              "--session",
              "--dest",
              "org.freedesktop.Notifications",
              "--object-path",
              "/org/freedesktop/Notifications",
              "--method",
              "org.freedesktop.Notifications.Notify",
              gvariant_string(NOTIFY_APP_NAME),
              "0",
              "''",
              gvariant_string(n.title),
              gvariant_string(n.body),
              "[]",
              "{}",
              NOTIFY_EXPIRE_MS};
  } else {
    error = "no notification service: neither notify-send nor gdbus is installed";
    return false;
  }
  CaptureResult r = run_capture(o, NOTIFY_TIMEOUT_SECONDS);
  if (r.started && !r.timed_out && r.exit_code == 0) return true;
  error = helper_failure(r, name);
  return false;
}

}  // namespace mossdeck
