// Account profiles: several logins of the CLI side by side, each in a configuration
// folder of its own under `<data>/accounts/` (CLAUDE_CONFIG_DIR of its runs).
//
// The switch is the custom feature "multiaccount" (its descriptor must say enabled). The
// default login "main" is pinned once the switch is on: the native identity and
// credentials are copied into `accounts/main`, whose `projects` then links to the native
// transcripts. Settings keys: `ma_accounts` (id, alias, dir), `ma_active` ("" is main),
// `ma_main_alias`, `ma_main_dir`.
//
// The free functions need only the settings (the card runner, the session index); the
// `Profiles` service adds what asks the CLI or the vendor: sign-in state (cached 30 s,
// one query per folder at once), plan limits (cached 60 s under the limits lock), logins.
#pragma once

#include "foundation/json.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mossdeck {
class Clock;
class Settings;
namespace cliadmin {
class CliAdmin;
}
}  // namespace mossdeck

namespace mossdeck::accounts {

namespace fs = std::filesystem;

//! Environment additions of a run (at most CLAUDE_CONFIG_DIR).
using EnvAdditions = std::vector<std::pair<std::string, std::string>>;

//! The feature folder whose descriptor switches the profiles.
inline constexpr const char* FEATURE_ID = "multiaccount";
//! The default login's id (never stored in `ma_active`).
inline constexpr const char* MAIN_ID = "main";
//! The variable that names a login's configuration folder.
inline constexpr const char* CONFIG_DIR_VAR = "CLAUDE_CONFIG_DIR";
//! Characters an alias keeps.
inline constexpr std::size_t ALIAS_MAX = 20;
//! Errors of the profile operations.
inline constexpr const char* ERR_DISABLED = "disabled";
inline constexpr const char* ERR_NOT_FOUND = "not found";
inline constexpr const char* ERR_ALIAS_REQUIRED = "alias required";
inline constexpr const char* ERR_NOT_PINNED = "not pinned";
inline constexpr const char* ERR_NO_CREDENTIALS = "no_credentials";
inline constexpr const char* ERR_TOKEN_EXPIRED = "token_expired";
inline constexpr const char* ERR_FETCH_FAILED = "fetch_failed";
//! The shell line offered for a sign-in from a terminal; `%s` is the folder.
inline constexpr const char* LOGIN_CMD = "CLAUDE_CONFIG_DIR=\"%s\" claude";
//! The identity file of a login, inside its folder (and, for the native login without
//! CLAUDE_CONFIG_DIR, beside `~/.claude` in the home folder).
inline constexpr const char* IDENTITY_FILE = ".claude.json";

//! True when account profiles are switched on.
bool ma_enabled(const Settings& settings);
//! The environment of a run under `account` ("" follows the active one, "main", or a
//! profile id).
EnvAdditions ma_env(const Settings& settings, const std::string& account);
//! Link the main account's session folder into its pinned folder (idempotent).
void ma_link_main_projects(const Settings& settings);

//! The profile with this id (`id`, `alias`, `dir`), or nothing. Ids are only looked up,
//! never used as paths.
std::optional<Json> ma_find(const Settings& settings, const std::string& id);
//! The pinned folder when `ma_main_dir` is set and exists, else "".
fs::path ma_main_dir(const Settings& settings);
//! `projects` in the pinned folder, or `~/.claude/projects` when not pinned.
fs::path ma_main_projects_dir(const Settings& settings);
//! The additions of a CLI management command under "main" or a profile id (whatever the
//! switch says); nothing for an unknown profile or one without its folder.
std::optional<EnvAdditions> ma_cli_env(const Settings& settings, const std::string& account);
//! Every profile's `projects` folder, in account order (none while off).
std::vector<fs::path> ma_projects_dirs(const Settings& settings);
//! The account whose folder holds `<sid>.jsonl` (first profile in order, else "main");
//! "" for an empty id or while off.
std::string ma_account_of_session(const Settings& settings, const std::string& sid);
//! Finds the transcripts of a session id, best first.
using FindTranscripts = std::function<std::vector<fs::path>(const std::string& sid)>;
//! Copy a session's transcript into the target account's projects folder (same project
//! folder, times and mode kept; an existing copy is not refreshed). The copy's path, or
//! "" when there is nothing to copy or the copy failed.
fs::path ma_migrate_session(const Settings& settings, const std::string& sid, const std::string& target,
                            const FindTranscripts& find);
//! A trimmed alias cut to 20 characters.
std::string clean_alias(const Json& alias);
//! "a" and the smallest positive number no profile uses.
std::string next_profile_id(const Json& accounts);

//! Time limits and cache lifetimes, seconds.
struct ProfileTimes {
  double status_ttl = 30;
  double status_timeout = 15;
  double limits_ttl = 60;
};

//! The profile operations that ask the CLI or the vendor.
class Profiles {
 public:
  Profiles(Settings& settings, cliadmin::CliAdmin& admin, const Clock& clock, ProfileTimes times = {});

  bool enabled() const { return ma_enabled(settings_); }
  //! `accounts`, `active`, `main_alias`, `main`.
  Json list();
  //! `ok`, `id`, `alias`, `dir`, `login_cmd`; or `error` (also when the folder or the
  //! settings file could not be written).
  Json add(const Json& alias);
  Json rename(const std::string& id, const Json& alias);
  Json remove(const std::string& id);
  Json set_active(const std::string& id);
  //! The CLI's browser sign-in into the account's folder.
  Json login(const std::string& id);
  //! `limits`, `fetched_at`; or `error`.
  Json limits(const std::string& id);
  //! `pinned`, `needs_login`.
  Json autopin_main();
  //! `ok`, `logged_in`, `email`, `org`, `plan` of a folder ("" is the native login).
  Json auth_status(const std::string& folder);
  //! The folder's access token and expiry (ms), from its credentials file or, where the
  //! platform has one, its keychain item.
  std::pair<std::string, long long> token(const fs::path& folder) const;
  //! `auth status` in the folder, so the CLI renews its own token.
  void auth_nudge(const fs::path& folder);
  //! A login of this folder ended: its sign-in state and every limit are asked afresh.
  void login_ended(const std::string& folder);

 private:
  //! `email`, `org` from the folder's identity file, `logged_in` and `plan` from the
  //! status (already asked).
  Json reading(const fs::path& folder, const Json& status) const;
  bool copy_native_login(const fs::path& dst);

  Settings& settings_;
  cliadmin::CliAdmin& admin_;
  const Clock& clock_;
  ProfileTimes times_;
  std::mutex status_mu_;
  std::map<std::string, std::pair<double, Json>> status_;  //!< folder → (time, answer)
  std::map<std::string, std::pair<double, Json>> limits_;  //!< account → (time, answer); under the limits lock
  std::mutex pin_mu_;  //!< one pinning at a time
};

}  // namespace mossdeck::accounts
