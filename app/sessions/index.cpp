/*
 * Turns the transcript tree's file listing into the JSON list of sessions, and finds, reads and
 * hides single sessions. A listing narrows in stages: filters on file name and status, then a peek
 * into the files left, then a text search where the preview lacks the query. Peeks are cached by
 * path and held against modification time and size; list_sessions_body also keeps whole answers,
 * held against the inputs they were built from. The two caches have separate mutexes, taken for
 * lookups and stores but not while transcripts are read.
 */
#include "sessions/index.hpp"

#include "engine/texts.hpp"
#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"
#include "sessions/scan.hpp"
#include "transcripts/names.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace mossdeck::sessions {

namespace {

//! Files in the first window of a listing; each further window is twice as large.
constexpr std::size_t FIRST_WINDOW = 256;
constexpr std::size_t MAX_WINDOW = 4096;

//! Modification time (ns) and size of a regular file; false when it cannot be read.
bool stat_file(const fs::path& p, long long& mtime_ns, long long& size) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Widened before multiplying so the product is computed in 64 bits. Nanoseconds let two writes
  // within one second count as different versions in the peek cache.
  mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  size = static_cast<long long>(st.st_size);
  return true;
}

// Leading whitespace is skipped and the prefix must then open the preview; the same words further
// on do not count. list_of drops the sessions this matches.
bool internal_generation(const std::string& preview) {
  std::string p = text::ltrim(preview);
  for (const char* prefix : engine::INTERNAL_GEN_PREFIXES)
    if (text::starts_with(p, prefix)) return true;
  return false;
}

}  // namespace

// Gives a folder one spelling, so that folders can be compared as plain strings. Without links,
// "/a/b/../c/" becomes "/a/c", while "/" stays as it is. A failing filesystem call falls back to a
// less resolved form instead of throwing.
std::string canonical_folder(const std::string& folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(folder), ec);
  if (ec) abs = fs::path(folder);
  fs::path c = fs::weakly_canonical(abs, ec);
  if (ec) c = abs.lexically_normal();
  std::string s = c.string();
  // weakly_canonical keeps a trailing separator of an existing folder given with one.
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // The same name can arrive with composed or decomposed characters, whose bytes differ; NFC makes
  // them equal.
  return text::nfc(s);
}

// Borrows the tree: own_tree_ stays empty, and the caller must keep the tree alive as long as this
// object.
Sessions::Sessions(const Paths& paths, Settings& settings, Store& store, transcripts::ProjectsTree& tree,
                   AccountProjects accounts, unsigned threads)
    : paths_(paths), settings_(settings), store_(store), accounts_(std::move(accounts)),
      threads_(threads ? threads : scan::default_threads()), tree_(tree) {}

// Members are initialised in the order the class declares them, so threads_ must be declared
// before own_tree_, and own_tree_ before tree_, which is bound to what it points at.
Sessions::Sessions(const Paths& paths, Settings& settings, Store& store, AccountProjects accounts, unsigned threads)
    : paths_(paths), settings_(settings), store_(store), accounts_(std::move(accounts)),
      threads_(threads ? threads : scan::default_threads()),
      own_tree_(std::make_unique<transcripts::ProjectsTree>(paths.projects, threads_)), tree_(*own_tree_) {}

Sessions::~Sessions() = default;

// Any difference in time or size is a miss, an older time included. The peek is returned by value,
// so it stays valid after the lock is released.
std::optional<Peek> Sessions::cached(const std::string& key, long long mtime_ns, long long size) {
  std::lock_guard<std::mutex> hold(cache_mu_);
  auto it = cache_.find(key);
  if (it == cache_.end() || it->second.mtime_ns != mtime_ns || it->second.size != size) return std::nullopt;
  return it->second.peek;
}

// The file is read outside the lock, so several threads can peek at once; two reading the same
// file both store, and the later one stays. The time and size were taken before the read: if the
// file grows meanwhile, the next lookup misses and reads it again.
Peek Sessions::peek_and_store(const std::string& key, long long mtime_ns, long long size) {
  Peek p = peek_session(key);
  std::lock_guard<std::mutex> hold(cache_mu_);
  cache_[key] = Cached{mtime_ns, size, p};
  return p;
}

Peek Sessions::peek_cached(const fs::path& file) {
  long long mt = 0, size = 0;
  if (!stat_file(file, mt, size)) return Peek{};
  const std::string key = file.string();
  if (auto hit = cached(key, mt, size)) return *hit;
  return peek_and_store(key, mt, size);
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
      // Rows come in ascending id, so the last assignment wins: if cards 3 and 7 share a session,
      // it is shown with card 7.
      m[text::str(r, "session_id")] = {*id, text::str(r, "title")};
    }
  } catch (const std::exception&) {
    // A failing database costs the listing its card fields, not the sessions; rows already
    // gathered are dropped too.
    m.clear();
  }
  return m;
}

