// Plan limits: how much of the five-hour and weekly windows is used and when each resets,
// asked of the vendor's usage endpoint with the CLI's own token and cached for a minute.
#pragma once

#include "cliadmin/oauth.hpp"
#include "foundation/json.hpp"

#include <functional>
#include <mutex>
#include <string>

namespace mossdeck::cliadmin {

//! Seconds an answer stays in the cache.
inline constexpr double LIMITS_TTL = 60;

//! The limit keys, in answer order, with the label the page shows.
struct LimitField {
  const char* key;
  const char* label;
};
inline constexpr LimitField LIMIT_FIELDS[] = {
    {"five_hour", "5시간 세션"},
    {"seven_day", "7일 주간"},
    {"seven_day_sonnet", "주간 Sonnet"},
};

//! The `limits` list of the vendor's usage answer: every limit key whose member is an
//! object, with `utilization` and `resets_at` copied unchanged.
Json limits_list(const Json& usage);

//! The limits of one login and the cache of the default one.
class PlanLimits {
 public:
  //! Runs the CLI's status check for a config folder (during which the CLI renews its own
  //! stored token); the folder is "" for the default login.
  using Nudge = std::function<void(const fs::path& config_dir, bool default_login)>;

  PlanLimits(OAuthAccess& oauth, fs::path default_config_dir, Nudge nudge);

  //! The limits answer of the default login: the cached one while it is younger than a
  //! minute, else a fresh one (errors are never cached).
  Json fetch_limits();
  //! A fresh limits answer for any config folder (no cache): `{"limits", "fetched_at"}`
  //! or `{"error": "no_credentials" | "token_expired" | "fetch_failed" | "http_<status>"}`.
  Json fetch_for(const fs::path& config_dir, bool default_login, double now);
  //! The lock of the limits caches (also for the per-account cache of the profiles).
  std::mutex& limits_lock() { return mu_; }

 private:
  OAuthAccess& oauth_;
  fs::path default_dir_;
  Nudge nudge_;
  std::mutex mu_;
  double cached_at_ = 0;
  Json cached_;
};

}  // namespace mossdeck::cliadmin
