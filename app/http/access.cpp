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
  if (peer != "127.0.0.1" && peer != "::1" && peer != "::ffff:127.0.0.1") return false;
  for (const auto& h : forwarding_headers())
    if (rq.has_header(h)) return false;
  return true;
}

bool same_origin(const Request& rq, int port, bool loopback6) {
  const std::string p = std::to_string(port);
  const std::string all[] = {"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p};
  const std::span<const std::string> hosts(all, loopback6 ? std::size(all) : 1);
  std::string host = text::lower(rq.header("Host"));
  if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) return false;
  if (rq.method != "POST") return true;
  std::string origin = rq.header("Origin");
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

std::string Access::client_key(const Request& rq) {
  std::string cf = rq.header("Cf-Connecting-Ip");
  if (!cf.empty()) return cf;
  std::string xff = rq.header("X-Forwarded-For");
  if (!xff.empty()) return xff;
  return rq.peer;
}

Reply Access::login(const Request& rq) {
  std::lock_guard<std::mutex> hold(guard_mu_);
  std::string key = client_key(rq);
  GuardEntry& g = guard_[key];
  double now = clock_.now();
  if (now < g.until) {
    long long left = static_cast<long long>(g.until - now);
    return json_reply(Json{{"ok", false}, {"error", format_int(MSG_TOO_MANY, left)}});
  }
  Json stored = settings_.get("access_password");
  std::string hash = stored.is_string() ? stored.get<std::string>() : "";
  if (!hash.empty() && crypto::verify_pw(text::str(rq.body, "password"), hash)) {
    guard_.erase(key);
    std::string token = crypto::random_hex(16);
    settings_.update([&](Json& cfg) {
      Json list = cfg.value("auth_tokens", Json::array());
      if (!list.is_array()) list = Json::array();
      list.push_back(token);
      while (list.size() > MAX_TOKENS) list.erase(list.begin());
      cfg["auth_tokens"] = list;
      return Json();
    });
    Reply r = json_reply(Json{{"ok", true}});
    r.headers.emplace_back("Set-Cookie", std::string(AUTH_COOKIE) + "=" + token + "; Path=/; Max-Age=" +
                                             std::to_string(COOKIE_MAX_AGE) + "; HttpOnly; SameSite=Lax");
    return r;
  }
  g.fails += 1;
  long long lock = 0;
  if (g.fails >= LOCKOUT_AFTER) {
    double span = std::min(LOCKOUT_MAX, 5.0 * std::pow(2.0, g.fails - LOCKOUT_AFTER));
    g.until = now + span;
    lock = static_cast<long long>(span);
  }
  std::string msg = hash.empty() ? MSG_NO_PASSWORD
                    : lock > 0   ? format_int(MSG_WRONG_LOCKED, lock)
                                 : MSG_WRONG;
  return json_reply(Json{{"ok", false}, {"error", msg}});
}

Reply Access::set_password(const Request& rq) {
  std::string pw = text::trim(text::str(rq.body, "password"));
  if (!pw.empty() && text::length(pw) < static_cast<std::size_t>(MIN_PW_LEN))
    return json_reply(Json{{"ok", false}, {"error", format_int(MSG_PW_TOO_SHORT, MIN_PW_LEN)}});
  std::string stored = pw.empty() ? "" : crypto::hash_pw(pw);
  settings_.update([&](Json& cfg) {
    cfg["access_password"] = stored;
    cfg["auth_tokens"] = Json::array();  // every remote browser logs in again
    return Json();
  });
  return json_reply(Json{{"ok", true}, {"has_password", !stored.empty()}});
}

}  // namespace mossdeck::http