Json Sessions::list_sessions(const ListQuery& q) {
  if (q.limit == 0) return Json::array();
  const TranscriptFiles files = tree_.project_files();  // newest first
  const Runtime rt = settings_.runtime();
  return list_of(files, q, rt, canonical_folder(rt.workdir.string()), cards_by_session(rt.workdir.string()));
}

std::string Sessions::list_sessions_body(const ListQuery& q) {
  const TranscriptFiles files = tree_.project_files();
  const Runtime rt = settings_.runtime();
  const std::string wd = canonical_folder(rt.workdir.string());
  // The stamp is taken before the cards are queried. A change during the build then leaves the
  // answer stored under the old stamp, and the next caller sees a mismatch instead of a stale
  // list.
  std::pair<long long, long long> db{-1, -1};
  try {
    db = store_.with([](Db& d) { return d.stamp(); });
  } catch (const std::exception&) {
    // No stamp to hold the answer against: built anew, and not kept.
  }
  const bool keepable = db.first >= 0;
  // Taken before the build, so an answer's age includes the time spent building it.
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::duration<double> ttl(LIST_ANSWER_SECONDS);
  if (keepable) {
    std::lock_guard<std::mutex> hold(answers_mu_);
    for (Answer& a : answers_) {
      if (!(a.query == q && a.files == files && a.db == db && a.workdir == wd && a.hidden == rt.hidden_sessions &&
            a.chat == rt.chat_session_ids))
        continue;
      if (now - a.built < ttl) return a.body;
      // Only its age speaks against it: one caller builds it anew while the others keep
      // getting it, rather than all of them building the same answer at once.
      if (a.renewing) return a.body;
      // Cleared by the catch below when the build fails, or by the store at the end, which
      // replaces this entry with a fresh one. A new way out in between must clear it too, or
      // callers would go on getting the old body.
      a.renewing = true;
      break;
    }
  }
  std::string body;
  try {
    auto cards = cards_by_session(rt.workdir.string());
    const Json list = q.limit == 0 ? Json::array() : list_of(files, q, rt, wd, cards);
    // With the replace handler, invalid UTF-8 in a preview or title becomes a replacement
    // character; the default handler would throw and lose the whole list.
    body = list.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    // The next caller builds it again.
    std::lock_guard<std::mutex> hold(answers_mu_);
    // Looked up again by query, since the lock was released during the build and other callers may
    // have moved or replaced the entries.
    for (Answer& a : answers_)
      if (a.query == q) a.renewing = false;
    throw;
  }
  if (!keepable) return body;
  std::lock_guard<std::mutex> hold(answers_mu_);
  // Removing the old answer first keeps one entry per query. As new answers go to the back, the
  // front one is the longest stored, and it makes room when the list is full.
  answers_.erase(std::remove_if(answers_.begin(), answers_.end(), [&](const Answer& a) { return a.query == q; }),
                 answers_.end());
  if (answers_.size() >= LIST_ANSWERS_KEPT) answers_.erase(answers_.begin());
  answers_.push_back(Answer{q, files, db, wd, rt.hidden_sessions, rt.chat_session_ids, now, false, body});
  return body;
}

