/*
 * Chooses the base URLs of the vendor's services and performs authorised GET requests, sorting
 * each outcome into one of three kinds. VendorHosts::from only fills in hosts; vendor_get takes a
 * finished URL, so its caller joins host and path. No state is kept between calls.
 */
#include "cliadmin/vendor.hpp"

#include "http/client.hpp"

namespace mossdeck::cliadmin {

namespace {

constexpr const char* PROD_API = "https://api.anthropic.com";
constexpr const char* PROD_CONSOLE = "https://console.anthropic.com";
constexpr const char* PROD_RELEASES =
    "https://storage.googleapis.com/claude-code-dist-86c565f3-f756-42ad-8dfa-d59b1c096819";
constexpr const char* PROD_INSTALLER = "https://claude.ai";
constexpr double VENDOR_TIMEOUT = 15;

std::string or_default(const std::string& v, const char* fallback) { return v.empty() ? fallback : v; }

}  // namespace

VendorHosts VendorHosts::from(const Environment& env) {
  VendorHosts h;
  h.api = or_default(env.vendor_api, PROD_API);
  h.console = or_default(env.vendor_console, PROD_CONSOLE);
  h.releases = or_default(env.cli_releases, PROD_RELEASES);
  // One override replaces two different production hosts, so a server named there has to answer
  // both LATEST_PATH and INSTALL_PATH.
  h.installer = or_default(env.cli_releases, PROD_INSTALLER);
  return h;
}

VendorAnswer vendor_get(const std::string& url, const std::string& token, bool api_version) {
  http::OutRequest rq;
  rq.url = url;
  rq.timeout = VENDOR_TIMEOUT;
  rq.headers = {{"Authorization", "Bearer " + token}, {"anthropic-beta", OAUTH_BETA}, {"User-Agent", CLI_USER_AGENT}};
  if (api_version) rq.headers.emplace_back("anthropic-version", API_VERSION);
  http::OutResult r = http::send(rq);
  VendorAnswer a;
  // The answer starts out as failed, so returning it untouched, here or after a bad body, reports
  // failure with status 0.
  if (!r.done) return a;
  if (!r.ok()) {
    a.kind = VendorAnswer::Kind::http_error;
    a.status = r.status;
    return a;
  }
  Json j = Json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return a;
  a.kind = VendorAnswer::Kind::json;
  a.body = std::move(j);
  return a;
}

std::string http_code(int status) { return "http_" + std::to_string(status); }

}  // namespace mossdeck::cliadmin
