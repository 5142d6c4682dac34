// The profile operations that ask the CLI or the vendor: sign-in state, limits, logins,
// pinning the native login.
#include "accounts/profiles.hpp"

#include "accounts/profile_files.hpp"
#include "accounts/rules.hpp"
#include "cliadmin/admin.hpp"
#include "foundation/cli.hpp"
#include "foundation/clock.hpp"
#include "foundation/parallel.hpp"
#include "foundation/platform.hpp"
#include "foundation/process.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"

#include <algorithm>

namespace mossdeck::accounts {

using namespace detail;

Profiles::Profiles(Settings& settings, cliadmin::CliAdmin& admin, const Clock& clock, ProfileTimes times)
    : settings_(settings), admin_(admin), clock_(clock), times_(times) {}

// Answers from the cache while the entry is younger than status_ttl, otherwise runs the CLI. The
// lock is released during the run, so queries for different folders do not wait for one another.
// Two callers asking for the same stale folder may both start the CLI, and the last to finish
// leaves its answer in the cache.
Json Profiles::auth_status(const std::string& folder) {
  const double now = clock_.now();
  {
    std::lock_guard<std::mutex> hold(status_mu_);
    auto it = status_.find(folder);
    if (it != status_.end() && now - it->second.first < times_.status_ttl) return it->second.second;
  }
  Json answer{{"ok", false}, {"logged_in", false}, {"email", ""}, {"org", ""}, {"plan", ""}};
  SpawnOptions o;
  o.argv = {admin_.cli().bin(), "auth", "status", "--json"};
  o.env_set = {{"PATH", admin_.cli().path_value()}};
  // An empty folder stands for the native login. A value inherited from our own environment would
  // point the CLI at another folder, so the variable is removed.
  if (folder.empty()) o.env_unset = {CONFIG_DIR_VAR};
  else o.env_set.emplace_back(CONFIG_DIR_VAR, folder);
  CaptureResult r = run_capture(o, times_.status_timeout);
  // The exit code is not consulted: "ok" means the CLI answered with a readable JSON object, while
  // "logged_in" carries what that object says. A signed-out folder can therefore be ok.
  if (r.started && !r.timed_out) {
    auto j = text::parse(r.out);
    if (j && j->is_object()) {
      auto s = [&](const char* k) { return text::str(*j, k); };
      answer = Json{{"ok", true},
                    {"logged_in", j->contains("loggedIn") && text::truthy((*j)["loggedIn"])},
                    {"email", s("email")},
                    {"org", s("orgName")},
                    {"plan", s("subscriptionType")}};
    }
  }
  std::lock_guard<std::mutex> hold(status_mu_);
  // Failed queries are cached too, so a broken CLI is not started again on every call. The age
  // counts from before the run: a query of 3 seconds has already used up 3 seconds of its
  // lifetime.
  status_[folder] = {now, answer};
  return answer;
}

// The credentials file wins; the keychain is asked only when the file gives no usable token. The
// result is the access token and its expiry in milliseconds, or an empty string and 0, so callers
// test the first member.
std::pair<std::string, long long> Profiles::token(const fs::path& folder) const {
  if (folder.empty()) return {"", 0};
  if (auto creds = cliadmin::read_credentials(folder / cliadmin::CREDS_FILE)) {
    auto t = cliadmin::token_of(cliadmin::oauth_record(*creds, false));
    if (!t.empty()) return {t.access, t.expires_ms};
  }
  // The service name hashes the folder's text, so this finds an item only if it was written under
  // the same spelling, as copy_native_login does with dst.string().
  if (auto item = admin_.cli().platform().keychain_read(keychain_service(folder.string()))) {
    auto j = text::parse(item->secret);
    if (j && j->is_object()) {
      auto t = cliadmin::token_of(cliadmin::oauth_record(*j, true));
      if (!t.empty()) return {t.access, t.expires_ms};
    }
  }
  return {"", 0};
}

void Profiles::auth_nudge(const fs::path& folder) {
  if (!is_dir(folder)) return;
  admin_.auth_nudge(folder, false);
}

// A login changes what both caches would answer. Status is keyed by folder and one entry can go,
// but limits are keyed by profile id, which is not given here, so that whole map is emptied.
void Profiles::login_ended(const std::string& folder) {
  {
    std::lock_guard<std::mutex> hold(status_mu_);
    status_.erase(folder);
  }
  // limits_ is guarded by the lock of the admin's limits object, not by status_mu_; limits() takes
  // the same one.
  std::lock_guard<std::mutex> hold(admin_.limits().limits_lock());
  limits_.clear();
}

// Merges the profile's identity file with a status answer from auth_status. Non-empty status
// fields replace those of the file, so an email from the file can still appear beside "logged_in":
// false when the CLI reports a signed-out folder.
Json Profiles::reading(const fs::path& folder, const Json& st) const {
  Json identity = read_json_file(folder / IDENTITY_FILE);
  Json acct = identity.value("oauthAccount", Json::object());
  std::string email = acct.is_object() ? text::str(acct, "emailAddress") : "";
  std::string org = acct.is_object() ? text::str(acct, "organizationName") : "";
  bool logged_in;
  if (text::truthy(st.value("ok", Json(false)))) {
    logged_in = text::truthy(st.value("logged_in", Json(false)));
    if (!text::str(st, "email").empty()) email = text::str(st, "email");
    if (!text::str(st, "org").empty()) org = text::str(st, "org");
  } else {
    // Without a usable status, an email in the identity file or a stored token counts as signed
    // in. The token lookup, which may reach the keychain, runs only when the email is empty.
    logged_in = !email.empty() || !token(folder).first.empty();
  }
  return Json{{"logged_in", logged_in}, {"email", email}, {"org", org}, {"plan", text::str(st, "plan")}};
}

Json Profiles::list() {
  // Pinning comes before the snapshot, so a main folder pinned by this very call already shows up
  // in the reply.
  autopin_main();
  ma_link_main_projects(settings_);
  const Json cfg = settings_.snapshot();
  const Json accts = accounts_of(cfg);
  const fs::path main = ma_main_dir(settings_);
  std::vector<std::string> folders;
  for (const auto& a : accts) folders.push_back(text::str(a, "dir"));
  // The main folder goes last, which keeps index i the same for accts, folders and st. With two
  // accounts and a pinned main, 0 and 1 are the accounts and st.back() is entry 2, the main.
  if (!main.empty()) folders.push_back(main.string());
  // One status query per folder at once: each may take the CLI a second or more.
  std::vector<Json> st(folders.size());
  // Each task writes only its own element of the presized vector, so st needs no lock. The lower
  // bound of 1 keeps the thread count valid when there are no folders.
  parallel_for(folders.size(), static_cast<unsigned>(std::max<std::size_t>(folders.size(), 1)),
               [&](std::size_t i) { st[i] = auth_status(folders[i]); });
  Json entries = Json::array();
  for (std::size_t i = 0; i < accts.size(); ++i) {
    const Json& a = accts[i];
    Json r = reading(folders[i], st[i]);
    std::string alias = text::str(a, "alias");
    entries.push_back(Json{{"id", text::str(a, "id")},
                           {"alias", alias.empty() ? text::str(a, "id") : alias},
                           {"dir", folders[i]},
                           {"logged_in", r["logged_in"]},
                           {"email", r["email"]},
                           {"org", r["org"]},
                           {"plan", r["plan"]}});
  }
  Json m{{"pinned", !main.empty()}};
  if (!main.empty()) {
    Json r = reading(main, st.back());
    m["email"] = r["email"];
    m["org"] = r["org"];
    m["logged_in"] = r["logged_in"];
    m["plan"] = r["plan"];
  }
  auto s = [&](const char* k) {
    auto it = cfg.find(k);
    return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return Json{{"accounts", entries}, {"active", s(KEY_ACTIVE)}, {"main_alias", s(KEY_MAIN_ALIAS)}, {"main", m}};
}

Json Profiles::add(const Json& alias_in) {
  const std::string alias = clean_alias(alias_in);
  if (alias.empty()) return error_of(ERR_ALIAS_REQUIRED);
  const fs::path root = settings_.paths().accounts;
  std::string mkdir_error;
  // The id is picked inside the update, from the same settings the new entry is written to, rather
  // than from an earlier copy that may lack a profile added meanwhile.
  Saved saved = settings_.update([&](Json& cfg) -> Json {
    Json accts = accounts_of(cfg);
    const std::string id = next_profile_id(accts);
    const fs::path dir = root / id;
    std::error_code ec;
    fs::create_directories(dir, ec);
    // An error code alone is not fatal: if the directory is there anyway, the profile can use it.
    if (ec && !is_dir(dir)) {
      mkdir_error = dir.string() + ": " + ec.message();
      return Json();
    }
    accts.push_back(Json{{"id", id}, {"alias", alias}, {"dir", dir.string()}});
    cfg[KEY_ACCOUNTS] = accts;
    std::string cmd = LOGIN_CMD;
    cmd.replace(cmd.find("%s"), 2, shell_quoted_inner(dir.string()));
    return Json{{"ok", true}, {"id", id}, {"alias", alias}, {"dir", dir.string()}, {"login_cmd", cmd}};
  });
  // Checked before the save result, because the empty answer of the callback does not tell why the
  // folder could not be made.
  if (!mkdir_error.empty()) return error_of(mkdir_error);
  if (!saved.ok()) return error_of(saved.error);
  return saved.answer;
}

Json Profiles::rename(const std::string& id, const Json& alias_in) {
  const std::string alias = clean_alias(alias_in);
  if (alias.empty()) return error_of(ERR_ALIAS_REQUIRED);
  if (id != MAIN_ID && !ma_find(settings_, id)) return error_of(ERR_NOT_FOUND);
  Saved saved = settings_.update([&](Json& cfg) -> Json {
    if (id == MAIN_ID) {
      cfg[KEY_MAIN_ALIAS] = alias;
      return Json{{"ok", true}};
    }
    Json accts = accounts_of(cfg);
    bool hit = false;
    for (auto& a : accts)
      if (text::str(a, "id") == id) {
        a["alias"] = alias;
        hit = true;
      }
    cfg[KEY_ACCOUNTS] = accts;
    // The profile was found before the update began, but it may have been removed in between, so
    // the hit is tested again on the settings being written.
    return hit ? Json{{"ok", true}} : error_of(ERR_NOT_FOUND);
  });
  if (!saved.ok()) return error_of(saved.error);
  return saved.answer;
}

// Drops only the settings entry; the profile's folder and its credentials stay on disk. If the
// profile was active, the active id becomes "", the value set_active stores for the main profile.
Json Profiles::remove(const std::string& id) {
  if (!ma_find(settings_, id)) return error_of(ERR_NOT_FOUND);
  Saved saved = settings_.update([&](Json& cfg) -> Json {
    Json kept = Json::array();
    for (const auto& a : accounts_of(cfg))
      if (text::str(a, "id") != id) kept.push_back(a);
    cfg[KEY_ACCOUNTS] = kept;
    if (cfg.contains(KEY_ACTIVE) && cfg[KEY_ACTIVE] == id) cfg[KEY_ACTIVE] = "";
    return Json{{"ok", true}};
  });
  if (!saved.ok()) return error_of(saved.error);
  return saved.answer;
}

Json Profiles::set_active(const std::string& id) {
  // The main profile is stored as an empty id, so it skips the lookup among the accounts.
  std::string stored = id == MAIN_ID ? "" : id;
  if (!stored.empty() && !ma_find(settings_, stored)) return error_of(ERR_NOT_FOUND);
  Saved saved = settings_.update([&](Json& cfg) -> Json {
    cfg[KEY_ACTIVE] = stored;
    return Json{{"ok", true}, {"active", stored}};
  });
  if (!saved.ok()) return error_of(saved.error);
  return saved.answer;
}

Json Profiles::login(const std::string& id) {
  if (id == MAIN_ID) {
    fs::path d = ma_main_dir(settings_);
    if (d.empty()) return Json{{"ok", false}, {"error", ERR_NOT_PINNED}};
    return admin_.login().start(d.string());
  }
  fs::path d = profile_dir(settings_, id);
  if (d.empty()) return Json{{"ok", false}, {"error", ERR_NOT_FOUND}};
  return admin_.login().start(d.string());
}

// Serves a fresh cached reading or asks the vendor, nudging the CLI to renew the token when it is
// missing, near expiry or refused. Only successful readings are cached, so an error is retried on
// the next call. The main profile is answered as not found here.
Json Profiles::limits(const std::string& id) {
  auto profile = id == MAIN_ID ? std::nullopt : ma_find(settings_, id);
  if (!profile) return error_of(ERR_NOT_FOUND);
  const double now = clock_.now();
  {
    // Held only for the lookup and again for the store, so the nudges and the network request do
    // not block other users of the lock.
    std::lock_guard<std::mutex> hold(admin_.limits().limits_lock());
    auto it = limits_.find(id);
    if (it != limits_.end() && now - it->second.first < times_.limits_ttl) return it->second.second;
  }
  const fs::path dir = text::str(*profile, "dir");
  // The CLI renews a profile's token itself while it checks its status; a rotated refresh
  // token that the CLI does not know would log the account out, so none is spent here.
  auto tok = token(dir);
  if (tok.first.empty()) {
    auth_nudge(dir);
    tok = token(dir);
    if (tok.first.empty()) return error_of(ERR_NO_CREDENTIALS);
  }
  // An expiry of 0 means none is known, and the token is tried as it is. After the nudge the old
  // token is kept if no new one can be read, since it may still be accepted within the margin.
  if (tok.second > 0 && tok.second / MS < now + cliadmin::EXPIRY_MARGIN) {
    auth_nudge(dir);
    auto again = token(dir);
    if (!again.first.empty()) tok = again;
  }
  const std::string url = admin_.oauth().hosts().api + cliadmin::USAGE_PATH;
  cliadmin::VendorAnswer a = cliadmin::vendor_get(url, tok.first, false);
  // A token can be refused although its expiry looked fine, so it is renewed and the request
  // repeated once. Whatever goes wrong the second time, even a network failure, is reported as an
  // expired token.
  if (a.kind == cliadmin::VendorAnswer::Kind::http_error && a.status == 401) {
    auth_nudge(dir);
    auto again = token(dir);
    if (again.first.empty()) return error_of(ERR_TOKEN_EXPIRED);
    a = cliadmin::vendor_get(url, again.first, false);
    if (a.kind != cliadmin::VendorAnswer::Kind::json) return error_of(ERR_TOKEN_EXPIRED);
  }
  switch (a.kind) {
    case cliadmin::VendorAnswer::Kind::json:
      break;
    case cliadmin::VendorAnswer::Kind::http_error:
      return error_of(cliadmin::http_code(a.status));
    case cliadmin::VendorAnswer::Kind::failed:
      return error_of(ERR_FETCH_FAILED);
  }
  Json answer{{"limits", cliadmin::limits_list(a.body)}, {"fetched_at", now}};
  std::lock_guard<std::mutex> hold(admin_.limits().limits_lock());
  limits_[id] = {now, answer};
  return answer;
}

// Copies the identity file if there is one, then the credentials from the file or, when that is
// absent or cannot be copied, from the keychain. Success means that token() can read a token back
// for dst, not merely that the copying worked.
bool Profiles::copy_native_login(const fs::path& dst) {
  const Paths& p = settings_.paths();
  // Without CLAUDE_CONFIG_DIR the CLI keeps its identity file beside `~/.claude`, in the
  // home folder; inside `~/.claude` only when it was told to.
  const fs::path inside = p.claude_dir / IDENTITY_FILE;
  std::error_code ec;
  const fs::path identity = fs::exists(inside, ec) ? inside : p.home / IDENTITY_FILE;
  if (fs::exists(identity, ec)) copy_with_times(identity, dst / IDENTITY_FILE);
  const fs::path creds = p.claude_dir / cliadmin::CREDS_FILE;
  // The copy holds tokens, so its mode lets only the owner read and write it.
  if (fs::exists(creds, ec) && copy_with_times(creds, dst / cliadmin::CREDS_FILE, 0600u))
    return !token(dst).first.empty();
  Platform& platform = admin_.cli().platform();
  auto native = platform.keychain_read(NATIVE_SERVICE);
  if (!native || native->secret.empty()) return false;
  KeychainItem item{native->secret, native->account.empty() ? "Claude Code" : native->account};
  std::string error;
  // The item moves from the native service to the one derived from dst, which is where token(dst)
  // looks for it.
  if (!platform.keychain_write(keychain_service(dst.string()), item, error)) return false;
  return !token(dst).first.empty();
}

// "pinned" reports what this call did, so it is false when a main folder was already set. The
// mutex covers both check and copy: of two simultaneous calls, the second finds the key set and
// leaves the folder alone.
Json Profiles::autopin_main() {
  const Json no{{"pinned", false}, {"needs_login", false}};
  if (!enabled()) return no;
  std::lock_guard<std::mutex> hold(pin_mu_);
  Json set = settings_.get(KEY_MAIN_DIR);
  if (set.is_string() && !set.get<std::string>().empty()) return no;
  const fs::path dst = settings_.paths().accounts / MAIN_ID;
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (!is_dir(dst)) return no;
  const bool ok = copy_native_login(dst);
  // The folder is pinned even if no login could be copied; needs_login then tells the caller that
  // a sign-in is still due.
  Saved saved = settings_.update([&](Json& cfg) -> Json {
    cfg[KEY_MAIN_DIR] = dst.string();
    return Json();
  });
  if (!saved.ok()) return no;
  {
    std::lock_guard<std::mutex> h2(status_mu_);
    // A status cached before the copy could still say signed out, and list() queries this folder
    // right after pinning.
    status_.erase(dst.string());
  }
  ma_link_main_projects(settings_);
  return Json{{"pinned", true}, {"needs_login", !ok}};
}

}  // namespace mossdeck::accounts
