/*
 * Runs the CLI as a child process for status, logout and update, and asks the vendor's HTTP
 * endpoints for models and releases. The child runs get their PATH from the Cli object, and the
 * ones about the default login also drop CLAUDE_CONFIG_DIR. Tokens come from the shared OAuth
 * access, which the plan limits use too. Model discovery feeds two callers that compare its ids
 * with the cache in the settings: a refresh replaces that cache, while an update check fills it
 * only when it is empty. Most failures come back as an `error` member or blank fields.
 */
#include "cliadmin/admin.hpp"

#include "cliadmin/models.hpp"
#include "foundation/cli.hpp"
#include "foundation/platform.hpp"
#include "foundation/process.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "http/client.hpp"

#include <regex>

namespace mossdeck::cliadmin {

namespace {

//! The file the CLI also keeps credentials in (older versions), removed at logout too.
constexpr const char* LEGACY_CREDS_FILE = "credentials.json";
constexpr std::size_t UPDATE_OUTPUT_MAX = 800;
constexpr const char* API_KEY_SOURCE = "ANTHROPIC_API_KEY";

// One bad part empties the whole result, so "2.x.1" gives {} and not {2, 1}. The 18-digit cap
// keeps stoll within long long; a longer run of digits could make it throw.
std::vector<long long> version_parts(const std::string& v) {
  std::vector<long long> out;
  for (const auto& p : text::split(v, '.')) {
    if (p.empty() || p.size() > 18 || p.find_first_not_of("0123456789") != std::string::npos) return {};
    out.push_back(std::stoll(p));
  }
  return out;
}

}  // namespace

// Vectors compare element by element as numbers, so 1.10.0 beats 1.9.3 because 10 > 9, and 1.2 is
// below 1.2.0. Two versions that cannot be parsed are both empty and count as equal.
int compare_versions(const std::string& a, const std::string& b) {
  auto x = version_parts(a), y = version_parts(b);
  if (x < y) return -1;
  return x == y ? 0 : 1;
}

std::string first_version(const std::string& t) {
  static const std::regex three(R"((\d+)\.(\d+)\.(\d+))");
  std::smatch m;
  return std::regex_search(t, m, three) ? m.str(0) : "";
}

Json auth_status_fields(int exit_code, const std::string& out) {
  Json f{{"authed", false}, {"email", ""}, {"plan", ""}, {"org", ""}, {"method", ""}};
  // Exit code 0 alone counts as logged in, so output that is not a JSON object still gives authed,
  // with the other fields blank. A `loggedIn` member, when there is one, overrides that.
  if (exit_code != 0) return f;
  Json j = Json::parse(out, nullptr, false);
  f["authed"] = true;
  if (j.is_discarded() || !j.is_object()) return f;
  if (j.contains("loggedIn")) f["authed"] = text::truthy(j["loggedIn"]);
  f["email"] = text::str(j, "email");
  f["plan"] = text::str(j, "subscriptionType");
  f["org"] = text::str(j, "orgName");
  f["method"] = text::str(j, "apiKeySource") == API_KEY_SOURCE ? "api_key" : "subscription";
  return f;
}

// Members are built in the order of the header: claude_dir_ needs home_, limits_ needs oauth_, and
// login_ copies login_end_, so keep that order there. The nudge lambda holds `this`, which ties
// the object to its address.
CliAdmin::CliAdmin(Cli& cli, Settings& settings, const Clock& clock, fs::path home, VendorHosts hosts,
                   CliLimits limits)
    : cli_(cli),
      settings_(settings),
      home_(std::move(home)),
      claude_dir_(home_ / ".claude"),
      hosts_(hosts),
      lim_(limits),
      oauth_(hosts, clock),
      limits_(oauth_, claude_dir_,
              [this](const fs::path& dir, bool default_login) { auth_nudge(dir, default_login); }),
      login_end_(std::make_shared<std::function<void(const std::string&)>>()),
      login_(cli, [hook = login_end_](const std::string& dir) {
        // The function is empty until on_login_end is called, and calling an empty std::function
        // throws.
        if (*hook) (*hook)(dir);
      }) {}

// Replaces the function inside the shared cell, so the hook login_ already holds sees the new one.
// No lock guards the swap: set it before a login can end.
void CliAdmin::on_login_end(std::function<void(const std::string&)> fn) { *login_end_ = std::move(fn); }

// The result of the run is dropped; a caller that wants the renewed token reads it again
// afterwards.
void CliAdmin::auth_nudge(const fs::path& config_dir, bool default_login) {
  SpawnOptions o;
  o.argv = {cli_.bin(), "auth", "status"};
  o.env_set = {{"PATH", cli_.path_value()}};
  // An inherited CLAUDE_CONFIG_DIR would point the CLI at another login, so it is removed for the
  // default one.
  if (!default_login && !config_dir.empty()) o.env_set.emplace_back("CLAUDE_CONFIG_DIR", config_dir.string());
  else o.env_unset = {"CLAUDE_CONFIG_DIR"};
  run_capture(o, lim_.auth_status);
}

Json CliAdmin::preflight() {
  const bool installed = cli_.installed();
  Json f{{"authed", false}, {"email", ""}, {"plan", ""}, {"org", ""}, {"method", ""}};
  if (installed) {
    SpawnOptions o;
    o.argv = {cli_.bin(), "auth", "status"};
    o.env_set = {{"PATH", cli_.path_value()}};
    o.env_unset = {"CLAUDE_CONFIG_DIR"};
    CaptureResult r = run_capture(o, lim_.auth_status);
    // A CLI that did not start or ran out of time leaves the logged-out defaults in place.
    if (r.started && !r.timed_out) f = auth_status_fields(r.exit_code, r.out);
    std::error_code ec;
    // A credentials file in the default folder counts as a login even when the status check did
    // not confirm one. This is why logout has to delete the file itself.
    if (!f["authed"].get<bool>() && fs::exists(claude_dir_ / CREDS_FILE, ec)) {
      f["authed"] = true;
      f["method"] = "subscription";
    }
  }
  return Json{{"installed", installed}, {"authed", f["authed"]}, {"email", f["email"]}, {"plan", f["plan"]},
              {"org", f["org"]},        {"method", f["method"]}, {"claude_bin", cli_.bin()}};
}

// Best effort: the answer is ok even when the CLI cannot start, and the files are removed either
// way.
Json CliAdmin::logout() {
  SpawnOptions o;
  o.argv = {cli_.bin(), "auth", "logout"};
  o.env_set = {{"PATH", cli_.path_value()}};
  o.env_unset = {"CLAUDE_CONFIG_DIR"};
  o.discard_output = true;
  std::string err;
  if (auto p = cli_.platform().start(o, err)) {
    PumpOptions po;
    po.timeout = lim_.logout;
    po.drain_grace = 0.2;
    p->pump([](std::string_view) {}, po);
  }
  std::error_code ec;
  // The error code overload keeps a missing file from throwing.
  fs::remove(claude_dir_ / CREDS_FILE, ec);
  fs::remove(claude_dir_ / LEGACY_CREDS_FILE, ec);
  return Json{{"ok", true}};
}

// run_install works within this call, so the job and the captured `this` need to live no longer
// than that.
void CliAdmin::install(http::NdjsonWriter& w) {
  InstallJob job;
  job.script_url = hosts_.installer + INSTALL_PATH;
  job.tick = lim_.install_tick;
  job.cli = &cli_;
  job.rediscover = [this] {
    // The new path must be stored before installed() is asked, or the answer would be about the
    // old one.
    cli_.set_bin(find_claude(home_, cli_.path_value()));
    return cli_.installed();
  };
  run_install(job, w);
}

Json CliAdmin::discover_models() {
  OAuthToken tok = oauth_.token(claude_dir_, true);
  if (tok.empty()) return Json{{"error", "no_credentials"}};
  const double now = oauth_.clock().now();
  // An expiry of 0 means unknown and skips the early refresh. If the refresh fails, the old token
  // is still tried, and a 401 below gets one more refresh.
  if (tok.expires_ms > 0 && tok.expires_ms / 1000.0 < now + EXPIRY_MARGIN)
    if (auto fresh = oauth_.refresh(claude_dir_)) tok.access = *fresh;
  const std::string url = hosts_.api + MODELS_PATH;
  VendorAnswer a = vendor_get(url, tok.access, true);
  if (a.kind == VendorAnswer::Kind::http_error && a.status == 401) {
    auto fresh = oauth_.refresh(claude_dir_);
    if (!fresh) return Json{{"error", "token_expired"}};
    // There is only one retry; whatever goes wrong with it is reported as fetch_failed, without
    // its status.
    a = vendor_get(url, *fresh, true);
    if (a.kind != VendorAnswer::Kind::json) return Json{{"error", "fetch_failed"}};
  }
  switch (a.kind) {
    case VendorAnswer::Kind::json:
      break;
    case VendorAnswer::Kind::http_error:
      return Json{{"error", http_code(a.status)}};
    case VendorAnswer::Kind::failed:
      return Json{{"error", "fetch_failed"}};
  }
  return models_from_list(a.body.value("data", Json::array()));
}

// Replaces the whole cache. Members missing from the discovery become empty, and `ts` is cut to
// whole seconds.
void CliAdmin::apply_models(const Json& d) {
  Json cache{{"families", d.value("families", Json::array())},
             {"arg", d.value("arg", Json::object())},
             {"ids", d.value("ids", Json::array())},
             {"ts", static_cast<long long>(oauth_.clock().now())}};
  settings_.set_models_cache(cache);
}

Json CliAdmin::refresh_models() {
  Json d = discover_models();
  if (d.contains("error")) return Json{{"ok", false}, {"error", d["error"]}};
  // The old cache must be read before apply_models overwrites it, or no id would ever be new.
  // Without an old cache the list stays empty, so a first discovery does not announce each model
  // as new.
  Json prev = settings_.get("models_cache");
  bool had = prev.is_object() && !prev.empty();
  Json fresh = had ? Json(new_ids(d["ids"], prev.value("ids", Json::array()))) : Json::array();
  apply_models(d);
  return Json{{"ok", true}, {"families", d["families"]}, {"new", fresh}};
}

// A failed request and a body without a version both give "", which update_check takes as no
// update.
std::string CliAdmin::latest_version() {
  http::OutRequest rq;
  rq.url = hosts_.releases + LATEST_PATH;
  rq.timeout = lim_.release_channel;
  rq.max_body = 64 * 1024;
  rq.headers = {{"User-Agent", RELEASES_USER_AGENT}};
  http::OutResult r = http::send(rq);
  return r.ok() ? first_version(r.body) : "";
}

Json CliAdmin::update_check() {
  const std::string installed = cli_.version();
  const std::string latest = latest_version();
  // Both versions must be known: an empty installed version would compare below any real one and
  // announce an update.
  const bool has_update = !installed.empty() && !latest.empty() && compare_versions(latest, installed) > 0;
  Json fresh = Json::array();
  Json d = discover_models();
  if (!d.contains("error")) {
    Json prev = settings_.get("models_cache");
    // With a cache, new ids are only reported and not stored, so they show up in each check until
    // refresh_models saves them. Without one, this discovery becomes the baseline and nothing is
    // new.
    if (prev.is_object() && !prev.empty()) fresh = Json(new_ids(d["ids"], prev.value("ids", Json::array())));
    else apply_models(d);
  }
  const bool has_new = !fresh.empty();
  return Json{{"cli", {{"installed", installed}, {"latest", latest}, {"has_update", has_update}}},
              {"models", {{"has_new", has_new}, {"new", fresh}}},
              {"has", has_update || has_new}};
}

// A CLI that ran but exited with an error still returns its version and output, with `ok` false;
// the `error` member is for a run that did not start or timed out.
Json CliAdmin::update_cli() {
  if (!cli_.installed()) return Json{{"ok", false}, {"error", "claude_not_found"}};
  SpawnOptions o;
  o.argv = {cli_.bin(), "update"};
  o.env_set = {{"PATH", cli_.path_value()}};
  CaptureResult r = run_capture(o, lim_.update);
  if (!r.started) return Json{{"ok", false}, {"error", r.error}};
  if (r.timed_out) return Json{{"ok", false}, {"error", "timeout"}};
  // The capture drops the last line end of standard output; the streams stay apart.
  std::string output = text::trim(r.out + (r.out.empty() ? "" : "\n") + r.err);
  // The version is asked after the update has ended. Only the end of the output is kept, with
  // standard error behind standard output.
  return Json{{"ok", r.exit_code == 0}, {"version", cli_.version()}, {"output", text::tail(output, UPDATE_OUTPUT_MAX)}};
}

}  // namespace mossdeck::cliadmin
