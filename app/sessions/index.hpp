// The session index: which stored CLI sessions belong to the working folder, what each
// one is about, and where a session's transcript lies.
//
// Listing takes the default projects folder's transcripts, newest first, from the
// per-project view of the transcript tree (transcripts/tree.hpp), and peeks at each file
// through a cache keyed on path, modification time and size, so an unchanged transcript
// is read once per process. The cache has its own lock; the peek itself runs outside it
// (two threads may peek one file at once, and the later store wins). The card lookup
// holds the database lock only while it reads. Nothing here reports an error: unreadable
// folders, files and database failures make the answer smaller.
//
// The files are taken in windows of the sorted list: within a window the peeks that are
// not cached, and the searches, run on several threads, and then the window is walked in
// order until the limit is reached. Every file's fate depends on that file alone, so the
// answer is the one a walk file by file would give; at most one window's work beyond
// the limit is wasted.
//
// The list's answer, as the page receives it, is kept for each query while everything it
// was built from is unchanged: the tree's answer (the same pointer), the database's
// stamp, the hidden and chat sessions, the working folder as it resolves now; and for at
// most LIST_ANSWER_SECONDS, for the resolution of the folders that transcripts name,
// which no watch follows (an answer older than that is built again by one caller while
// the others still get it). A repeated list is then one comparison and a copy, under a
// lock of its own held for no more than that.
#pragma once

#include "foundation/paths.hpp"
#include "sessions/transcript.hpp"
#include "transcripts/tree.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace mossdeck {
class Settings;
class Store;
struct Saved;
struct Runtime;
}  // namespace mossdeck

namespace mossdeck::sessions {

//! Default number of sessions a list answers.
inline constexpr std::size_t LIST_LIMIT = 200;
//! Characters of a transcript that a query is searched in.
inline constexpr std::size_t SEARCH_CHARS = 400000;
//! Longest time a list's answer is handed out again without being built anew.
inline constexpr double LIST_ANSWER_SECONDS = 1.0;
//! Queries whose answers are kept at once.
inline constexpr std::size_t LIST_ANSWERS_KEPT = 8;

using transcripts::TranscriptFile;
using transcripts::TranscriptFiles;

//! What to list.
struct ListQuery {
  std::size_t limit = LIST_LIMIT;
  bool hide_dismissed = false;       //!< leave out hidden and chat sessions
  std::string query;                 //!< "" means no search
  std::optional<double> since, until;  //!< inclusive bounds on the modification time
  bool operator==(const ListQuery&) const = default;
};

//! Extra projects folders of the account profiles, in account order (none while off).
using AccountProjects = std::function<std::vector<fs::path>()>;

class Sessions {
 public:
  //! Over the process's transcript tree of `paths.projects`. `threads` 0 means as many as
  //! the machine has cores (at most 16); 1 reads file by file.
  Sessions(const Paths& paths, Settings& settings, Store& store, transcripts::ProjectsTree& tree,
           AccountProjects accounts = {}, unsigned threads = 0);
  //! The same over a tree of its own (tests, tools).
  Sessions(const Paths& paths, Settings& settings, Store& store, AccountProjects accounts = {}, unsigned threads = 0);
  ~Sessions();

  //! Session entries of the working folder, newest first.
  Json list_sessions(const ListQuery& q);
  //! The same as the page receives it (compact JSON), kept while nothing it was built
  //! from has changed.
  std::string list_sessions_body(const ListQuery& q);
  //! The messages of `<projects>/<project>/<session>.jsonl`; empty when either part is not
  //! one safe path component or the file does not exist.
  std::vector<Message> read_session(const std::string& project, const std::string& sid) const;
  //! A peek, from the cache while the file's modification time and size are unchanged.
  Peek peek_cached(const fs::path& file);
  //! Every transcript named `<sid>.jsonl`: first directly inside a project of each projects
  //! folder, and only when that finds nothing, at any depth.
  std::vector<fs::path> find_session_jsonl(const std::string& sid) const;
  //! The projects folders a lookup by id searches.
  std::vector<fs::path> projects_dirs() const;
  //! Add ids to the hidden list; the answer is how many were new. Only session ids
  //! (safe_session_id) are kept: any other text in the list is left out and the valid ones
  //! are hidden, so that one broken id in a list cannot keep the others on the board.
  Saved hide_sessions(const std::vector<std::string>& ids);
  //! Remember a session that the chat started.
  void mark_chat_session(const std::string& sid);

 private:
  //! session id → (card id, title) of the working folder's cards; newest card wins.
  std::map<std::string, std::pair<long long, std::string>> cards_by_session(const std::string& workdir) const;

  //! What the cache knows of one file.
  struct Cached {
    long long mtime_ns = 0;
    long long size = 0;
    Peek peek;
  };
  //! The cached peek of `key` when it was taken at this modification time and size.
  std::optional<Peek> cached(const std::string& key, long long mtime_ns, long long size);
  //! Peek at the file now and keep the result under `key` with its time and size.
  Peek peek_and_store(const std::string& key, long long mtime_ns, long long size);
  //! The list over these files, with these settings and cards.
  Json list_of(const TranscriptFiles& files, const ListQuery& q, const Runtime& rt, const std::string& wd,
               const std::map<std::string, std::pair<long long, std::string>>& cards);

  //! One kept answer of the list and what it was built from.
  struct Answer {
    ListQuery query;
    TranscriptFiles files;
    std::pair<long long, long long> db;
    std::string workdir;  //!< canonical
    std::set<std::string> hidden, chat;
    std::chrono::steady_clock::time_point built;
    bool renewing = false;  //!< one caller is building it again because of its age
    std::string body;
  };

  const Paths& paths_;
  Settings& settings_;
  Store& store_;
  AccountProjects accounts_;
  unsigned threads_;
  std::unique_ptr<transcripts::ProjectsTree> own_tree_;  //!< when not given one
  transcripts::ProjectsTree& tree_;  //!< the transcripts of the default projects folder
  std::mutex answers_mu_;
  std::vector<Answer> answers_;  //!< at most LIST_ANSWERS_KEPT, oldest first
  std::mutex cache_mu_;
  std::unordered_map<std::string, Cached> cache_;  //!< transcript path → its last peek
};

//! A folder in the form the CLI's `cwd` is compared in: links resolved, absolute, NFC.
std::string canonical_folder(const std::string& folder);

}  // namespace mossdeck::sessions
