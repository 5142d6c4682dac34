// The CLI's own OAuth login as this system borrows it: the access token where the CLI
// keeps it, and its refresh with the stored refresh token.
//
// The token lives in the macOS keychain (item "Claude Code-credentials") or in the CLI's
// credentials file `<config>/.credentials.json`, member `claudeAiOauth`. Every function
// takes the CLI's config folder (`~/.claude` for the default login, a profile's folder
// otherwise). Refreshes of all callers run one at a time under one lock, the request to
// the token endpoint included, so a rotating refresh token is spent only once. A failed
// refresh of a folder blocks further refreshes of that folder for the cooldown; the file
// is then left exactly as it was.
#pragma once

#include "cliadmin/vendor.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace mossdeck::cliadmin {

namespace fs = std::filesystem;

//! The credentials file's name inside a config folder.
inline constexpr const char* CREDS_FILE = ".credentials.json";
//! The member holding the OAuth record.
inline constexpr const char* OAUTH_MEMBER = "claudeAiOauth";
//! The keychain service of the CLI's credentials (macOS).
inline constexpr const char* KEYCHAIN_SERVICE = "Claude Code-credentials";
//! Seconds before expiry at which a token counts as expiring.
inline constexpr double EXPIRY_MARGIN = 60;
//! Seconds without refresh requests after a failed one.
inline constexpr double REFRESH_COOLDOWN = 180;
//! Lifetime of a refreshed token when the answer names none, seconds.
inline constexpr long long DEFAULT_EXPIRES_IN = 3600;

//! An access token and its expiry (milliseconds since the epoch, 0 when unknown).
struct OAuthToken {
  std::string access;
  long long expires_ms = 0;
  bool empty() const { return access.empty(); }
};

//! The record of a credentials object: its `claudeAiOauth` member (the whole object when
//! `whole_if_missing` and that member is missing or empty); null when there is none.
Json oauth_record(const Json& creds, bool whole_if_missing);
//! The access token and expiry of a record (a missing or odd `expiresAt` is 0).
OAuthToken token_of(const Json& record);
//! The credentials file, parsed: nothing when missing, unreadable or not a JSON object.
std::optional<Json> read_credentials(const fs::path& file);
//! `creds` with the token answer applied: `accessToken`, `refreshToken` when the answer
//! has one, `expiresAt` = now + `expires_in` (3600 when missing); nothing when the answer
//! has no `access_token`. Every other member is kept.
std::optional<Json> apply_token_answer(Json creds, const Json& answer, long long now_ms);
//! Rewrite the credentials file whole: a `.tmp` file beside it created with mode 0600,
//! written completely, then renamed over it. On failure the old file stays as it was.
bool write_credentials(const fs::path& file, const Json& creds, std::string& error);

//! The token functions over the vendor's console service.
class OAuthAccess {
 public:
  OAuthAccess(VendorHosts hosts, const Clock& clock);

  //! The token as the CLI keeps it for `config_dir` (keychain first on macOS, for the
  //! default folder only; then the file). None when neither has one.
  OAuthToken token(const fs::path& config_dir, bool default_login) const;
  //! A valid access token: the file's own while it is more than a minute from expiry,
  //! else one obtained with the stored refresh token (the file is rewritten). None during
  //! the cooldown, without a refresh token, or when the refresh failed.
  std::optional<std::string> refresh(const fs::path& config_dir);
  const VendorHosts& hosts() const { return hosts_; }
  const Clock& clock() const { return clock_; }

 private:
  VendorHosts hosts_;
  const Clock& clock_;
  std::mutex refresh_mu_;                   //!< every refresh, the request included
  std::map<std::string, double> cooldown_;  //!< config folder → no refresh before this time
};

}  // namespace mossdeck::cliadmin
