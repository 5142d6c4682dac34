#include "accounts/profiles.hpp"

#include "accounts/rules.hpp"
#include "cliadmin/admin.hpp"
#include "foundation/cli.hpp"
#include "foundation/clock.hpp"
#include "foundation/filemode.hpp"
#include "foundation/parallel.hpp"
#include "foundation/platform.hpp"
#include "foundation/process.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"

#include <sys/stat.h>
#include <fcntl.h>

#include <ctime>

namespace mossdeck::accounts {

namespace {

constexpr const char* KEY_ACCOUNTS = "ma_accounts";
constexpr const char* KEY_ACTIVE = "ma_active";
constexpr const char* KEY_MAIN_ALIAS = "ma_main_alias";
constexpr const char* KEY_MAIN_DIR = "ma_main_dir";
constexpr const char* PROJECTS = "projects";
constexpr const char* META_FILE = "meta.json";
constexpr const char* TRANSCRIPT_EXT = ".jsonl";
//! Where entries of an earlier installation's transcript folder that the native folder
//! already has are kept (the pinned folder's `projects` then becomes the link).
constexpr const char* EARLIER_PROJECTS = "projects.earlier-";
constexpr double MS = 1000.0;

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

Json accounts_of(const Json& cfg) {
  auto it = cfg.find(KEY_ACCOUNTS);
  if (it == cfg.end() || !it->is_array()) return Json::array();
  Json out = Json::array();
  for (const auto& a : *it)
    if (a.is_object() && !text::str(a, "id").empty()) out.push_back(a);
  return out;
}

std::optional<Json> find_in(const Json& cfg, const std::string& id) {
  if (id.empty()) return std::nullopt;
  for (const auto& a : accounts_of(cfg))
    if (text::str(a, "id") == id) return a;
  return std::nullopt;
}

//! A profile's folder when the profile exists and its folder does.
fs::path profile_dir(const Settings& s, const std::string& id) {
  auto p = ma_find(s, id);
  if (!p) return {};
  fs::path d = text::str(*p, "dir");
  return is_dir(d) ? d : fs::path();
}

Json read_json_file(const fs::path& f) {
  auto body = read_whole_file(f);
  if (!body) return Json::object();
  auto j = text::parse(*body);
  return j && j->is_object() ? *j : Json::object();
}

//! Copy a file byte for byte with its times, and its mode unless one is given.
bool copy_with_times(const fs::path& src, const fs::path& dst, std::optional<unsigned> mode = std::nullopt) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto body = read_whole_file(src);
  if (!body) return false;
  if (!write_file_atomic(dst, *body, mode.value_or(st.st_mode & 07777))) return false;
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, dst.c_str(), times, 0);
  return true;
}

//! A value for a double-quoted shell word.
std::string shell_quoted_inner(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

bool has_transcript(const fs::path& projects, const std::string& name) {
  std::error_code ec;
  if (!is_dir(projects)) return false;
  for (fs::recursive_directory_iterator it(projects, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->path().filename() == name && it->is_regular_file(e2)) return true;
  }
  return false;
}

Json error_of(const std::string& e) { return Json{{"error", e}}; }

}  // namespace

bool ma_enabled(const Settings& settings) {
  Json meta = read_json_file(settings.paths().custom / FEATURE_ID / META_FILE);
  auto it = meta.find("enabled");
  return it != meta.end() && it->is_boolean() && it->get<bool>();
}

std::optional<Json> ma_find(const Settings& settings, const std::string& id) {
  return find_in(settings.snapshot(), id);
}

fs::path ma_main_dir(const Settings& settings) {
  Json v = settings.get(KEY_MAIN_DIR);
  fs::path d = v.is_string() ? fs::path(v.get<std::string>()) : fs::path();
  return is_dir(d) ? d : fs::path();
}

fs::path ma_main_projects_dir(const Settings& settings) {
  fs::path d = ma_main_dir(settings);
  return d.empty() ? settings.paths().projects : d / PROJECTS;
}

EnvAdditions ma_env(const Settings& settings, const std::string& account) {
  if (!ma_enabled(settings)) return {};
  std::string id = account;
  if (id.empty()) {
    Json a = settings.get(KEY_ACTIVE);
    id = a.is_string() ? a.get<std::string>() : "";
  }
  if (id.empty() || id == MAIN_ID) {
    fs::path d = ma_main_dir(settings);
    if (d.empty()) return {};
    return {{CONFIG_DIR_VAR, d.string()}};
  }
  // A removed profile runs under the native login, not the pinned one.
  fs::path d = profile_dir(settings, id);
  if (d.empty()) return {};
  return {{CONFIG_DIR_VAR, d.string()}};
}

