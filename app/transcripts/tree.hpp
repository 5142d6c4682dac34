// The CLI's transcript tree: the one owner of `~/.claude/projects` for the whole process.
//
// What it owns: the one inotify watch of the projects folder, and from it two views that
// every reader shares, each the answer a fresh walk would give:
//   - per project: the transcripts directly inside each project folder (a project folder
//     reached through a symbolic link counts), newest first, files of one modification
//     time in walk order (the session list, a card's conversation);
//   - the whole tree: every `*.jsonl` file at any depth (links to folders below the top
//     are not followed), in no particular order (usage accounting).
// The transcript line reader (lines.hpp) and the safe-name checks (names.hpp) of the
// tree sit beside it.
//
// Threads: none of its own. A view is brought up to date on the caller's thread when it
// is asked for; the first walk, and every full walk, spread the project folders over a
// few threads of the caller's for the length of the walk. A full walk reads the
// projects folder and the project folders; the folders below them, which only the
// whole-tree view needs, are walked when that view is first asked for, without the lock
// and with watches on an inotify descriptor of their own, adopted when the walk ends.
//
// Locks: one mutex, held while the events are read and while what they name is stat'ed
// or walked again (never the first walk below the project folders), never while
// anything is parsed. Answers are immutable and shared: a
// caller keeps one without a lock, and the same pointer comes back until something
// changes, so that a caller may cache what it built from it.
//
// How it stays current: the first walk puts an inotify watch on every folder (before
// reading it, so that nothing created meanwhile is missed); later calls read only the
// events that came since:
//   - a transcript written, truncated or touched: that one file is stat'ed again;
//   - a transcript created, removed or renamed in a project folder: that folder is read
//     again, so that its files keep the order in which the folder lists them;
//   - a folder created below a project folder: it is walked and watched;
//   - anything else (an entry of the projects folder added or removed, a watched folder
//     removed or renamed, the projects folder replaced, an overflowing event queue, a
//     watch that cannot be added, no inotify at all): the next call walks everything
//     again, as it would without watches.
// Transcripts reached through a symbolic link are stat'ed on every call, since changes
// behind a link raise no event here, and a full walk runs at least every
// `rewalk_seconds`, for file systems whose changes inotify never sees (network homes).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace mossdeck::transcripts {

namespace fs = std::filesystem;

namespace detail {
struct DeepWalk;
}

//! One transcript `<projects>/<project>/<sid>.jsonl` of the per-project view.
struct TranscriptFile {
  std::string project, sid;
  std::string path;
  long long mtime_ns = 0;
  long long size = 0;
  bool link = false;  //!< reached through a symbolic link
  double mtime() const { return static_cast<double>(mtime_ns) / 1e9; }
  bool operator==(const TranscriptFile&) const = default;
};

//! The per-project view, newest first.
using TranscriptFiles = std::shared_ptr<const std::vector<TranscriptFile>>;

//! One `*.jsonl` file of the whole tree, at any depth.
struct TreeFile {
  std::string path;
  long long mtime_ns = 0;
  long long size = 0;
  bool link = false;  //!< reached through a symbolic link
  bool operator==(const TreeFile&) const = default;
};

//! The whole-tree view.
using TreeFiles = std::shared_ptr<const std::vector<TreeFile>>;

//! Every `*.jsonl` regular file at any depth below `projects` (links to files count,
//! links to folders are not followed), without watching: what the whole-tree view of a
//! fresh tree holds. A missing folder gives none; the project folders are walked on
//! `threads` threads.
std::vector<TreeFile> walk_tree(const fs::path& projects, unsigned threads);

class ProjectsTree {
 public:
  //! Seconds after which a call walks the whole tree again whatever the events say.
  static constexpr double REWALK_SECONDS = 60;

  //! `threads` 0 means as many as the machine has cores (at most 16).
  explicit ProjectsTree(fs::path projects, unsigned threads = 0, double rewalk_seconds = REWALK_SECONDS);
  ~ProjectsTree();
  ProjectsTree(const ProjectsTree&) = delete;
  ProjectsTree& operator=(const ProjectsTree&) = delete;

