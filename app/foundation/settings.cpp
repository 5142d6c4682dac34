/*
 * Holds the settings as a JSON document in memory, mirrored in the config file, along with typed
 * values derived from it for quick reading. The constructor reads the file, moves a broken one
 * aside, hashes a plain password and derives the typed values. A change is made on a copy, written
 * to disk by replacing the file, and only then taken into memory and derived again. The document,
 * the derived values and the workdir hook share one mutex; methods ending in `_locked` expect the
 * caller to hold it. Chat session ids live in a file of their own and bypass the commit path.
 */
#include "foundation/settings.hpp"

#include "foundation/crypto.hpp"
#include "foundation/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

namespace mossdeck {

const std::vector<std::string>& efforts() {
  static const std::vector<std::string> v{"low", "medium", "high", "xhigh", "max"};
  return v;
}

// Stands in for the model list when the cached one gives no usable name.
const std::vector<std::string>& base_models() {
  static const std::vector<std::string> v{"haiku", "sonnet", "opus", "fable"};
  return v;
}

const std::vector<std::string>& language_codes() {
  static const std::vector<std::string> v{"ko", "en", "ja", "zh", "es", "pt", "fr", "de", "hi", "vi"};
  return v;
}

namespace {

// Used only when the cache yields no text argument at all; one cached entry replaces this table
// whole rather than merging with it.
const std::map<std::string, std::string>& base_model_args() {
  static const std::map<std::string, std::string> m{{"fable", "claude-fable-5"}};
  return m;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// `ok` tells a file that could not be opened from an empty one, since both return an empty text.
std::string read_file(const fs::path& file, bool& ok) {
  std::ifstream in(file, std::ios::binary);
  ok = static_cast<bool>(in);
  if (!ok) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Forgiving on purpose of its result: anything but an array gives an empty set, and elements that
// are not texts are dropped. Being a set, it also removes duplicates and sorts, so lists written
// back from it are in sorted order.
std::set<std::string> text_set(const Json& v) {
  std::set<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.insert(e.get<std::string>());
  return out;
}

//! A whole file, or the system's reason it could not be read.
std::optional<std::string> read_all(const fs::path& file, int& err) {
  // Opening a directory this way succeeds; it is the read below that then fails, with EISDIR, so
  // both calls must report their error.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  std::string body;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before the close, which may overwrite errno.
      err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return body;
}

// A message without one of the placeholders simply passes through that step; `aside` is needed
// only by the text that names the new file.
std::string fill(std::string msg, const fs::path& file, const std::string& reason, const std::string& aside = "") {
  msg = text::replace_all(std::move(msg), "{file}", file.string());
  msg = text::replace_all(std::move(msg), "{reason}", reason);
  return text::replace_all(std::move(msg), "{aside}", aside);
}

// Local time to the second, such as 20310405-060708. Two calls within one second give the same
// text, which is why `set_aside` adds a counter.
std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

//! Rename `from` to `to` unless `to` exists.
bool rename_new(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL and ENOSYS mean the no-replace flag or the call is not supported; any other error is a
  // real failure and stays in errno for `set_aside` to judge.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: start-up is the only writer here.
  std::error_code ec;
  // `symlink_status` does not follow links, so a dangling link at `to` counts as existing and is
  // not replaced. EEXIST is set by hand so that the caller sees the same result as from the system
  // call and tries the next name.
  if (fs::exists(fs::symlink_status(to, ec))) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

constexpr int SET_ASIDE_TRIES = 100;

//! Move a settings file out of the way under a new `.broken-<time>` name, private.
std::optional<fs::path> set_aside(const fs::path& file, std::string& error) {
  const std::string base = file.string() + BROKEN_SUFFIX + local_stamp();
  // The first try uses the bare time stamp, the next ones end in -2, -3 and so on up to -100. Only
  // a name already taken leads to another try; other errors would repeat and end the loop.
  for (int i = 1; i <= SET_ASIDE_TRIES; ++i) {
    fs::path to = i == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(i));
    if (rename_new(file, to)) {
      struct stat st {};
      // The path may turn out to be a directory, which needs the execute bit to stay usable by its
      // owner.
      bool dir = ::lstat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      ::chmod(to.c_str(), dir ? 0700 : 0600);  // it holds the password hash and login tokens
      return to;
    }
    if (errno != EEXIST && errno != ENOTEMPTY) break;
  }
  error = std::strerror(errno);
  return std::nullopt;
}

}  // namespace

// Separates three cases the caller treats differently. A missing file returns the result as
// constructed, a blank one counts as loaded with nothing in it, and one that cannot be read,
// parsed or is not an object is broken with a reason. Only broken leads to the file being moved
// aside.
ConfigFile read_config(const fs::path& file) {
  ConfigFile out;
  int err = 0;
  auto body = read_all(file, err);
  if (!body) {
    if (err == ENOENT) return out;
    out.state = ConfigFile::State::broken;
    out.problem = std::strerror(err);
    return out;
  }
  out.state = ConfigFile::State::loaded;
  if (text::is_blank(*body)) return out;  // nothing in it to keep
  auto parsed = text::parse(text::valid_utf8(*body));
  if (!parsed || !parsed->is_object()) {
    out.state = ConfigFile::State::broken;
    out.problem = parsed ? PROBLEM_NOT_OBJECT : PROBLEM_NOT_JSON;
    return out;
  }
  out.cfg = std::move(*parsed);
  return out;
}

Json load_config(const fs::path& file) { return read_config(file).cfg; }

// Readers see either the old file or the complete new one, because the content goes to a temporary
// file that is renamed over the target. The temporary name sits in the same folder, as a rename
// cannot cross file systems, and carries pid and random digits so that writers do not meet. On
// failure the target keeps its content, the temporary file is removed and the first error is
// reported.
bool write_file_atomic(const fs::path& file, const std::string& content, unsigned mode, std::string* error) {
  fs::path tmp = file;
  tmp += ".tmp." + std::to_string(::getpid()) + "." + crypto::random_hex(4);
  auto fail = [&](int err) {
    if (error) *error = std::strerror(err);
    return false;
  };
  // Created with its final mode, so a credential is never readable by others, not even briefly.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno);
  const char* p = content.data();
  std::size_t left = content.size();
  int err = 0;
  while (left > 0 && err == 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    // A write may take fewer bytes than asked: with 10 left and 4 taken, the next round starts 4
    // further on with 6 left.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Flushed before the rename, otherwise a crash could leave the final name on a file whose data
  // never reached the disk. The mode is then set again because the umask may have removed bits at
  // creation.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::fchmod(fd, mode);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
  if (err == 0) return true;
  ::unlink(tmp.c_str());
  return fail(err);
}

Settings::Settings(const Paths& paths, const Environment& env) : paths_(paths) {
  env_fallback_workdir_ = env.claude_home.empty() ? paths.home : fs::path(env.claude_home);
  std::lock_guard<std::mutex> hold(mu_);
  ConfigFile found = read_config(paths.config);
  // Must come before anything is saved, since a save would replace the broken file and lose what
  // the user could still recover from it.
  if (found.state == ConfigFile::State::broken) set_aside_locked(found.problem);
  cfg_ = std::move(found.cfg);
  // A plain password from an old version never stays on disk past one start. Memory takes
  // the hash either way, so that logins check against it as they always do.
  std::string pw = text::str(cfg_, "access_password");
  // The prefix marks a value that is already hashed; hashing it again would make the real password
  // fail.
  if (!pw.empty() && !text::starts_with(pw, "pbkdf2$")) {
    cfg_["access_password"] = crypto::hash_pw(pw);
    std::string why;
    if (refuse_writes_.empty() && !write_file_atomic(paths_.config, text::dump(cfg_, 2), 0600, &why))
      warning_ += (warning_.empty() ? "" : "\n") + fill(MSG_PLAIN_PASSWORD_KEPT, paths_.config, why);
  }
  bool ok = false;
  // A missing or unparsable chat file leaves the set empty and raises no warning.
  std::string chat = read_file(paths.chat_sessions, ok);
  if (ok) {
    auto parsed = text::parse(text::valid_utf8(chat));
    if (parsed) rt_.chat_session_ids = text_set(*parsed);
  }
  derive_locked();
}

// When the move fails the broken file is still in place, so `refuse_writes_` is set and
// `save_locked` turns down later saves instead of overwriting it. The program runs on with the
// settings in memory.
void Settings::set_aside_locked(const std::string& problem) {
  std::string why;
  if (auto aside = set_aside(paths_.config, why)) {
    warning_ = fill(MSG_SETTINGS_SET_ASIDE, paths_.config, problem, aside->string());
    return;
  }
  refuse_writes_ = fill(MSG_SETTINGS_NOT_SET_ASIDE, paths_.config, problem, why);
  warning_ = refuse_writes_;
}

// Rebuilds the derived values field by field. `rt_` must not be reset as a whole:
// `chat_session_ids` is part of it but comes from its own file and would be lost.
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
  // Checked against the list built just above, so the models must be derived first. The stored
  // choice is left alone: if a new cache lacks it the default becomes sonnet, and it returns once
  // a later cache lists it again.
  rt_.default_model = contains(rt_.models, model) ? model : "sonnet";
  std::string effort = text::str(cfg_, "effort");
  rt_.default_effort = contains(efforts(), effort) ? effort : "high";
  rt_.timeout = text::to_int(cfg_.value("timeout", Json())).value_or(0);
  rt_.concurrency = text::to_int(cfg_.value("concurrency", Json())).value_or(0);
  rt_.pet_enabled = text::truthy(cfg_.value("pet", Json(false)));
  rt_.hidden_sessions = text_set(cfg_.value("hidden_sessions", Json::array()));
}

bool Settings::save_locked(const Json& next, std::string& error) const {
  if (!refuse_writes_.empty()) {
    error = refuse_writes_;
    return false;
  }
  std::string why;
  if (write_file_atomic(paths_.config, text::dump(next, 2), 0600, &why)) return true;
  error = fill(MSG_SETTINGS_NOT_SAVED, paths_.config, why);
  return false;
}

// Disk first, memory second: when the save fails, `cfg_` and `rt_` still match what was last
// committed and the caller gets the reason instead of `answer`.
Saved Settings::commit_locked(Json next, Json answer) {
  std::string error;
  if (!save_locked(next, error)) return Saved{std::move(error), Json()};
  cfg_ = std::move(next);
  derive_locked();
  return Saved{"", std::move(answer)};
}

Runtime Settings::runtime() const {
  std::lock_guard<std::mutex> hold(mu_);
  return rt_;
}

// A missing key and a stored null look the same to the caller.
Json Settings::get(const std::string& key) const {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = cfg_.find(key);
  return it == cfg_.end() ? Json() : *it;
}

Json Settings::snapshot() const {
  std::lock_guard<std::mutex> hold(mu_);
  return cfg_;
}

// `fn` edits a copy, so a failed save leaves no half-made change behind. It runs with the mutex
// held and must not call a public method that locks it, as the mutex is not recursive.
Saved Settings::update(const std::function<Json(Json& cfg)>& fn) {
  std::lock_guard<std::mutex> hold(mu_);
  Json next = cfg_;
  Json answer = fn(next);
  return commit_locked(std::move(next), std::move(answer));
}

Saved Settings::set_workdir(const fs::path& path) {
  std::function<void(const fs::path&)> hook;
  Saved out;
  {
    std::lock_guard<std::mutex> hold(mu_);
    std::string p = path.string();
    Json next = cfg_;
    next["workdir"] = p;
    // The new folder goes first and its older entry is skipped: choosing b with a, b, c stored
    // gives b, a, c. The size check cuts off the oldest entries at the limit.
    Json recent = Json::array({p});
    const Json old = next.value("recent_workdirs", Json::array());
    if (old.is_array())
      for (const auto& e : old)
        if (e.is_string() && e.get<std::string>() != p && recent.size() < RECENT_WORKDIRS_MAX) recent.push_back(e);
    next["recent_workdirs"] = recent;
    out = commit_locked(std::move(next), Json{{"ok", true}});
    if (!out.ok()) return out;
    // Copied while locked, so the call below does not race with `on_workdir_changed` replacing it.
    // A failed save has already returned, so the hook runs only for a folder that was stored.
    hook = workdir_hook_;
  }
  // The hook writes files in the folder; never under the settings lock.
  if (hook) hook(path);
  return out;
}

Saved Settings::set_permmode(const std::string& mode) {
  // An unknown mode is not refused but becomes std; the answer carries the mode actually stored.
  std::string m = (mode == "edits" || mode == "std" || mode == "full") ? mode : "std";
  return update([&](Json& c) {
    c["permmode"] = m;
    return Json{{"ok", true}, {"permmode", m}};
  });
}

Saved Settings::set_default_model(const std::string& model) {
  // `runtime()` locks and unlocks before `update` locks again, so this check cannot move into the
  // lambda. A refused value comes back in the answer with an empty error text, which is kept for
  // failed saves.
  if (!contains(runtime().models, model)) return Saved{"", Json{{"error", "bad model"}}};
  return update([&](Json& c) {
    c["model"] = model;
    return Json{{"ok", true}, {"model", model}};
  });
}

Saved Settings::set_default_effort(const std::string& effort) {
  if (!contains(efforts(), effort)) return Saved{"", Json{{"error", "bad effort"}}};
  return update([&](Json& c) {
    c["effort"] = effort;
    return Json{{"ok", true}, {"effort", effort}};
  });
}

Saved Settings::set_timeout(const Json& value) {
  // Negative numbers and values `to_int` cannot convert both become 0, so -5 is stored as 0.
  long long n = std::max(0LL, text::to_int(value).value_or(0));
  return update([&](Json& c) {
    c["timeout"] = n;
    return Json{{"ok", true}, {"timeout", n}};
  });
}

Saved Settings::set_concurrency(const Json& value) {
  long long n = std::max(0LL, text::to_int(value).value_or(0));
  return update([&](Json& c) {
    c["concurrency"] = n;
    return Json{{"ok", true}, {"concurrency", n}};
  });
}

Saved Settings::set_selfdev(bool on) {
  return update([&](Json& c) {
    c["selfdev"] = on;
    return Json{{"ok", true}, {"selfdev", on}};
  });
}

Saved Settings::set_pet(bool on) {
  std::lock_guard<std::mutex> hold(mu_);
  Json next = cfg_;
  next["pet"] = on;
  return commit_locked(std::move(next), Json{{"ok", true}, {"pet", on}});
}

Saved Settings::set_account_confirmed() {
  return update([](Json& c) {
    c["acct_confirmed"] = true;
    return Json{{"ok", true}};
  });
}

Saved Settings::set_language(const std::string& lang) {
  // This refusal carries `ok` false beside the error, unlike those for model and effort. The
  // setting is stored as `language` but answered as `lang`.
  if (!contains(language_codes(), lang)) return Saved{"", Json{{"ok", false}, {"error", "bad lang"}}};
  return update([&](Json& c) {
    c["language"] = lang;
    return Json{{"ok", true}, {"lang", lang}};
  });
}

// Stored unchecked; `derive_locked` picks out the usable entries during the commit, so the model
// list and possibly the default model change with this call.
Saved Settings::set_models_cache(const Json& cache) {
  return update([&](Json& c) {
    c["models_cache"] = cache;
    return Json{{"ok", true}};
  });
}

// Answers how many ids were newly hidden. With a hidden already, the ids a, b, b and an empty one
// give 1, and a, b is stored. When nothing is new the file is not written.
Saved Settings::hide_sessions(const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> hold(mu_);
  std::set<std::string> all = text_set(cfg_.value("hidden_sessions", Json::array()));
  std::size_t added = 0;
  for (const auto& id : ids)
    if (!id.empty() && all.insert(id).second) ++added;
  if (added == 0) return Saved{"", Json(0)};
  Json next = cfg_;
  next["hidden_sessions"] = Json(std::vector<std::string>(all.begin(), all.end()));
  return commit_locked(std::move(next), Json(added));
}

Saved Settings::unhide_sessions(const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> hold(mu_);
  std::set<std::string> all = text_set(cfg_.value("hidden_sessions", Json::array()));
  std::size_t removed = 0;
  // `erase` returns 1 for an id that was there and 0 otherwise, so a repeated or unknown id does
  // not raise the count.
  for (const auto& id : ids) removed += all.erase(id);
  if (removed == 0) return Saved{"", Json(0)};
  Json next = cfg_;
  next["hidden_sessions"] = Json(std::vector<std::string>(all.begin(), all.end()));
  return commit_locked(std::move(next), Json(removed));
}

// Writes the whole list to the chat file and not through `commit_locked`, so it does not depend on
// `refuse_writes_`. The write happens under the mutex; otherwise a slower thread could put an
// older, shorter list over a newer one. A known id returns early without touching the disk.
void Settings::mark_chat_session(const std::string& sid) {
  if (sid.empty()) return;
  std::lock_guard<std::mutex> hold(mu_);
  if (!rt_.chat_session_ids.insert(sid).second) return;
  Json list(std::vector<std::string>(rt_.chat_session_ids.begin(), rt_.chat_session_ids.end()));
  write_file_atomic(paths_.chat_sessions, text::dump(list), 0600);
}

void Settings::on_workdir_changed(std::function<void(const fs::path&)> hook) {
  std::lock_guard<std::mutex> hold(mu_);
  workdir_hook_ = std::move(hook);
}

}  // namespace mossdeck