std::optional<EnvAdditions> ma_cli_env(const Settings& settings, const std::string& account) {
  if (account == MAIN_ID) {
    fs::path d = ma_main_dir(settings);
    if (d.empty()) return EnvAdditions{};
    return EnvAdditions{{CONFIG_DIR_VAR, d.string()}};
  }
  fs::path d = profile_dir(settings, account);
  if (d.empty()) return std::nullopt;
  return EnvAdditions{{CONFIG_DIR_VAR, d.string()}};
}

std::vector<fs::path> ma_projects_dirs(const Settings& settings) {
  if (!ma_enabled(settings)) return {};
  std::vector<fs::path> out;
  for (const auto& a : accounts_of(settings.snapshot())) {
    fs::path d = text::str(a, "dir");
    if (!d.empty()) out.push_back(d / PROJECTS);
  }
  return out;
}

void ma_link_main_projects(const Settings& settings) {
  fs::path main = ma_main_dir(settings);
  if (main.empty()) return;
  const fs::path link = main / PROJECTS;
  const fs::path native = settings.paths().projects;
  std::error_code ec;
  if (fs::is_symlink(link, ec)) return;
  if (fs::is_directory(link, ec)) {
    // Transcripts an earlier installation wrote here move to the native folder; what the
    // native folder already has is kept aside, since it may be the newer copy.
    bool left = false;
    for (fs::directory_iterator p(link, ec), end; p != end; p.increment(ec)) {
      if (ec) return;
      std::error_code e2;
      if (!p->is_directory(e2)) {
        left = true;
        continue;
      }
      const fs::path dest = native / p->path().filename();
      create_user_dirs(dest, e2);
      for (fs::directory_iterator e(p->path(), e2), end2; !e2 && e != end2; e.increment(e2)) {
        std::error_code e3;
        const fs::path to = dest / e->path().filename();
        if (fs::exists(fs::symlink_status(to, e3))) {
          left = true;
          continue;
        }
        fs::rename(e->path(), to, e3);
        if (e3) left = true;
      }
    }
    if (ec) return;
    std::error_code e4;
    if (left) {
      fs::rename(link, main / (EARLIER_PROJECTS + std::to_string(static_cast<long long>(std::time(nullptr)))), e4);
    } else {
      fs::remove_all(link, e4);
    }
  }
  if (fs::exists(fs::symlink_status(link, ec))) return;
  std::error_code e5;
  create_user_dirs(native, e5);
  fs::create_directory_symlink(native, link, e5);  // refused links leave the transcripts apart
}

std::string ma_account_of_session(const Settings& settings, const std::string& sid) {
  if (sid.empty() || !ma_enabled(settings)) return "";
  if (!safe_component(sid)) return MAIN_ID;
  const std::string name = sid + TRANSCRIPT_EXT;
  for (const auto& a : accounts_of(settings.snapshot())) {
    fs::path d = text::str(a, "dir");
    if (!d.empty() && has_transcript(d / PROJECTS, name)) return text::str(a, "id");
  }
  return MAIN_ID;
}

fs::path ma_migrate_session(const Settings& settings, const std::string& sid, const std::string& target,
                            const FindTranscripts& find) {
  if (sid.empty() || !ma_enabled(settings) || !safe_component(sid)) return {};
  fs::path projects;
  if (target == MAIN_ID) {
    projects = ma_main_projects_dir(settings);
  } else {
    fs::path d = profile_dir(settings, target);
    if (d.empty()) return {};
    projects = d / PROJECTS;
  }
  auto found = find ? find(sid) : std::vector<fs::path>{};
  if (found.empty()) return {};
  const fs::path src = found.front();
  const fs::path dest = projects / src.parent_path().filename() / (sid + TRANSCRIPT_EXT);
  std::error_code ec;
  if (fs::exists(dest, ec)) return dest;  // the source itself, or a copy made before
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return {};
  if (!copy_with_times(src, dest)) return {};
  return dest;
}

std::string clean_alias(const Json& alias) {
  if (!alias.is_string()) return "";
  return text::head(text::trim(text::valid_utf8(alias.get<std::string>())), ALIAS_MAX);
}

std::string next_profile_id(const Json& accounts) {
  for (long long n = 1;; ++n) {
    const std::string id = "a" + std::to_string(n);
    bool used = false;
    for (const auto& a : accounts)
      if (a.is_object() && text::str(a, "id") == id) used = true;
    if (!used) return id;
  }
}

// ---- Profiles

Profiles::Profiles(Settings& settings, cliadmin::CliAdmin& admin, const Clock& clock, ProfileTimes times)
    : settings_(settings), admin_(admin), clock_(clock), times_(times) {}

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
  if (folder.empty()) o.env_unset = {CONFIG_DIR_VAR};
  else o.env_set.emplace_back(CONFIG_DIR_VAR, folder);
  CaptureResult r = run_capture(o, times_.status_timeout);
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
  status_[folder] = {now, answer};
  return answer;
}

