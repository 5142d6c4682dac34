/*
 * Finds the CLI's access token and renews it near expiry. token() only reads, from the keychain or
 * the file, while refresh() works on the file alone: it reads the record, checks the expiry, posts
 * the refresh token, merges the answer into the JSON and writes it back. Both reduce stored JSON
 * through oauth_record and token_of. One mutex is held through the whole of refresh() and also
 * guards the cooldown map.
 */
#include "cliadmin/oauth.hpp"

#include "foundation/process.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "http/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace mossdeck::cliadmin {

namespace {

constexpr double REFRESH_TIMEOUT = 15;
constexpr double KEYCHAIN_TIMEOUT = 5;

// Fractions are cut off, and anything but a finite number becomes 0. The finite check must come
// before the cast, since converting NaN or infinity to an integer is undefined. Despite the name
// no unit is converted: expires_in passes through here in seconds.
long long as_ms(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float() && std::isfinite(v.get<double>())) return static_cast<long long>(v.get<double>());
  return 0;
}

std::string form_escape(const std::string& s) {
  static const char* hexd = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 0x7f positive, so both digit indexes stay within 0 to 15.
  // A '+' (0x2B) gives indexes 2 and 11, hence "%2B"; sent bare, it would be read as a space in a
  // form body.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hexd[c >> 4]);
      out.push_back(hexd[c & 15]);
    }
  }
  return out;
}

#ifdef __APPLE__
Json keychain_record() {
  SpawnOptions o;
  o.argv = {"security", "find-generic-password", "-s", KEYCHAIN_SERVICE, "-w"};
  CaptureResult r = run_capture(o, KEYCHAIN_TIMEOUT);
  // Every failure gives null, which token_of turns into an empty token, so token() goes on to the
  // credentials file.
  if (!r.started || r.timed_out || r.exit_code != 0 || text::trim(r.out).empty()) return nullptr;
  Json j = Json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return nullptr;
  return oauth_record(j, true);
}
#else
// Elsewhere the CLI keeps its login in the credentials file only.
Json keychain_record() { return nullptr; }
#endif

}  // namespace

Json oauth_record(const Json& creds, bool whole_if_missing) {
  if (!creds.is_object()) return nullptr;
  auto it = creds.find(OAUTH_MEMBER);
  // An empty object counts as missing, so it cannot hide a record stored at the top level when
  // whole_if_missing is set.
  bool present = it != creds.end() && it->is_object() && !it->empty();
  if (present) return *it;
  return whole_if_missing ? creds : Json(nullptr);
}

OAuthToken token_of(const Json& record) {
  OAuthToken t;
  if (!record.is_object()) return t;
  t.access = text::str(record, "accessToken");
  t.expires_ms = as_ms(record.value("expiresAt", Json()));
  return t;
}

std::optional<Json> read_credentials(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  Json j = Json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Works on its own copy of creds, so the caller's object is unchanged when nothing is returned.
std::optional<Json> apply_token_answer(Json creds, const Json& answer, long long now_ms) {
  if (!answer.is_object()) return std::nullopt;
  std::string access = text::str(answer, "access_token");
  if (access.empty()) return std::nullopt;
  // operator[] inserts a null member when there is none, and the next line turns that into an
  // object.
  Json& rec = creds[OAUTH_MEMBER];
  if (!rec.is_object()) rec = Json::object();
  rec["accessToken"] = access;
  std::string rotated = text::str(answer, "refresh_token");
  // An answer without a new refresh token leaves the stored one in place for the next refresh.
  if (!rotated.empty()) rec["refreshToken"] = rotated;
  long long expires_in = DEFAULT_EXPIRES_IN;
  if (auto n = answer.find("expires_in"); n != answer.end() && n->is_number()) expires_in = as_ms(*n);
  // Seconds are scaled to milliseconds: now_ms 1000000 with expires_in 3600 gives 4600000.
  rec["expiresAt"] = now_ms + expires_in * 1000;
  return creds;
}

bool write_credentials(const fs::path& file, const Json& creds, std::string& error) {
  std::string why;
  if (write_file_atomic(file, text::dump(creds, 2), 0600, &why)) return true;
  error = file.string() + ": " + why;
  return false;
}

OAuthAccess::OAuthAccess(VendorHosts hosts, const Clock& clock) : hosts_(std::move(hosts)), clock_(clock) {}

OAuthToken OAuthAccess::token(const fs::path& config_dir, bool default_login) const {
  if (default_login) {
    OAuthToken k = token_of(keychain_record());
    if (!k.empty()) return k;
  }
  auto creds = read_credentials(config_dir / CREDS_FILE);
  if (!creds) return {};
  return token_of(oauth_record(*creds, false));
}

std::optional<std::string> OAuthAccess::refresh(const fs::path& config_dir) {
  std::lock_guard<std::mutex> hold(refresh_mu_);
  const double now = clock_.now();
  const std::string key = config_dir.string();
  // Checked before the file is read, so during the cooldown even a token still valid in the file
  // is not returned.
  if (auto c = cooldown_.find(key); c != cooldown_.end() && now < c->second) return std::nullopt;
  const fs::path file = config_dir / CREDS_FILE;
  auto creds = read_credentials(file);
  if (!creds) return std::nullopt;
  Json rec = oauth_record(*creds, false);
  OAuthToken current = token_of(rec);
  // With now at 1000 s, an expiry of 1061000 ms is kept (1061 > 1060) and 1060000 ms is refreshed;
  // an unknown expiry of 0 leads to a refresh too. Because the file is read under the lock, a
  // caller that waited finds the token its predecessor wrote and sends no second request.
  if (current.expires_ms / 1000.0 > now + EXPIRY_MARGIN && !current.empty()) return current.access;
  std::string refresh_token = text::str(rec, "refreshToken");
  // Nothing was sent, so no cooldown starts, and a login stored later is picked up by the next
  // call.
  if (refresh_token.empty()) return std::nullopt;

  http::OutRequest rq;
  rq.method = "POST";
  rq.url = hosts_.console + TOKEN_PATH;
  rq.timeout = REFRESH_TIMEOUT;
  rq.content_type = "application/x-www-form-urlencoded";
  rq.body = "grant_type=refresh_token&refresh_token=" + form_escape(refresh_token) +
            "&client_id=" + form_escape(OAUTH_CLIENT_ID);
  rq.headers = {{"Accept", "application/json"}, {"User-Agent", CLI_USER_AGENT}};
  http::OutResult r = http::send(rq);
  std::optional<Json> next;
  if (r.ok()) {
    Json answer = Json::parse(r.body, nullptr, false);
    // now dates from before the request, so the stored expiry errs early by the time the request
    // took, not late.
    if (!answer.is_discarded())
      next = apply_token_answer(*creds, answer, static_cast<long long>(std::floor(now * 1000)));
  }
  // Covers a failed request, a body that is not JSON and an answer without an access token alike.
  if (!next) {
    cooldown_[key] = now + REFRESH_COOLDOWN;
    return std::nullopt;
  }
  cooldown_.erase(key);
  std::string ignored;
  write_credentials(file, *next, ignored);
  return text::str((*next)[OAUTH_MEMBER], "accessToken");
}

}  // namespace mossdeck::cliadmin
