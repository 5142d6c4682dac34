/*
 * Manages feature folders on disk, each with a descriptor and optional page and plug-in scripts.
 * Ids pass through feature_dir, and files read from a feature through file_in, so links that lead
 * out of the features folder are refused. The descriptor is read afresh for each question, while
 * loaded plug-ins are cached in slots_ under mu_. dispatch goes from folder to descriptor to
 * plugin(), where concurrent callers share one load, and then calls the plug-in without the lock.
 * toggle and remove change the disk first and then drop the slot.
 */
#include "custom/features.hpp"
#include "foundation/filemode.hpp"

#include "custom/texts.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "transcripts/names.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <vector>

namespace mossdeck::custom {

namespace {

constexpr const char* META_FILE = "meta.json";
constexpr const char* SCRIPT_FILE = "feature.js";
constexpr const char* BACKEND_FILE = "backend.py";
//! What a transcript names a feature folder by: this, a separator, then the id.
constexpr std::string_view FOLDER_MARK = "custom_features";

// Compares whole path components, so `/x/ab` is not inside `/x/a`, and the root itself does not
// count. Both paths must already be canonical, or `..` would pass as an ordinary part.
bool strictly_inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *r != *q) return false;
  return q != p.end();
}

//! A file of a feature, resolved, when it is a regular file inside the features folder.
std::optional<fs::path> file_in(const fs::path& root, const fs::path& dir, const char* name) {
  std::error_code ec;
  // Resolving comes before the test, so a link is judged by where it leads; a missing file fails
  // here through `ec`.
  fs::path real = fs::canonical(dir / name, ec);
  if (ec || !strictly_inside(root, real) || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

std::optional<Json> read_meta(const fs::path& root, const fs::path& dir) {
  auto file = file_in(root, dir, META_FILE);
  if (!file) return std::nullopt;
  auto body = read_whole_file(*file);
  if (!body) return std::nullopt;
  auto v = text::parse(*body);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

bool write_meta(const fs::path& dir, const Json& meta, std::string* error) {
  return write_file_atomic(dir / META_FILE, text::dump(meta, 2), 0600, error);
}

//! A text member, or `fallback` when absent, empty or not a text.
std::string text_member(const Json& m, const char* key, const std::string& fallback) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return fallback;
  return it->get<std::string>();
}

//! An id inside a single-quoted JavaScript string.
std::string js_quoted(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

//! Every id that follows "custom_features/" or "custom_features\" in the text.
std::set<std::string> named_features(std::string_view text) {
  std::set<std::string> ids;
  for (std::size_t at = text.find(FOLDER_MARK); at != std::string_view::npos; at = text.find(FOLDER_MARK, at + 1)) {
    std::size_t i = at + FOLDER_MARK.size();
    if (i >= text.size() || (text[i] != '/' && text[i] != '\\')) continue;
    std::size_t b = ++i;
    while (i < text.size() && id_char(text[i])) ++i;
    // A mark with no id character after its separator adds nothing;
    // `custom_features/clock/feature.js` adds `clock`, and the set keeps repeats once.
    if (i > b) ids.emplace(text.substr(b, i - b));
  }
  return ids;
}

double mtime_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

Json not_found() { return Json{{"error", MSG_NOT_FOUND}}; }

}  // namespace

bool enabled(const Json& meta) {
  auto it = meta.find("enabled");
  // A descriptor without the member counts as switched on, and so does the empty object list()
  // uses for a missing one.
  return it == meta.end() || text::truthy(*it);
}

//! One load in progress, and its outcome for the calls that wait for it.
struct Features::Attempt {
  // Both fields are guarded by the `mu_` of the Features object; `done` also tells a failed load,
  // with its null plugin, from one still running.
  bool done = false;
  std::shared_ptr<Plugin> plugin;
};

Features::Features(const Paths& paths, LinkHooks hooks) : folder_(paths.custom), hooks_(std::move(hooks)) {}

Features::~Features() = default;

std::optional<fs::path> Features::feature_dir(const std::string& id) const {
  // Must run before the join: an absolute id would replace the root, and one with separators could
  // name a deeper folder.
  if (!transcripts::safe_component(id)) return std::nullopt;
  std::error_code ec;
  fs::path root = fs::canonical(folder_, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(root / id, ec);
  if (ec || !strictly_inside(root, real) || !fs::is_directory(real, ec)) return std::nullopt;
  return real;
}

std::optional<Json> Features::meta(const std::string& id) const {
  auto dir = feature_dir(id);
  if (!dir) return std::nullopt;
  std::error_code ec;
  return read_meta(fs::canonical(folder_, ec), *dir);
}

Json Features::list() const {
  Json out = Json::array();
  std::error_code ec;
  std::vector<std::string> ids;
  for (const auto& e : fs::directory_iterator(folder_, ec)) ids.push_back(e.path().filename().string());
  std::sort(ids.begin(), ids.end());
  fs::path root = fs::canonical(folder_, ec);
  for (const auto& id : ids) {
    auto dir = feature_dir(id);
    if (!dir) continue;
    Json m = read_meta(root, *dir).value_or(Json::object());
    Json sessions = m.contains("sessions") && m["sessions"].is_array() ? m["sessions"] : Json::array();
    out.push_back({{"id", id},
                   {"name", text_member(m, "name", id)},
                   {"desc", text_member(m, "desc", "")},
                   {"enabled", enabled(m)},
                   {"frontend", file_in(root, *dir, SCRIPT_FILE).has_value()},
                   {"backend", file_in(root, *dir, BACKEND_FILE).has_value()},
                   {"sessions", std::move(sessions)}});
  }
  return out;
}

Json Features::link_session(const std::string& session_id) {
  Json answer = {{"linked", Json::array()}};
  if (session_id.empty() || !hooks_.find_transcript) return answer;
  auto file = hooks_.find_transcript(session_id);
  if (!file) return answer;
  auto body = read_whole_file(*file);
  if (!body) return answer;
  std::vector<std::pair<std::string, fs::path>> found;
  for (const auto& id : named_features(*body))
    if (auto dir = feature_dir(id)) found.emplace_back(id, *dir);
  if (found.empty()) return answer;
  std::string preview = hooks_.first_user_text ? hooks_.first_user_text(*file) : "";
  if (preview.empty()) preview = session_id;
  Json entry = {{"id", session_id},
                {"preview", text::head(preview, PREVIEW_CHARS)},
                {"ts", mtime_of(*file)},
                {"project", file->parent_path().filename().string()}};
  std::error_code ec;
  fs::path root = fs::canonical(folder_, ec);
  // Held over reading and writing each descriptor, so two link calls cannot start from the same
  // list and lose one of their entries.
  std::lock_guard<std::mutex> hold(mu_);
  for (const auto& [id, dir] : found) {
    Json m = Json::object();
    // symlink_status does not follow links, so a dangling meta.json counts as present and is left
    // alone; only a truly absent one starts from an empty object.
    if (fs::exists(fs::symlink_status(dir / META_FILE, ec))) {
      // A descriptor that cannot be read as an object is the user's: never overwritten.
      auto read = read_meta(root, dir);
      if (!read) continue;
      m = std::move(*read);
    }
    Json sessions = Json::array();
    // The new entry goes first and an older one for the same session is skipped: linking A to [B,
    // A] gives [A, B]. The cap therefore cuts entries from the end.
    sessions.push_back(entry);
    if (m.contains("sessions") && m["sessions"].is_array())
      for (const auto& s : m["sessions"]) {
        if (sessions.size() >= MAX_LINKED_SESSIONS) break;
        if (!(s.is_object() && s.contains("id") && s["id"] == session_id)) sessions.push_back(s);
      }
    m["sessions"] = std::move(sessions);
    if (write_meta(dir, m, nullptr)) answer["linked"].push_back(id);
  }
  return answer;
}

Answer Features::toggle(const std::string& id) {
  auto dir = feature_dir(id);
  std::error_code ec;
  std::optional<Json> m = dir ? read_meta(fs::canonical(folder_, ec), *dir) : std::nullopt;
  if (!m) return {not_found()};
  // With no `enabled` member the feature counts as on, so its first toggle writes false.
  const bool on = !enabled(*m);
  (*m)["enabled"] = on;
  std::string why;
  if (!write_meta(*dir, *m, &why)) return {Json{{"error", "meta.json could not be written: " + why}}, 500};
  // Comes after the write, so a later call finds no cached plug-in and loads by the new
  // descriptor.
  drop(id);
  if (id == MULTIACCOUNT_ID && on && multiaccount_on_) multiaccount_on_();
  return {Json{{"ok", true}, {"id", id}, {"enabled", on}}};
}

Json Features::remove(const std::string& id) {
  auto dir = feature_dir(id);
  if (!dir) return not_found();
  // The entry itself goes: a link among the features is removed, not what it leads to.
  std::error_code ec;
  fs::remove_all(fs::canonical(folder_, ec) / id, ec);
  drop(id);
  return Json{{"ok", true}, {"id", id}};
}

std::string Features::bundle_js() const {
  std::string out = BUNDLE_HEADER;
  std::error_code ec;
  fs::path root = fs::canonical(folder_, ec);
  for (const auto& f : list()) {
    if (!f["enabled"].get<bool>() || !f["frontend"].get<bool>()) continue;
    const std::string id = f["id"].get<std::string>();
    auto dir = feature_dir(id);
    auto file = dir ? file_in(root, *dir, SCRIPT_FILE) : std::nullopt;
    auto script = file ? read_whole_file(*file) : std::nullopt;
    if (!script) continue;
    out += "\n\n";
    out += BUNDLE_PART_OPEN;
    // The line break after the script keeps a closing `//` comment in it from swallowing the text
    // that follows.
    out += "\n" + *script + "\n";
    out += BUNDLE_PART_CATCH + js_quoted(id) + BUNDLE_PART_END;
  }
  return out;
}

std::shared_ptr<Plugin> Features::plugin(const std::string& id, const fs::path& dir) {
  std::unique_lock<std::mutex> lock(mu_);
  Slot& slot = slots_[id];
  if (slot.plugin) return slot.plugin;
  // The copied pointer keeps the attempt alive when its slot is erased during the wait; the slot
  // itself is not touched after waking.
  if (auto waiting = slot.loading) {
    loaded_cv_.wait(lock, [&] { return waiting->done; });
    return waiting->plugin;
  }
  auto attempt = std::make_shared<Attempt>();
  slot.loading = attempt;
  // Loading runs unlocked, so other features stay reachable. `slot` must not be used from here on,
  // because drop() may erase it meanwhile.
  lock.unlock();

  std::shared_ptr<Plugin> loaded;
  std::error_code ec;
  fs::path root = fs::canonical(folder_, ec);
  auto m = read_meta(root, dir);
  auto file = file_in(root, dir, BACKEND_FILE);
  if (m && enabled(*m) && file) {
    std::string error;
    loaded = load_plugin(*file, MODULE_PREFIX + id, error);
    if (!loaded) std::cout << "custom feature " << id << ": backend.py did not load: " << error << std::endl;
  }

  lock.lock();
  attempt->done = true;
  attempt->plugin = loaded;
  auto it = slots_.find(id);
  // If drop() took the slot during the load, the attempt no longer matches: the caller and those
  // waiting still get the plug-in, but it is not cached. A failed load erases the slot, so the
  // next call tries again.
  if (it != slots_.end() && it->second.loading == attempt) {
    it->second.loading.reset();
    if (loaded) it->second.plugin = loaded;
    else slots_.erase(it);
  }
  loaded_cv_.notify_all();
  return loaded;
}

void Features::drop(const std::string& id) {
  // Declared ahead of the lock guard and so destroyed after it: the plug-in's last reference, if
  // held here, goes once `mu_` is free.
  Slot gone;
  std::lock_guard<std::mutex> hold(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  gone = std::move(it->second);
  slots_.erase(it);
}

std::optional<CallResult> Features::dispatch(const std::string& id, const std::string& method, const std::string& subpath,
                                             const std::string& payload, const std::string& query) {
  auto dir = feature_dir(id);
  if (!dir) return std::nullopt;
  std::error_code ec;
  auto m = read_meta(fs::canonical(folder_, ec), *dir);
  // No value means there is no backend to reach, while a call that failed comes back as a result
  // with `ok` false.
  if (!m || !enabled(*m)) return std::nullopt;
  // This shared pointer keeps the plug-in alive through the call even when drop() removes it from
  // the cache.
  auto p = plugin(id, *dir);
  if (!p) return std::nullopt;
  auto r = call_plugin(*p, method, subpath, payload, query);
  if (r && !r->ok) std::cout << "custom feature " << id << ": handle failed: " << r->error << std::endl;
  return r;
}

bool Features::multiaccount_on() const {
  auto m = meta(MULTIACCOUNT_ID);
  if (!m) return false;
  auto it = m->find("enabled");
  // Unlike enabled(), a missing member means off here: this feature has to be switched on
  // explicitly.
  return it != m->end() && text::truthy(*it);
}

bool Features::loaded(const std::string& id) const {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = slots_.find(id);
  return it != slots_.end() && it->second.plugin != nullptr;
}

}  // namespace mossdeck::custom