std::pair<std::string, long long> Profiles::token(const fs::path& folder) const {
  if (folder.empty()) return {"", 0};
  if (auto creds = cliadmin::read_credentials(folder / cliadmin::CREDS_FILE)) {
    auto t = cliadmin::token_of(cliadmin::oauth_record(*creds, false));
    if (!t.empty()) return {t.access, t.expires_ms};
  }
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

void Profiles::login_ended(const std::string& folder) {
  {
    std::lock_guard<std::mutex> hold(status_mu_);
    status_.erase(folder);
  }
  std::lock_guard<std::mutex> hold(admin_.limits().limits_lock());
  limits_.clear();
}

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
    logged_in = !email.empty() || !token(folder).first.empty();
  }
  return Json{{"logged_in", logged_in}, {"email", email}, {"org", org}, {"plan", text::str(st, "plan")}};
}

Json Profiles::list() {
  autopin_main();
  ma_link_main_projects(settings_);
  const Json cfg = settings_.snapshot();
  const Json accts = accounts_of(cfg);
  const fs::path main = ma_main_dir(settings_);
  std::vector<std::string> folders;
  for (const auto& a : accts) folders.push_back(text::str(a, "dir"));
  if (!main.empty()) folders.push_back(main.string());
  // One status query per folder at once: each may take the CLI a second or more.
  std::vector<Json> st(folders.size());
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
  Saved saved = settings_.update([&](Json& cfg) -> Json {
    Json accts = accounts_of(cfg);
    const std::string id = next_profile_id(accts);
    const fs::path dir = root / id;
    std::error_code ec;
    fs::create_directories(dir, ec);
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
    return hit ? Json{{"ok", true}} : error_of(ERR_NOT_FOUND);
  });
  if (!saved.ok()) return error_of(saved.error);
  return saved.answer;
}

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

Json Profiles::limits(const std::string& id) {
  if (id == MAIN_ID || !ma_find(settings_, id)) return error_of(ERR_NOT_FOUND);
  const double now = clock_.now();
  {
    std::lock_guard<std::mutex> hold(admin_.limits().limits_lock());
    auto it = limits_.find(id);
    if (it != limits_.end() && now - it->second.first < times_.limits_ttl) return it->second.second;
  }
  const fs::path dir = text::str(*ma_find(settings_, id), "dir");
  // The CLI renews a profile's token itself while it checks its status; a rotated refresh
  // token that the CLI does not know would log the account out, so none is spent here.
  auto tok = token(dir);
  if (tok.first.empty()) {
    auth_nudge(dir);
    tok = token(dir);
    if (tok.first.empty()) return error_of(ERR_NO_CREDENTIALS);
  }
  if (tok.second > 0 && tok.second / MS < now + cliadmin::EXPIRY_MARGIN) {
    auth_nudge(dir);
    auto again = token(dir);
    if (!again.first.empty()) tok = again;
  }
  const std::string url = admin_.oauth().hosts().api + cliadmin::USAGE_PATH;
  cliadmin::VendorAnswer a = cliadmin::vendor_get(url, tok.first, false);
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

bool Profiles::copy_native_login(const fs::path& dst) {
  const Paths& p = settings_.paths();
  // Without CLAUDE_CONFIG_DIR the CLI keeps its identity file beside `~/.claude`, in the
  // home folder; inside `~/.claude` only when it was told to.
  const fs::path inside = p.claude_dir / IDENTITY_FILE;
  std::error_code ec;
  const fs::path identity = fs::exists(inside, ec) ? inside : p.home / IDENTITY_FILE;
  if (fs::exists(identity, ec)) copy_with_times(identity, dst / IDENTITY_FILE);
  const fs::path creds = p.claude_dir / cliadmin::CREDS_FILE;
  if (fs::exists(creds, ec) && copy_with_times(creds, dst / cliadmin::CREDS_FILE, 0600u))
    return !token(dst).first.empty();
  Platform& platform = admin_.cli().platform();
  auto native = platform.keychain_read(NATIVE_SERVICE);
  if (!native || native->secret.empty()) return false;
  KeychainItem item{native->secret, native->account.empty() ? "Claude Code" : native->account};
  std::string error;
  if (!platform.keychain_write(keychain_service(dst.string()), item, error)) return false;
  return !token(dst).first.empty();
}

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
  Saved saved = settings_.update([&](Json& cfg) -> Json {
    cfg[KEY_MAIN_DIR] = dst.string();
    return Json();
  });
  if (!saved.ok()) return no;
  {
    std::lock_guard<std::mutex> h2(status_mu_);
    status_.erase(dst.string());
  }
  ma_link_main_projects(settings_);
  return Json{{"pinned", true}, {"needs_login", !ok}};
}

}  // namespace mossdeck::accounts
