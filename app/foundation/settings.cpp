#include "foundation/settings.hpp"

#include "foundation/crypto.hpp"
#include "foundation/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace mossdeck {

const std::vector<std::string>& efforts() {
  static const std::vector<std::string> v{"low", "medium", "high", "xhigh", "max"};
  return v;
}

const std::vector<std::string>& base_models() {
  static const std::vector<std::string> v{"haiku", "sonnet", "opus", "fable"};
  return v;
}

const std::vector<std::string>& language_codes() {
  static const std::vector<std::string> v{"ko", "en", "ja", "zh", "es", "pt", "fr", "de", "hi", "vi"};
  return v;
}

namespace {

const std::map<std::string, std::string>& base_model_args() {
  static const std::map<std::string, std::string> m{{"fable", "claude-fable-5"}};
  return m;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string read_file(const fs::path& file, bool& ok) {
  std::ifstream in(file, std::ios::binary);
  ok = static_cast<bool>(in);
  if (!ok) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> text_set(const Json& v) {
  std::set<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.insert(e.get<std::string>());
  return out;
}

}  // namespace

Json load_config(const fs::path& file) {
  bool ok = false;
  std::string body = read_file(file, ok);
  if (!ok) return Json::object();
  auto parsed = text::parse(text::valid_utf8(body));
  if (!parsed || !parsed->is_object()) return Json::object();
  return *parsed;
}

bool write_file_atomic(const fs::path& file, const std::string& content, unsigned mode) {
  fs::path tmp = file;
  tmp += ".tmp." + std::to_string(::getpid()) + "." + crypto::random_hex(4);
  // Created with its final mode, so a credential is never readable by others, not even briefly.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const char* p = content.data();
  std::size_t left = content.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (ok) ok = ::fsync(fd) == 0;
  ::fchmod(fd, mode);
  ::close(fd);
  if (ok) ok = ::rename(tmp.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

Settings::Settings(const Paths& paths, const Environment& env) : paths_(paths) {
  env_fallback_workdir_ = env.claude_home.empty() ? paths.home : fs::path(env.claude_home);
  std::lock_guard<std::mutex> hold(mu_);
  cfg_ = load_config(paths.config);
  // A plain password from an old version never stays on disk past one start.
  std::string pw = text::str(cfg_, "access_password");
  if (!pw.empty() && !text::starts_with(pw, "pbkdf2$")) {
    cfg_["access_password"] = crypto::hash_pw(pw);
    save_locked();
  }
  bool ok = false;
  std::string chat = read_file(paths.chat_sessions, ok);
  if (ok) {
    auto parsed = text::parse(text::valid_utf8(chat));
    if (parsed) rt_.chat_session_ids = text_set(*parsed);
  }
  derive_locked();
}

void Settings::derive_locked() {
  std::string wd = text::str(cfg_, "workdir");
  rt_.workdir = wd.empty() ? env_fallback_workdir_ : fs::path(wd);
  rt_.agents_dir = rt_.workdir / ".claude" / "agents";
  rt_.selfdev = text::truthy(cfg_.value("selfdev", Json(false)));
  std::string pm = text::str(cfg_, "permmode");
  rt_.permmode = pm.empty() ? "std" : pm;

  const Json cache = cfg_.value("models_cache", Json::object());
  rt_.models.clear();
  if (cache.is_object() && cache.contains("families") && cache["families"].is_array())
    for (const auto& f : cache["families"])
      if (f.is_string() && !f.get<std::string>().empty()) rt_.models.push_back(f.get<std::string>());
  if (rt_.models.empty()) rt_.models = base_models();
  rt_.model_args.clear();
  if (cache.is_object() && cache.contains("arg") && cache["arg"].is_object())
    for (const auto& [k, v] : cache["arg"].items())
      if (v.is_string()) rt_.model_args[k] = v.get<std::string>();
  if (rt_.model_args.empty()) rt_.model_args = base_model_args();

  std::string model = text::str(cfg_, "model");
  rt_.default_model = contains(rt_.models, model) ? model : "sonnet";
  std::string effort = text::str(cfg_, "effort");
  rt_.default_effort = contains(efforts(), effort) ? effort : "high";
  rt_.timeout = text::to_int(cfg_.value("timeout", Json())).value_or(0);
  rt_.concurrency = text::to_int(cfg_.value("concurrency", Json())).value_or(0);
  rt_.pet_enabled = text::truthy(cfg_.value("pet", Json(false)));
  rt_.hidden_sessions = text_set(cfg_.value("hidden_sessions", Json::array()));
}

void Settings::save_locked() {
  // A failed write is not fatal: the in-memory settings keep the change.
  write_file_atomic(paths_.config, text::dump(cfg_, 2), 0600);
}

Runtime Settings::runtime() const {
  std::lock_guard<std::mutex> hold(mu_);
  return rt_;
}

Json Settings::get(const std::string& key) const {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = cfg_.find(key);
  return it == cfg_.end() ? Json() : *it;
}

Json Settings::snapshot() const {
  std::lock_guard<std::mutex> hold(mu_);
  return cfg_;
}

Json Settings::update(const std::function<Json(Json& cfg)>& fn) {
  std::lock_guard<std::mutex> hold(mu_);
  Json out = fn(cfg_);
  derive_locked();
  save_locked();
  return out;
}

void Settings::set_workdir(const fs::path& path) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard<std::mutex> hold(mu_);
    std::string p = path.string();
    cfg_["workdir"] = p;
    Json recent = Json::array({p});
    const Json old = cfg_.value("recent_workdirs", Json::array());
    if (old.is_array())
      for (const auto& e : old)
        if (e.is_string() && e.get<std::string>() != p && recent.size() < RECENT_WORKDIRS_MAX) recent.push_back(e);
    cfg_["recent_workdirs"] = recent;
    derive_locked();
    save_locked();
    hook = workdir_hook_;
  }
  // The hook writes files in the folder; never under the settings lock.
  if (hook) hook(path);
}

Json Settings::set_permmode(const std::string& mode) {
  std::string m = (mode == "edits" || mode == "std" || mode == "full") ? mode : "std";
  return update([&](Json& c) {
    c["permmode"] = m;
    return Json{{"ok", true}, {"permmode", m}};
  });
}

Json Settings::set_default_model(const std::string& model) {
  if (!contains(runtime().models, model)) return Json{{"error", "bad model"}};
  return update([&](Json& c) {
    c["model"] = model;
    return Json{{"ok", true}, {"model", model}};
  });
}

Json Settings::set_default_effort(const std::string& effort) {
  if (!contains(efforts(), effort)) return Json{{"error", "bad effort"}};
  return update([&](Json& c) {
    c["effort"] = effort;
    return Json{{"ok", true}, {"effort", effort}};
  });
}

Json Settings::set_timeout(const Json& value) {
  long long n = std::max(0LL, text::to_int(value).value_or(0));
  return update([&](Json& c) {
    c["timeout"] = n;
    return Json{{"ok", true}, {"timeout", n}};
  });
}

Json Settings::set_concurrency(const Json& value) {
  long long n = std::max(0LL, text::to_int(value).value_or(0));
  return update([&](Json& c) {
    c["concurrency"] = n;
    return Json{{"ok", true}, {"concurrency", n}};
  });
}

Json Settings::set_selfdev(bool on) {
  return update([&](Json& c) {
    c["selfdev"] = on;
    return Json{{"ok", true}, {"selfdev", on}};
  });
}

Json Settings::set_pet(bool on) {
  return update([&](Json& c) {
    c["pet"] = on;
    if (on) rt_.pet_dismissed = false;
    return Json{{"ok", true}, {"pet", on}};
  });
}

Json Settings::set_account_confirmed() {
  return update([](Json& c) {
    c["acct_confirmed"] = true;
    return Json{{"ok", true}};
  });
}

bool Settings::set_language(const std::string& lang) {
  if (!contains(language_codes(), lang)) return false;
  update([&](Json& c) {
    c["language"] = lang;
    return Json();
  });
  return true;
}

void Settings::set_models_cache(const Json& cache) {
  update([&](Json& c) {
    c["models_cache"] = cache;
    return Json();
  });
}

std::size_t Settings::hide_sessions(const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> hold(mu_);
  std::set<std::string> all = text_set(cfg_.value("hidden_sessions", Json::array()));
  std::size_t added = 0;
  for (const auto& id : ids)
    if (!id.empty() && all.insert(id).second) ++added;
  if (added == 0) return 0;
  cfg_["hidden_sessions"] = Json(std::vector<std::string>(all.begin(), all.end()));
  derive_locked();
  save_locked();
  return added;
}

void Settings::mark_chat_session(const std::string& sid) {
  if (sid.empty()) return;
  std::lock_guard<std::mutex> hold(mu_);
  if (!rt_.chat_session_ids.insert(sid).second) return;
  Json list(std::vector<std::string>(rt_.chat_session_ids.begin(), rt_.chat_session_ids.end()));
  write_file_atomic(paths_.chat_sessions, text::dump(list), 0644);
}

void Settings::set_pet_focus(bool v) {
  std::lock_guard<std::mutex> hold(mu_);
  rt_.pet_focus = v;
}

void Settings::set_pet_dismissed(bool v) {
  std::lock_guard<std::mutex> hold(mu_);
  rt_.pet_dismissed = v;
}

void Settings::on_workdir_changed(std::function<void(const fs::path&)> hook) {
  std::lock_guard<std::mutex> hold(mu_);
  workdir_hook_ = std::move(hook);
}

}  // namespace mossdeck