Json Sessions::list_of(const TranscriptFiles& files, const ListQuery& q, const Runtime& rt, const std::string& wd,
                       const std::map<std::string, std::pair<long long, std::string>>& cards) {
  Json out = Json::array();
  const std::string needle = text::lower(text::trim(q.query));

  // What the file's name and status decide needs no reading.
  std::vector<const TranscriptFile*> cand;
  for (const auto& f : *files) {
    // Both bounds are inclusive: a file modified exactly at since or until stays in.
    if (q.since && f.mtime() < *q.since) continue;
    if (q.until && f.mtime() > *q.until) continue;
    if (q.hide_dismissed && (rt.hidden_sessions.count(f.sid) || rt.chat_session_ids.count(f.sid))) continue;
    // Points into the listing, which the caller holds for the whole call.
    cand.push_back(&f);
  }

  std::map<std::string, std::string> canon;  // the CLI's cwd → canonical form, per call
  std::vector<Peek> peeks(cand.size());
  // Threads write neighbouring elements without a lock. That works for char, but vector<bool>
  // packs its flags into shared words and would race.
  std::vector<char> keep(cand.size(), 0);
  std::size_t pos = 0, window = FIRST_WINDOW;
  // Stops once enough sessions are found. With 1000 candidates and a limit of 50, if the first
  // window of 256 yields 50, the other 744 are not opened.
  while (pos < cand.size() && out.size() < q.limit) {
    const std::size_t end = std::min(cand.size(), pos + window);
    // Peeks: from the cache, the others read on all threads.
    std::vector<std::size_t> todo;
    for (std::size_t i = pos; i < end; ++i) {
      const TranscriptFile& f = *cand[i];
      if (auto hit = cached(f.path, f.mtime_ns, f.size)) peeks[i] = std::move(*hit);
      else todo.push_back(i);
    }
    scan::parallel_for(todo.size(), threads_, [&](std::size_t k) {
      const TranscriptFile& f = *cand[todo[k]];
      peeks[todo[k]] = peek_and_store(f.path, f.mtime_ns, f.size);
    });
    // The filters a peek decides; what a query still has to look for inside the file.
    std::vector<std::size_t> search;
    for (std::size_t i = pos; i < end; ++i) {
      const Peek& p = peeks[i];
      // A session whose peek has no working folder cannot be matched against one, so it is kept.
      if (!p.cwd.empty()) {
        auto it = canon.find(p.cwd);
        // Resolving touches the filesystem and many sessions share a folder, so each distinct
        // spelling is resolved once per call.
        if (it == canon.end()) it = canon.emplace(p.cwd, canonical_folder(p.cwd)).first;
        if (it->second != wd) continue;
      }
      if (internal_generation(p.preview)) continue;
      keep[i] = 1;
      // A match in the preview settles it without opening the file; for the others keep is
      // provisional until the search below overwrites it.
      if (!needle.empty() && text::lower(p.preview).find(needle) == std::string::npos) search.push_back(i);
    }
    scan::parallel_for(search.size(), threads_, [&](std::size_t k) {
      const std::size_t i = search[k];
      keep[i] = scan::head_contains(cand[i]->path, needle, SEARCH_CHARS) ? 1 : 0;
    });
    // Runs serially in candidate order, so the result keeps the listing's order whichever thread
    // finished first.
    for (std::size_t i = pos; i < end && out.size() < q.limit; ++i) {
      if (!keep[i]) continue;
      const TranscriptFile& f = *cand[i];
      const Peek& p = peeks[i];
      Json e = {{"project", f.project}, {"id", f.sid},         {"mtime", f.mtime()},
                {"size", f.size},       {"preview", p.preview}, {"model", p.model},
                {"messages", p.lines},  {"side", p.side}};
      auto c = cards.find(f.sid);
      if (c != cards.end()) {
        e["card_id"] = c->second.first;
        e["card_title"] = c->second.second;
      }
      out.push_back(std::move(e));
    }
    pos = end;
    // Sizes run 256, 512, 1024, 2048, 4096 and then stay: small at first so that a short answer
    // reads little, larger when matches are rare.
    window = std::min(window * 2, MAX_WINDOW);
  }
  return out;
}

std::vector<Message> Sessions::read_session(const std::string& project, const std::string& sid) const {
  // Both parts are checked before they are joined into a path; a refused name gives an empty list,
  // not an error.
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
    // An account folder that resolves to the default one, through a link for instance, is skipped;
    // otherwise its sessions would be found twice.
    if (fs::weakly_canonical(d, e2) == def) continue;
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  }
  return dirs;
}

// Looks first for the file directly inside the project folders, and walks the whole trees only
// when that finds nothing. All matches are returned, those under the default projects folder
// first.
std::vector<fs::path> Sessions::find_session_jsonl(const std::string& sid) const {
  std::vector<fs::path> out;
  if (sid.empty()) return out;
  const std::string name = sid + ".jsonl";
  const auto dirs = projects_dirs();
  for (const auto& d : dirs) {
    std::error_code ec;
    // Advancing with increment(ec) ends the loop on an error, where ++ would throw; matches found
    // so far are kept.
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

Saved Sessions::hide_sessions(const std::vector<std::string>& ids) {
  std::vector<std::string> valid;
  for (const auto& id : ids)
    if (safe_session_id(id)) valid.push_back(id);
  // With no valid id left, the settings are not touched.
  if (valid.empty()) return Saved{"", 0};
  return settings_.hide_sessions(valid);
}

void Sessions::mark_chat_session(const std::string& sid) { settings_.mark_chat_session(sid); }

}  // namespace mossdeck::sessions
