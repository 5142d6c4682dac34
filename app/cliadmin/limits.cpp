/*
 * Asks the vendor's usage endpoint with the CLI's token and reduces the answer to the known limit
 * fields. The default login goes through a cache under a lock, while fetch_for works for any
 * folder without it. A token that no longer works is renewed by a refresh or by letting the CLI
 * run its own status check.
 */
#include "cliadmin/limits.hpp"

namespace mossdeck::cliadmin {

namespace {

Json error_of(const std::string& code) { return Json{{"error", code}}; }

}  // namespace

Json limits_list(const Json& usage) {
  Json out = Json::array();
  if (!usage.is_object()) return out;
  for (const auto& f : LIMIT_FIELDS) {
    auto it = usage.find(f.key);
    // A limit the vendor leaves out or sends as null is skipped, so the list can be shorter than
    // the table.
    if (it == usage.end() || !it->is_object()) continue;
    out.push_back(Json{{"key", f.key},
                       {"label", f.label},
                       {"utilization", it->value("utilization", Json())},
                       {"resets_at", it->value("resets_at", Json())}});
  }
  return out;
}

PlanLimits::PlanLimits(OAuthAccess& oauth, fs::path default_config_dir, Nudge nudge)
    : oauth_(oauth), default_dir_(std::move(default_config_dir)), nudge_(std::move(nudge)) {}

Json PlanLimits::fetch_limits() {
  double now;
  {
    std::lock_guard<std::mutex> hold(mu_);
    now = oauth_.clock().now();
    // A cached_at_ of 0 means nothing is cached yet.
    if (cached_at_ > 0 && now - cached_at_ < LIMITS_TTL) return cached_;
  }
  // The lock is not held here, so a slow request blocks no other user of it. Two callers may both
  // fetch; the later one to finish sets the cache.
  Json answer = fetch_for(default_dir_, true, now);
  if (answer.contains("error")) return answer;
  std::lock_guard<std::mutex> hold(mu_);
  cached_at_ = now;
  cached_ = answer;
  return answer;
}

Json PlanLimits::fetch_for(const fs::path& dir, bool default_login, double now) {
  // Reads the token again after the CLI's status check and falls back to `keep` when none is
  // found.
  auto nudge_and_read = [&](const OAuthToken& keep) {
    if (nudge_) nudge_(dir, default_login);
    OAuthToken again = oauth_.token(dir, default_login);
    return again.empty() ? keep : again;
  };
  OAuthToken tok = oauth_.token(dir, default_login);
  if (tok.empty()) return error_of("no_credentials");
  if (tok.expires_ms > 0 && tok.expires_ms / 1000.0 < now + EXPIRY_MARGIN) {
    if (auto fresh = oauth_.refresh(dir)) tok.access = *fresh;
    if (tok.expires_ms / 1000.0 <= now) {
      tok = nudge_and_read(tok);
    }
  }
  const std::string url = oauth_.hosts().api + USAGE_PATH;
  VendorAnswer a = vendor_get(url, tok.access, false);
  if (a.kind == VendorAnswer::Kind::http_error && a.status == 401) {
    std::string retry;
    if (auto fresh = oauth_.refresh(dir)) {
      retry = *fresh;
    } else {
      // An empty fallback keeps the rejected token from being tried again.
      OAuthToken again = nudge_and_read(OAuthToken{});
      if (again.empty()) return error_of("token_expired");
      retry = again.access;
    }
    a = vendor_get(url, retry, false);
    // Any failure of the single retry is reported as token_expired, even a network one.
    if (a.kind != VendorAnswer::Kind::json) return error_of("token_expired");
  }
  switch (a.kind) {
    case VendorAnswer::Kind::json:
      break;
    case VendorAnswer::Kind::http_error:
      return error_of(http_code(a.status));
    case VendorAnswer::Kind::failed:
      return error_of("fetch_failed");
  }
  // `fetched_at` is the caller's time from before the request.
  return Json{{"limits", limits_list(a.body)}, {"fetched_at", now}};
}

}  // namespace mossdeck::cliadmin
