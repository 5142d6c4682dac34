/*
 * Decides whether a request may act: by its loopback peer and headers, or by a login cookie
 * checked against the tokens kept in the settings. A login runs `client_key`, `admit`, the
 * password check and `settle` in that order, then stores a fresh token that `authed` looks for on
 * later requests. Every admitted attempt must be settled exactly once, because `checking_` counts
 * those in between. The guard's map, the failure times and that counter are touched only under
 * `guard_mu_`, while passwords and tokens live in the settings.
 */
#include "http/access.hpp"

#include "foundation/crypto.hpp"
#include "foundation/text.hpp"

#include <algorithm>
#include <cmath>
#include <span>

namespace mossdeck::http {

const std::vector<std::string>& forwarding_headers() {
  static const std::vector<std::string> v{"Cf-Connecting-Ip", "Cf-Ray", "X-Forwarded-For", "X-Forwarded-Host",
                                          "X-Forwarded-Proto", "X-Real-Ip", "Forwarded", "Via", "True-Client-Ip"};
  return v;
}

bool is_local(const std::string& peer, const Request& rq) {
  // Compared as exact text; the third form is IPv4 loopback as an IPv6 socket reports it. Another
  // 127.x address counts as remote.
  if (peer != "127.0.0.1" && peer != "::1" && peer != "::ffff:127.0.0.1") return false;
  for (const auto& h : forwarding_headers())
    if (rq.has_header(h)) return false;
  return true;
}

bool same_origin(const Request& rq, int port, bool loopback6) {
  const std::string p = std::to_string(port);
  const std::string all[] = {"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p};
  // The IPv4 name comes first in the array, so a span of length 1 accepts it alone. On port 8000
  // without `loopback6`, `localhost:8000` is refused.
  const std::span<const std::string> hosts(all, loopback6 ? std::size(all) : 1);
  std::string host = text::lower(rq.header("Host"));
  if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) return false;
  if (rq.method != "POST") return true;
  std::string origin = rq.header("Origin");
  // Browsers send Origin with a POST, while command-line clients usually do not, so its absence is
  // accepted. The text `null` matches no host and is refused.
  if (origin.empty()) return true;
  origin = text::lower(origin);
  for (const auto& h : hosts)
    if (origin == "http://" + h) return true;
  return false;
}

std::string cookie_token(const std::string& cookie) {
  const std::string key = std::string(AUTH_COOKIE) + "=";
  auto pos = cookie.find(key);
  if (pos == std::string::npos) return "";
  pos += key.size();
  std::size_t end = pos;
  // Stops at the first byte that is not a lower-case hex digit: `frw_auth=ab12; x=1` gives `ab12`.
  // The digits are those `crypto::random_hex` tokens are read with.
  while (end < cookie.size() && ((cookie[end] >= '0' && cookie[end] <= '9') || (cookie[end] >= 'a' && cookie[end] <= 'f')))
    ++end;
  return cookie.substr(pos, end - pos);
}

std::string format_int(const char* fmt, long long n) {
  return text::replace_all(fmt, "%d", std::to_string(n));
}

bool Access::authed(const Request& rq) const {
  if (rq.local) return true;
  Json pw = settings_.get("access_password");
  // Without a password no remote request gets in, even if tokens are still stored.
  if (!pw.is_string() || pw.get<std::string>().empty()) return false;
  std::string token = cookie_token(rq.header("Cookie"));
  if (token.empty()) return false;
  Json tokens = settings_.get("auth_tokens");
  if (!tokens.is_array()) return false;
  bool match = false;
  for (const auto& t : tokens)  // every token is compared, so timing tells nothing
    if (t.is_string() && crypto::equal_ct(t.get<std::string>(), token)) match = true;
  return match;
}

bool Access::has_password() const {
  Json pw = settings_.get("access_password");
  return pw.is_string() && !pw.get<std::string>().empty();
}

bool came_over_https(const Request& rq) {
  if (rq.local) return false;
  std::string proto = rq.header("X-Forwarded-Proto");
  proto = text::lower(text::trim(proto.substr(0, proto.find(','))));  // the first hop's
  if (proto == "https") return true;
  std::string visitor = rq.header("Cf-Visitor");
  if (visitor.empty()) return false;
  // Text that is not JSON gives nothing, which counts as not https; `login` then leaves `Secure`
  // off the cookie.
  auto v = text::parse(visitor);
  return v && text::lower(text::str(*v, "scheme")) == "https";
}

Access::Access(Settings& settings, const Clock& clock, GuardLimits limits, PasswordCheck check)
    : settings_(settings),
      clock_(clock),
      limits_(limits),
      check_(check ? std::move(check) : PasswordCheck(crypto::verify_pw)) {}

std::size_t Access::guard_entries() const {
  std::lock_guard<std::mutex> hold(guard_mu_);
  return guard_.size();
}

// The first header that is not empty wins, with the peer address as the last resort. A key over 64
// bytes becomes `sha256:` plus 64 digits, 71 bytes in all.
std::string Access::client_key(const Request& rq) {
  std::string key = rq.header("Cf-Connecting-Ip");
  if (key.empty()) key = rq.header("X-Forwarded-For");
  if (key.empty()) key = rq.peer;
  // A header can be kilobytes long; the guard keeps a bounded key for it.
  return key.size() <= GUARD_KEY_MAX ? key : "sha256:" + crypto::sha256_hex(key);
}

// Looks the client up first, so a known one never pushes another out. The caller must hold
// `guard_mu_` for as long as it uses the reference, since another login may erase the entry.
Access::GuardEntry& Access::entry(const std::string& key, double now) {
  auto it = guard_.find(key);
  if (it != guard_.end()) return it->second;
  if (guard_.size() >= limits_.entries && !guard_.empty()) {
    // Clients no longer locked out lose least when forgotten; the one seen longest ago
    // goes, and only when every client is locked, the one seen longest ago of all.
    auto unlocked = guard_.end(), any = guard_.begin();
    // One pass finds both candidates: `any` has the oldest `last` of all, `unlocked` the oldest
    // among those whose pause is over.
    for (auto e = guard_.begin(); e != guard_.end(); ++e) {
      if (e->second.last < any->second.last) any = e;
      if (e->second.until <= now && (unlocked == guard_.end() || e->second.last < unlocked->second.last)) unlocked = e;
    }
    guard_.erase(unlocked != guard_.end() ? unlocked : any);
  }
  return guard_[key];
}

Access::Attempt Access::admit(const std::string& key, double now) {
  std::lock_guard<std::mutex> hold(guard_mu_);
  Attempt a;
  // -1 means not refused, because 0 is a real answer: with 0.4 seconds left the cast gives 0 and
  // the attempt is still turned away.
  long long left = -1;
  // A refusal changes no entry, so trying during a pause does not lengthen it.
  if (auto it = guard_.find(key); it != guard_.end() && now < it->second.until)
    left = static_cast<long long>(it->second.until - now);
  std::erase_if(window_fails_, [&](double t) { return t <= now - limits_.window; });
  // With the default limit of 30, 28 failures in the window plus 2 checks under way refuse the
  // next attempt.
  if (static_cast<long long>(window_fails_.size()) + checking_ >= limits_.window_fails) {
    // Attempts still being checked may all fail; until they are done the window is full.
    double frees = window_fails_.empty()
                       ? 1.0
                       : *std::min_element(window_fails_.begin(), window_fails_.end()) + limits_.window - now;
    // The longer of the two waits is reported. If the oldest failure was at 100, the window is 60
    // and now is 130.5, then 29.5 remain and are rounded up to 30.
    left = std::max(left, std::max(1LL, static_cast<long long>(std::ceil(frees))));
  }
  if (left >= 0) {
    a.refusal = format_int(MSG_TOO_MANY, left);
    return a;
  }
  // Counted as failed now, so that attempts of the same client while this one is checked
  // see the lock-out it would set; a success takes the entry away again.
  GuardEntry& g = entry(key, now);
  g.fails += 1;
  g.last = now;
  if (g.fails >= LOCKOUT_AFTER) {
    // The fifth failure locks for 5 seconds, the sixth for 10, the twelfth for 640; the thirteenth
    // would give 1280 and is capped at 900. `fails` survives the pause, so the next failure locks
    // for longer.
    double span = std::min(LOCKOUT_MAX, 5.0 * std::pow(2.0, g.fails - LOCKOUT_AFTER));
    g.until = now + span;
    a.lock = static_cast<long long>(span);
  }
  ++checking_;
  return a;
}

// A success forgets the client's own failures but leaves those in `window_fails_`. A failure adds
// only its time, since `admit` has already counted it in the entry. `now` is when the login began,
// so the times may be out of order, which is why `admit` searches for the smallest.
void Access::settle(const std::string& key, double now, bool ok) {
  std::lock_guard<std::mutex> hold(guard_mu_);
  --checking_;
  if (ok)
    guard_.erase(key);
  else
    window_fails_.push_back(now);
}

Reply Access::login(const Request& rq) {
  const std::string key = client_key(rq);
  const double now = clock_.now();
  Attempt attempt = admit(key, now);
  if (!attempt.refusal.empty()) return json_reply(Json{{"ok", false}, {"error", attempt.refusal}});
  // The slow check runs without the guard's lock.
  Json stored = settings_.get("access_password");
  std::string hash = stored.is_string() ? stored.get<std::string>() : "";
  bool ok = false;
  try {
    // With no password set the check is skipped and the attempt still settles as a failure.
    ok = !hash.empty() && check_(text::str(rq.body, "password"), hash);
  } catch (...) {
    // Without this a throwing check would leave `checking_` raised for good and shrink the window
    // for all clients.
    settle(key, now, false);
    throw;
  }
  settle(key, now, ok);
  if (ok) {
    std::string token = crypto::random_hex(16);
    Saved saved = settings_.update([&](Json& cfg) {
      Json list = cfg.value("auth_tokens", Json::array());
      if (!list.is_array()) list = Json::array();
      // New tokens go to the end, so trimming from the front ends the oldest login first: a 31st
      // token removes the first.
      list.push_back(token);
      while (list.size() > MAX_TOKENS) list.erase(list.begin());
      cfg["auth_tokens"] = list;
      return Json();
    });
    if (!saved.ok()) return saved_reply(saved);  // a token that was not kept would not log in
    Reply r = json_reply(Json{{"ok", true}});
    r.headers.emplace_back("Set-Cookie", std::string(AUTH_COOKIE) + "=" + token +
                                             "; Path=/; Max-Age=" + std::to_string(COOKIE_MAX_AGE) +
                                             "; HttpOnly; SameSite=Lax" + (came_over_https(rq) ? COOKIE_SECURE : ""));
    return r;
  }
  // A missing password is reported before a lock-out, since no guess could have succeeded.
  std::string msg = hash.empty()       ? MSG_NO_PASSWORD
                    : attempt.lock > 0 ? format_int(MSG_WRONG_LOCKED, attempt.lock)
                                       : MSG_WRONG;
  return json_reply(Json{{"ok", false}, {"error", msg}});
}

Reply Access::set_password(const Request& rq) {
  std::string pw = text::trim(text::str(rq.body, "password"));
  if (!pw.empty() && text::length(pw) < static_cast<std::size_t>(MIN_PW_LEN))
    return json_reply(Json{{"ok", false}, {"error", format_int(MSG_PW_TOO_SHORT, MIN_PW_LEN)}});
  // An empty password is stored as an empty text instead of a hash, which is how `authed` and
  // `has_password` recognize that none is set.
  std::string stored = pw.empty() ? "" : crypto::hash_pw(pw);
  return saved_reply(settings_.update([&](Json& cfg) {
    // Password and tokens change in the same update, so cookies issued under the old password end
    // with it.
    cfg["access_password"] = stored;
    cfg["auth_tokens"] = Json::array();  // every remote browser logs in again
    return Json{{"ok", true}, {"has_password", !stored.empty()}};
  }));
}

}  // namespace mossdeck::http
