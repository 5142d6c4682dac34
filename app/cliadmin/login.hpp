// The CLI's browser sign-in, run from the page: one login process for the whole program.
//
// Slot states: empty → running (a login started; url "" and needs_code false) → ended
// (the CLI exited; url and needs_code keep their last values) → running again at the next
// login, which first kills a predecessor still running. A watcher thread per login reads
// the CLI's merged output: the first `https://` address of a whole line becomes the
// fallback link, and a request for a code (also in the unfinished last line, since the
// CLI prints its prompt without a line end and waits) turns `needs_code` on. A pasted
// code goes only to the CLI's standard input.
#pragma once

#include "foundation/json.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mossdeck {
class ChildProcess;
class Cli;
}  // namespace mossdeck

namespace mossdeck::cliadmin {

//! The error of a code with nothing to send it to, or of a blank code.
inline constexpr const char* MSG_NO_ACTIVE_LOGIN = "no active login";
//! The error of a code holding a line break or another control character.
inline constexpr const char* MSG_BAD_CODE = "invalid code";

//! The address in a line of login output: `https://` up to the first blank or control byte
//! (so a colour code or a terminal hyperlink's BEL never becomes part of it); nothing when
//! the line has none.
std::optional<std::string> login_url_in(std::string_view line);
//! True when the text asks for an authorization code to be pasted.
bool asks_for_code(std::string_view text);
//! The trimmed code to send, or nothing with `error` set: blank (no active login's text)
//! or holding a control character.
std::optional<std::string> clean_code(std::string_view code, std::string& error);

//! What the watcher has seen so far of a login's output, fed in arbitrary pieces.
class LoginOutput {
 public:
  //! Take the next piece of output.
  void feed(std::string_view bytes);
  //! The output ended: the pending last line counts as a whole line.
  void finish();
  const std::string& url() const { return url_; }
  bool needs_code() const { return needs_code_; }

 private:
  void whole_line(std::string_view line);
  std::string pending_;
  std::string url_;
  bool needs_code_ = false;
};

//! The login slot.
class Login {
 public:
  //! Called when a login's CLI has exited, with its config folder ("" for the default);
  //! on the watcher thread, so it must outlive every login it was given to.
  using Ended = std::function<void(const std::string& config_dir)>;

  Login(Cli& cli, Ended on_end);
  ~Login();

  //! Start `auth login --claudeai` (with CLAUDE_CONFIG_DIR = `config_dir` unless empty),
  //! ending a login still running. `{"ok": true}` or `{"ok": false, "error"}`.
  Json start(const std::string& config_dir);
  //! `{"url", "needs_code"}` of the current or last login.
  Json state() const;
  //! Send a pasted code: `{"ok": true}`, or `{"ok": false, "error"}`.
  Json send_code(std::string_view code);

 private:
  struct Run;
  //! The watcher's loop; it holds only the run and the end hook, never the slot.
  static void watch(std::shared_ptr<Run> run, Ended on_end);

  Cli& cli_;
  Ended on_end_;
  mutable std::mutex mu_;
  std::shared_ptr<Run> run_;  //!< the current or last login
};

}  // namespace mossdeck::cliadmin
