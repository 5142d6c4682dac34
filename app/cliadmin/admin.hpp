// The CLI as a program, from the page: whether it is installed and logged in, install,
// login and logout, model discovery and CLI updates; and the plan limits of its login.
// One service, built once by the App; its handlers are in api.hpp.
#pragma once

#include "cliadmin/install.hpp"
#include "cliadmin/limits.hpp"
#include "cliadmin/login.hpp"
#include "cliadmin/oauth.hpp"
#include "cliadmin/vendor.hpp"
#include "foundation/json.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace mossdeck {
class Cli;
class Clock;
class Settings;
}  // namespace mossdeck

namespace mossdeck::cliadmin {

//! Compare two versions as dot-separated integers (a shorter equal prefix is smaller; a
//! version with a non-numeric part is an empty sequence): -1, 0 or 1.
int compare_versions(const std::string& a, const std::string& b);
//! The first three dot-joined numbers in a text, or "".
std::string first_version(const std::string& text);
//! The preflight's login members from `auth status` (its exit code and output).
Json auth_status_fields(int exit_code, const std::string& out);

//! Time limits of the CLI's commands, seconds.
struct CliLimits {
  double auth_status = 20;
  double logout = 15;
  double update = 300;
  double release_channel = 10;
  double install_tick = INSTALL_TICK;
};

class CliAdmin {
 public:
  CliAdmin(Cli& cli, Settings& settings, const Clock& clock, fs::path home, VendorHosts hosts,
           CliLimits limits = {});

  //! `installed`, `authed`, `email`, `plan`, `org`, `method`, `claude_bin`.
  Json preflight();
  //! The login slot (default login and profiles share it).
  Login& login() { return login_; }
  //! `auth logout`, then the default login's credentials files removed; `{"ok": true}`.
  Json logout();
  //! The install stream's body.
  void install(http::NdjsonWriter& w);
  //! `families`, `arg`, `ids`, or `error`.
  Json discover_models();
  //! The user's button: `{"ok", "families", "new"}` or `{"ok": false, "error"}`.
  Json refresh_models();
  //! `cli` {installed, latest, has_update}, `models` {has_new, new}, `has`.
  Json update_check();
  //! `{"ok", "version", "output"}` or `{"ok": false, "error"}`.
  Json update_cli();
  //! The release channel's latest version, or "".
  std::string latest_version();

  //! The token functions, for every caller that borrows the CLI's login.
  OAuthAccess& oauth() { return oauth_; }
  //! Plan limits of the default login, and for any config folder.
  PlanLimits& limits() { return limits_; }
  //! The CLI's status check of a config folder ("" or the default folder: no
  //! CLAUDE_CONFIG_DIR), during which the CLI renews its own stored token.
  void auth_nudge(const fs::path& config_dir, bool default_login);
  //! Called when a login ended (the profiles drop their cached sign-in state).
  void on_login_end(std::function<void(const std::string&)> fn);

  Cli& cli() { return cli_; }
  //! `~/.claude`, the default login's config folder.
  const fs::path& default_config_dir() const { return claude_dir_; }

 private:
  void apply_models(const Json& discovered);

  Cli& cli_;
  Settings& settings_;
  fs::path home_, claude_dir_;
  VendorHosts hosts_;
  CliLimits lim_;
  OAuthAccess oauth_;
  PlanLimits limits_;
  std::shared_ptr<std::function<void(const std::string&)>> login_end_;
  Login login_;
};

}  // namespace mossdeck::cliadmin
