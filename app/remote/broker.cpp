/*
 * Asks a broker for a tunnel and checks what comes back before anyone uses it. `provision`
 * validates the base address, posts the instance and port, and passes the reply to
 * `check_broker_answer`, which yields either a complete answer or an error text with empty fields.
 * `usable_url` is the shared gate: the base address, the returned address and the one probed by
 * `address_answers` all go through it.
 */
#include "remote/broker.hpp"

#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "http/client.hpp"

#include <cmath>

namespace mossdeck::remote {

namespace {

constexpr const char* USER_AGENT_PREFIX = "Mossdeck/";

// An exact match, so the caller must pass the host in lower case and keep the brackets of a v6
// address.
bool loopback_host(const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

//! Visible ASCII only: what goes into an environment variable, a header or a host name.
bool visible_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

bool plain_hostname(const std::string& s) {
  if (s.empty() || s.size() > 253) return false;
  // The unsigned type matters: `isalnum` is undefined for negative values, which bytes above 0x7f
  // can be as plain `char`.
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '.' && c != '-') return false;
  return s.front() != '.' && s.front() != '-';
}

}  // namespace

// Splits an address into origin and path, or refuses it. After the scheme, `Relay:8443/api/`
// becomes host `relay`, port `:8443` and path `/api`.
std::optional<UrlParts> usable_url(const std::string& url) {
  if (url.size() > BROKER_FIELD_MAX || !visible_ascii(url)) return std::nullopt;
  std::string scheme;
  if (text::starts_with(url, "https://"))
    scheme = "https";
  else if (text::starts_with(url, "http://"))
    scheme = "http";
  else
    return std::nullopt;
  const std::string rest = url.substr(scheme.size() + 3);
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  // Text before an `@` is user info, so `localhost@other` would really name the host `other`.
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  // Callers append to the path, and after a `?` or `#` that addition would no longer be part of
  // it. Without a slash before them, these characters end up in the host or port and fail there.
  if (path.find_first_of("?#") != std::string::npos) return std::nullopt;
  // The host, without a port: [v6] stays whole.
  std::string host = authority, port;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
  } else if (auto colon = host.find(':'); colon != std::string::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    // A colon followed by one to five characters, which the loop below requires to be digits.
    if (port.size() < 2 || port.front() != ':' || port.size() > 6) return std::nullopt;
    for (std::size_t i = 1; i < port.size(); ++i)
      if (!std::isdigit(static_cast<unsigned char>(port[i]))) return std::nullopt;
  }
  host = text::lower(host);
  if (host.empty() || (host.front() != '[' && !plain_hostname(host))) return std::nullopt;
  // Plain http is limited to this machine because the broker's answer carries the token.
  if (scheme == "http" && !loopback_host(host)) return std::nullopt;
  std::string trimmed = path;  // a base ending in "/" takes its paths without a doubled "/"
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return UrlParts{scheme + "://" + host + port, trimmed};
}

BrokerAnswer check_broker_answer(int status, const std::string& body) {
  BrokerAnswer a;
  if (status < 200 || status > 299) {
    a.error = "broker answered HTTP " + std::to_string(status);
    return a;
  }
  auto doc = text::parse(body);
  if (!doc || !doc->is_object()) {
    a.error = "broker answer is not a JSON object";
    return a;
  }
  const Json& j = *doc;
  auto text_of = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Needs a real boolean true; the string "true" or the number 1 is a refusal.
  if (!j.contains("ok") || !j["ok"].is_boolean() || !j["ok"].get<bool>()) {
    a.error = "broker refused";
    return a;
  }
  a.token = text_of("token");
  a.url = text_of("url");
  a.hostname = text_of("hostname");
  // The first failing check sets the error. A hostname that is missing, null or empty passes,
  // while one of another type fails even though `text_of` has turned it into "".
  if (a.token.empty() || a.token.size() > BROKER_FIELD_MAX || !visible_ascii(a.token)) {
    a.error = "broker answer has no usable token";
  } else if (!usable_url(a.url)) {
    a.error = "broker answer has no usable url";
  } else if (auto h = j.find("hostname");
             h != j.end() && !h->is_null() && (!h->is_string() || (!a.hostname.empty() && !plain_hostname(a.hostname)))) {
    a.error = "broker answer has an odd hostname";
  }
  // The fields were filled before the checks, so they are emptied here to keep a refused token or
  // address from reaching the caller.
  if (!a.error.empty()) {
    a.token.clear();
    a.url.clear();
    a.hostname.clear();
    return a;
  }
  a.ok = true;
  return a;
}

BrokerAnswer provision(const std::string& base, const std::string& instance, int port, double timeout) {
  BrokerAnswer refused;
  auto parts = usable_url(base);
  if (!parts) {
    refused.error = "broker address is neither https nor a loopback address";
    return refused;
  }
  http::OutRequest rq;
  rq.method = "POST";
  rq.url = parts->origin + parts->path + BROKER_PATH;
  rq.headers = {{"User-Agent", std::string(USER_AGENT_PREFIX) + APP_VERSION}};
  rq.body = text::dump(Json{{"instance", instance}, {"port", port}});
  rq.content_type = "application/json";
  rq.timeout = timeout;
  http::OutResult got = http::send(rq);
  // `done` is about the exchange itself; an HTTP error status still counts as done and is judged
  // by `check_broker_answer`.
  if (!got.done) {
    refused.error = "broker unreachable: " + got.error;
    return refused;
  }
  return check_broker_answer(got.status, got.body);
}

bool address_answers(const std::string& url, double timeout) {
  auto parts = usable_url(url);
  if (!parts) return false;
  http::OutRequest rq;
  rq.method = "HEAD";
  rq.url = parts->origin + parts->path + "/";
  rq.timeout = timeout;
  // The status is ignored: a 404 also shows that something answers at the address.
  return http::send(rq).done;
}

}  // namespace mossdeck::remote