  const fs::path& root() const { return root_; }
  //! The per-project view as it is now.
  TranscriptFiles project_files();
  //! The whole-tree view as it is now.
  TreeFiles tree_files();
  //! True while the watches vouch for the last answers (for tests and diagnostics).
  bool watching() const;

 private:
  //! One project folder and its transcripts in directory order.
  struct Folder {
    std::string name;
    bool real = true;  //!< a folder itself, not a link to one: part of the whole tree
    std::vector<TranscriptFile> files;
    bool links = false;  //!< some of the files are reached through a symbolic link
  };
  //! What a watch stands for; one folder reached by two paths has two.
  struct Watched {
    std::string path;
    int depth = 0;                      //!< 0 the projects folder, 1 a project folder, 2 and more below
    std::size_t folder = SIZE_MAX;      //!< index in folders_ for a project folder
    bool whole = true;                  //!< part of the whole-tree view
  };
  using Watches = std::unordered_multimap<int, Watched>;

  //! Bring everything up to date with the events; walks again when they cannot vouch.
  void update();
  //! Walk everything again, watching what is walked.
  void rebuild();
  //! Read the events waiting on `fd`, whose watches are `watches`; what they name is
  //! marked for refresh.
  void drain(int fd, const Watches& watches);
  //! Walk (and watch) the folders below the projects not walked yet, under the lock.
  void walk_below_locked();
  //! Put what a walk below the projects found into the whole-tree view; `watched`: its
  //! watches were asked for.
  void take_below(std::vector<detail::DeepWalk>& deep, bool watched);
  //! Watches found by a walk below the projects, each (watch, folder) once.
  void add_watches(Watches& into, const std::vector<std::pair<int, std::string>>& watches,
                   const std::vector<int>& depths);
  //! A folder created below a project folder: watch and walk it, its files marked (kept
  //! for later while the whole-tree view has not been asked for).
  void adopt_folder(const std::string& path, int depth);
  //! Bring marked folders and files, and linked files, up to date.
  void refresh_marked();
  //! Stat one file of the whole tree again (gone: it leaves the view).
  void restat_tree_file(const std::string& path);
  //! Put a file into the whole-tree view, or change it there.
  void put_tree_file(TreeFile file);
  //! Read one project folder again.
  void relist(std::size_t folder);
  void close_watch();

  const fs::path root_;
  const unsigned threads_;
  const double rewalk_seconds_;
  mutable std::mutex mu_;
  int fd_ = -1;        //!< watches of the projects folder and the project folders
  bool stale_ = true;  //!< the next call must walk everything
  std::uint64_t walks_ = 0;  //!< full walks so far
  std::chrono::steady_clock::time_point walked_at_{};
  Watches watches_;
  // The per-project view.
  std::vector<Folder> folders_;  //!< in directory order
  std::vector<std::size_t> dirty_folders_;
  std::vector<std::pair<std::size_t, std::string>> dirty_files_;  //!< (folder, file name)
  bool projects_changed_ = true;
  TranscriptFiles projects_answer_;
  // The whole-tree view.
  std::unordered_map<std::string, TreeFile> tree_;  //!< path → file
  std::unordered_set<std::string> tree_links_;      //!< paths of tree_ reached through a link
  std::unordered_set<std::string> dirty_paths_;
  std::vector<std::string> below_;  //!< folders below the projects that the last walk has not reached yet
  int deep_fd_ = -1;                //!< watches of the folders below the projects
  Watches deep_watches_;
  bool deep_ready_ = false;         //!< the folders below the projects are walked since the last full walk
  bool deep_walking_ = false;       //!< a caller walks them without the lock
  std::condition_variable deep_done_;
  bool tree_changed_ = true;
  TreeFiles tree_answer_;
};

}  // namespace mossdeck::transcripts
