#include "sessions/index.hpp"

#include "engine/texts.hpp"
#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace mossdeck::sessions {

namespace {

struct FileInfo {
  std::string project, sid;
  fs::path path;
  long long mtime_ns = 0;
  double mtime = 0;
  long long size = 0;
};

//! Modification time (ns) and size of a regular file; false when it cannot be read.
bool stat_file(const fs::path& p, long long& mtime_ns, long long& size) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  size = static_cast<long long>(st.st_size);
  return true;
}

std::vector<FileInfo> collect(const fs::path& projects) {
  std::vector<FileInfo> out;
  std::error_code ec;
  for (fs::directory_iterator p(projects, ec), end; !ec && p != end; p.increment(ec)) {
    std::error_code e2;
    if (!p->is_directory(e2)) continue;
    for (fs::directory_iterator f(p->path(), e2), fend; !e2 && f != fend; f.increment(e2)) {
      std::string name = f->path().filename().string();
      if (!text::ends_with(name, ".jsonl")) continue;
      FileInfo fi;
      if (!stat_file(f->path(), fi.mtime_ns, fi.size)) continue;
      fi.project = p->path().filename().string();
      fi.sid = name.substr(0, name.size() - 6);
      fi.path = f->path();
      fi.mtime = static_cast<double>(fi.mtime_ns) / 1e9;
      out.push_back(std::move(fi));
    }
  }
  return out;
}

bool internal_generation(const std::string& preview) {
  std::string p = text::ltrim(preview);
  for (const char* prefix : engine::INTERNAL_GEN_PREFIXES)
    if (text::starts_with(p, prefix)) return true;
  return false;
}

//! The first SEARCH_CHARS characters of a file, lower-cased.
std::string searchable_head(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  // A code point takes at most four bytes.
  std::string buf(SEARCH_CHARS * 4, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  buf.resize(static_cast<std::size_t>(in.gcount()));
  return text::lower(text::head(text::valid_utf8(buf), SEARCH_CHARS));
}

}  // namespace

std::string canonical_folder(const std::string& folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(folder), ec);
  if (ec) abs = fs::path(folder);
  fs::path c = fs::weakly_canonical(abs, ec);
  if (ec) c = abs.lexically_normal();
  std::string s = c.string();
  // weakly_canonical keeps a trailing separator of an existing folder given with one.
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return text::nfc(s);
}

Sessions::Sessions(const Paths& paths, Settings& settings, Store& store, AccountProjects accounts)
    : paths_(paths), settings_(settings), store_(store), accounts_(std::move(accounts)) {}

Peek Sessions::peek_cached(const fs::path& file) {
  long long mt = 0, size = 0;
  if (!stat_file(file, mt, size)) return Peek{};
  const std::string key = file.string();
  {
    std::lock_guard<std::mutex> hold(cache_mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && it->second.first == mt) return it->second.second;
  }
  Peek p = peek_session(file);
  std::lock_guard<std::mutex> hold(cache_mu_);
  cache_[key] = {mt, p};
  return p;
}

std::map<std::string, std::pair<long long, std::string>> Sessions::cards_by_session(const std::string& workdir) const {
  std::map<std::string, std::pair<long long, std::string>> m;
  try {
    auto rows = store_.with([&](Db& db) {
      return db.query("SELECT id, title, session_id FROM cards WHERE workdir = ? AND session_id IS NOT NULL "
                      "AND session_id != '' ORDER BY id",
                      {Json(workdir)});
    });
    for (const auto& r : rows) {
      auto id = text::to_int(r.value("id", Json()));
      if (!id) continue;
      m[text::str(r, "session_id")] = {*id, text::str(r, "title")};
    }
  } catch (const std::exception&) {
    m.clear();
  }
  return m;
}

Json Sessions::list_sessions(const ListQuery& q) {
  Json out = Json::array();
  std::vector<FileInfo> files = collect(paths_.projects);
  std::stable_sort(files.begin(), files.end(),
                   [](const FileInfo& a, const FileInfo& b) { return a.mtime_ns > b.mtime_ns; });
  Runtime rt = settings_.runtime();
  const std::string wd = canonical_folder(rt.workdir.string());
  auto cards = cards_by_session(rt.workdir.string());
  const std::string needle = text::lower(text::trim(q.query));
  std::map<std::string, std::string> canon;  // the CLI's cwd → canonical form, per call
  for (const auto& f : files) {
    if (out.size() >= q.limit) break;
    if (q.since && f.mtime < *q.since) continue;
    if (q.until && f.mtime > *q.until) continue;
    if (q.hide_dismissed && (rt.hidden_sessions.count(f.sid) || rt.chat_session_ids.count(f.sid))) continue;
    Peek p = peek_cached(f.path);
    if (!p.cwd.empty()) {
      auto it = canon.find(p.cwd);
      if (it == canon.end()) it = canon.emplace(p.cwd, canonical_folder(p.cwd)).first;
      if (it->second != wd) continue;
    }
    if (internal_generation(p.preview)) continue;
    if (!needle.empty() && text::lower(p.preview).find(needle) == std::string::npos &&
        searchable_head(f.path).find(needle) == std::string::npos)
      continue;
    Json e = {{"project", f.project}, {"id", f.sid},     {"mtime", f.mtime},
              {"size", f.size},       {"preview", p.preview}, {"model", p.model},
              {"messages", p.lines},  {"side", p.side}};
    auto c = cards.find(f.sid);
    if (c != cards.end()) {
      e["card_id"] = c->second.first;
      e["card_title"] = c->second.second;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<Message> Sessions::read_session(const std::string& project, const std::string& sid) const {
  if (!safe_component(project) || !safe_component(sid)) return {};
  return read_session_file(paths_.projects / project / (sid + ".jsonl"));
}

std::vector<fs::path> Sessions::projects_dirs() const {
  std::vector<fs::path> dirs{paths_.projects};
  if (!accounts_) return dirs;
  std::error_code ec;
  fs::path def = fs::weakly_canonical(paths_.projects, ec);
  for (const auto& d : accounts_()) {
    std::error_code e2;
    if (!fs::is_directory(d, e2)) continue;
    if (fs::weakly_canonical(d, e2) == def) continue;
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  }
  return dirs;
}

std::vector<fs::path> Sessions::find_session_jsonl(const std::string& sid) const {
  std::vector<fs::path> out;
  if (sid.empty()) return out;
  const std::string name = sid + ".jsonl";
  const auto dirs = projects_dirs();
  for (const auto& d : dirs) {
    std::error_code ec;
    for (fs::directory_iterator p(d, ec), end; !ec && p != end; p.increment(ec)) {
      std::error_code e2;
      fs::path cand = p->path() / name;
      // A separator in the id cannot reach beyond the folder it names: it is a file name.
      if (name.find('/') == std::string::npos && fs::is_regular_file(cand, e2)) out.push_back(cand);
    }
  }
  if (!out.empty() || name.find('/') != std::string::npos) return out;
  for (const auto& d : dirs) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (it->path().filename() == name && it->is_regular_file(e2)) out.push_back(it->path());
    }
  }
  return out;
}

std::size_t Sessions::hide_sessions(const std::vector<std::string>& ids) { return settings_.hide_sessions(ids); }

void Sessions::mark_chat_session(const std::string& sid) { settings_.mark_chat_session(sid); }

}  // namespace mossdeck::sessions
