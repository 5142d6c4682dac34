#include "transcripts/tree.hpp"

#include "foundation/parallel.hpp"
#include "foundation/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace mossdeck::transcripts {

namespace detail {

//! What a walk below a project folder found.
struct DeepWalk {
  bool ok = true;  //!< every watch that was asked for was added
  std::vector<std::pair<int, std::string>> watches;  //!< (watch, folder), with the depth below
  std::vector<int> depths;
  std::vector<TreeFile> files;
};

}  // namespace detail

using detail::DeepWalk;

namespace {

//! More threads than this only queue on the same disk.
constexpr unsigned MAX_THREADS = 16;
//! Everything that changes which transcripts a folder holds or what they contain, and
//! the folder's own removal. Links are followed for the projects folder and the project
//! folders (either may be one), never below.
constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr std::uint32_t DEEP_WATCH_MASK = WATCH_MASK | IN_DONT_FOLLOW;
//! Events that change which entries a folder holds.
constexpr std::uint32_t ENTRY_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
//! Events that end a watch.
constexpr std::uint32_t GONE_EVENTS = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
//! Folders below the projects that one thread walks before the lock is let go.
constexpr std::size_t BELOW_PER_THREAD = 8;
//! Bytes of events read at once.
constexpr std::size_t EVENT_BUFFER = 64 * 1024;
constexpr std::string_view TRANSCRIPT_EXT = ".jsonl";

long long mtime_ns_of(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

bool dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

bool transcript_name(std::string_view name) { return text::ends_with(name, TRANSCRIPT_EXT); }

//! A watch failure that only means the folder is gone already (its parent reports it).
bool vanished(int err) { return err == ENOENT || err == ENOTDIR; }

//! Closes a directory stream when it goes out of scope.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

//! The entry's type without following a link; DT_UNKNOWN when it cannot be told.
unsigned char type_of(int dfd, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type;
  struct stat st {};
  if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  return S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
}

//! Calls `fn(dfd, entry, type)` for every entry of folder `path` but `.` and `..`, in
//! directory order; a folder that cannot be read has none.
template <class Fn>
void for_each_entry(const std::string& path, Fn&& fn) {
  Dir dir(::opendir(path.c_str()));
  if (!dir) return;
  const int dfd = ::dirfd(dir.get());
  while (const dirent* e = ::readdir(dir.get()))
    if (!dot_or_dotdot(e->d_name)) fn(dfd, e, type_of(dfd, e));
}

//! The stat of a transcript entry of type `type`, following a link; false when it is no
//! `*.jsonl` regular file.
bool transcript_stat(int dfd, const dirent* e, unsigned char type, struct stat& st) {
  if (!transcript_name(e->d_name) || (type != DT_REG && type != DT_LNK)) return false;
  return ::fstatat(dfd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

//! An entry of the projects folder.
struct TopEntry {
  std::string name;
  bool real = true;  //!< a folder itself, not a link to one
};

//! The projects folder in directory order: its project folders (links to folders
//! count) and the transcripts lying directly in it.
void list_top(const std::string& root, std::vector<TopEntry>& projects, std::vector<TreeFile>& files) {
  for_each_entry(root, [&](int dfd, const dirent* e, unsigned char type) {
    if (type == DT_DIR) {
      projects.push_back({e->d_name, true});
      return;
    }
    struct stat st {};
    if (type == DT_LNK && ::fstatat(dfd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) {
      projects.push_back({e->d_name, false});
      return;
    }
    if (transcript_stat(dfd, e, type, st))
      files.push_back({root + "/" + e->d_name, mtime_ns_of(st), static_cast<long long>(st.st_size), type == DT_LNK});
  });
}

//! The transcripts directly inside one project folder, in directory order, and its real
//! sub-folders (for the whole tree).
void list_project(const std::string& root, const std::string& project, std::vector<TranscriptFile>& files,
                  std::vector<std::string>* subdirs) {
  const std::string folder = root + "/" + project;
  for_each_entry(folder, [&](int dfd, const dirent* e, unsigned char type) {
    if (type == DT_DIR) {
      if (subdirs) subdirs->push_back(folder + "/" + e->d_name);
      return;
    }
    struct stat st {};
    if (!transcript_stat(dfd, e, type, st)) return;
    const std::string_view name(e->d_name);
    TranscriptFile f;
    f.project = project;
    f.sid = std::string(name.substr(0, name.size() - TRANSCRIPT_EXT.size()));
    f.path = folder + "/" + e->d_name;
    f.mtime_ns = mtime_ns_of(st);
    f.size = static_cast<long long>(st.st_size);
    f.link = type == DT_LNK;
    files.push_back(std::move(f));
  });
}

//! Watches (when `fd` is one) and walks `dir` and everything below it; links to folders
//! are not followed.
void walk_deep(int fd, const std::string& dir, int depth, DeepWalk& out) {
  if (fd >= 0) {
    const int wd = ::inotify_add_watch(fd, dir.c_str(), DEEP_WATCH_MASK);
    if (wd < 0) {
      if (vanished(errno)) return;
      out.ok = false;  // the watch limit: the events cannot vouch, but the walk still counts
    } else {
      out.watches.emplace_back(wd, dir);
      out.depths.push_back(depth);
    }
  }
  std::vector<std::string> subdirs;
  for_each_entry(dir, [&](int dfd, const dirent* e, unsigned char type) {
    if (type == DT_DIR) {
      subdirs.push_back(dir + "/" + e->d_name);
      return;
    }
    struct stat st {};
    if (transcript_stat(dfd, e, type, st))
      out.files.push_back({dir + "/" + e->d_name, mtime_ns_of(st), static_cast<long long>(st.st_size), type == DT_LNK});
  });
  for (const std::string& sub : subdirs) walk_deep(fd, sub, depth + 1, out);
}

//! What the walk of one project folder found.
struct ProjectWalk {
  int wd = -1;
  int err = 0;
  std::vector<TranscriptFile> files;
  DeepWalk below;
};

unsigned resolve_threads(unsigned threads) { return threads ? threads : std::min(hardware_threads(), MAX_THREADS); }

TreeFile tree_file(const TranscriptFile& f) { return {f.path, f.mtime_ns, f.size, f.link}; }

bool any_link(const std::vector<TranscriptFile>& files) {
  return std::any_of(files.begin(), files.end(), [](const TranscriptFile& f) { return f.link; });
}

}  // namespace

std::vector<TreeFile> walk_tree(const fs::path& projects, unsigned threads) {
  const std::string root = projects.string();
  std::vector<TopEntry> tops;
  std::vector<TreeFile> out;
  list_top(root, tops, out);
  std::vector<ProjectWalk> walks(tops.size());
  parallel_for(tops.size(), resolve_threads(threads), [&](std::size_t i) {
    if (!tops[i].real) return;
    std::vector<std::string> subdirs;
    list_project(root, tops[i].name, walks[i].files, &subdirs);
    for (const std::string& sub : subdirs) walk_deep(-1, sub, 2, walks[i].below);
  });
  for (auto& w : walks) {
    for (const auto& f : w.files) out.push_back(tree_file(f));
    for (auto& f : w.below.files) out.push_back(std::move(f));
  }
  return out;
}

ProjectsTree::ProjectsTree(fs::path projects, unsigned threads, double rewalk_seconds)
    : root_(std::move(projects)), threads_(resolve_threads(threads)), rewalk_seconds_(rewalk_seconds) {}

ProjectsTree::~ProjectsTree() { close_watch(); }

bool ProjectsTree::watching() const {
  std::lock_guard<std::mutex> hold(mu_);
  return fd_ >= 0 && !stale_;
}

void ProjectsTree::close_watch() {
  if (fd_ >= 0) ::close(fd_);
  if (deep_fd_ >= 0) ::close(deep_fd_);
  fd_ = deep_fd_ = -1;
  watches_.clear();
  deep_watches_.clear();
  dirty_folders_.clear();
  dirty_files_.clear();
  dirty_paths_.clear();
}

void ProjectsTree::rebuild() {
  close_watch();
  ++walks_;
  deep_ready_ = false;
  walked_at_ = std::chrono::steady_clock::now();
  projects_changed_ = tree_changed_ = true;
  const std::string root = root_.string();
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  bool ok = fd_ >= 0;
  // Each folder is watched before it is read, so that nothing written meanwhile is lost.
  if (ok) {
    const int top = ::inotify_add_watch(fd_, root.c_str(), WATCH_MASK);
    ok = top >= 0;
    if (ok) watches_.emplace(top, Watched{root, 0});
  }
  std::vector<TopEntry> tops;
  std::vector<TreeFile> top_files;
  list_top(root, tops, top_files);
  std::vector<ProjectWalk> walks(tops.size());
  std::vector<std::vector<std::string>> subdirs(tops.size());
  const int fd = ok ? fd_ : -1;
  parallel_for(tops.size(), threads_, [&](std::size_t i) {
    ProjectWalk& w = walks[i];
    const std::string folder = root + "/" + tops[i].name;
    if (fd >= 0) {
      w.wd = ::inotify_add_watch(fd, folder.c_str(), WATCH_MASK);
      if (w.wd < 0) w.err = errno;
    }
    list_project(root, tops[i].name, w.files, tops[i].real ? &subdirs[i] : nullptr);
  });
  folders_.assign(tops.size(), Folder{});
  tree_.clear();
  tree_links_.clear();
  below_.clear();
  for (auto& f : top_files) put_tree_file(std::move(f));
  for (std::size_t i = 0; i < tops.size(); ++i) {
    ProjectWalk& w = walks[i];
    // A folder that vanished meanwhile is reported by the projects folder's watch; any
    // other failure (the watch limit) means the events cannot be trusted.
    if (ok && w.wd < 0 && !vanished(w.err)) ok = false;
    if (w.wd >= 0) watches_.emplace(w.wd, Watched{root + "/" + tops[i].name, 1, i, tops[i].real});
    if (tops[i].real)
      for (const auto& f : w.files) put_tree_file(tree_file(f));
    for (auto& sub : subdirs[i]) below_.push_back(std::move(sub));
    const bool links = any_link(w.files);
    folders_[i] = Folder{tops[i].name, tops[i].real, std::move(w.files), links};
  }
  stale_ = !ok;
  if (!ok) close_watch();  // walk again on every call until the watches can be trusted
}

void ProjectsTree::walk_below_locked() {
  std::vector<std::string> folders;
  folders.swap(below_);
  if (fd_ >= 0 && !stale_ && deep_fd_ < 0) deep_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  const int fd = fd_ >= 0 && !stale_ ? deep_fd_ : -1;
  std::vector<DeepWalk> deep(folders.size());
  parallel_for(folders.size(), threads_, [&](std::size_t k) { walk_deep(fd, folders[k], 2, deep[k]); });
  take_below(deep, fd >= 0);
}

void ProjectsTree::take_below(std::vector<DeepWalk>& deep, bool watched) {
  bool ok = watched;
  for (DeepWalk& d : deep) {
    ok = ok && d.ok;
    add_watches(deep_watches_, d.watches, d.depths);
    for (auto& f : d.files) put_tree_file(std::move(f));
  }
  deep_ready_ = true;
  // The watch limit, or no watches at all: the answer counts, and the next call walks all again.
  if (!ok) stale_ = true;
}

void ProjectsTree::add_watches(Watches& into, const std::vector<std::pair<int, std::string>>& watches,
                               const std::vector<int>& depths) {
  for (std::size_t k = 0; k < watches.size(); ++k) {
    // Named members, not a structured binding: clang before 16 cannot capture a binding.
    const int wd = watches[k].first;
    const std::string& path = watches[k].second;
    auto [from, to] = into.equal_range(wd);
    const bool known = std::any_of(from, to, [&](const auto& w) { return w.second.path == path; });
    if (!known) into.emplace(wd, Watched{path, depths[k]});
  }
}

void ProjectsTree::adopt_folder(const std::string& path, int depth) {
  // Before the whole-tree view is first asked for, nothing below the projects is walked.
  if (!deep_ready_) {
    if (depth == 2) below_.push_back(path);
    return;
  }
  DeepWalk found;
  walk_deep(deep_fd_, path, depth, found);
  if (!found.ok || deep_fd_ < 0) stale_ = true;
  add_watches(deep_watches_, found.watches, found.depths);
  for (auto& f : found.files) dirty_paths_.insert(std::move(f.path));
}

void ProjectsTree::drain(int fd, const Watches& watches) {
  alignas(inotify_event) char buf[EVENT_BUFFER];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: nothing more has happened
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        stale_ = true;
        continue;
      }
      auto [from, to] = watches.equal_range(ev->wd);
      if (from == to) continue;
      // A watched folder itself removed or renamed: walking again is simpler than mending.
      if (ev->mask & GONE_EVENTS) {
        stale_ = true;
        continue;
      }
      if (ev->len == 0) continue;
      const std::string_view name(ev->name);
      // Copied: adopting a folder adds watches, which may move the entries.
      std::vector<Watched> targets;
      for (auto it = from; it != to; ++it) targets.push_back(it->second);
      for (const Watched& w : targets) {
        if (w.depth == 0) {
          // An entry of the projects folder added, removed or renamed (a project folder,
          // or a link that may lead to one): walking again is simpler than mending.
          if (ev->mask & (IN_ISDIR | ENTRY_EVENTS)) stale_ = true;
          else if (transcript_name(name)) dirty_paths_.insert(w.path + "/" + std::string(name));
          continue;
        }
        if (ev->mask & IN_ISDIR) {
          if (w.whole && (ev->mask & (IN_CREATE | IN_MOVED_TO))) adopt_folder(w.path + "/" + std::string(name), w.depth + 1);
          else if (w.whole && (ev->mask & (IN_DELETE | IN_MOVED_FROM))) stale_ = true;
        }
        if (!transcript_name(name)) continue;
        if (w.whole && !(ev->mask & IN_ISDIR)) dirty_paths_.insert(w.path + "/" + std::string(name));
        if (w.depth != 1) continue;
        if (ev->mask & ENTRY_EVENTS) dirty_folders_.push_back(w.folder);
        else dirty_files_.emplace_back(w.folder, std::string(name));
      }
    }
  }
}

void ProjectsTree::put_tree_file(TreeFile file) {
  if (file.link) tree_links_.insert(file.path);
  else tree_links_.erase(file.path);
  auto it = tree_.find(file.path);
  if (it == tree_.end()) {
    std::string key = file.path;
    tree_.emplace(std::move(key), std::move(file));
    tree_changed_ = true;
  } else if (!(it->second == file)) {
    it->second = std::move(file);
    tree_changed_ = true;
  }
}

void ProjectsTree::restat_tree_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    tree_links_.erase(path);
    if (tree_.erase(path)) tree_changed_ = true;
    return;
  }
  struct stat lst {};
  const bool link = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  put_tree_file({path, mtime_ns_of(st), static_cast<long long>(st.st_size), link});
}

void ProjectsTree::relist(std::size_t f) {
  Folder& folder = folders_[f];
  folder.files.clear();
  list_project(root_.string(), folder.name, folder.files, nullptr);
  folder.links = any_link(folder.files);
  projects_changed_ = true;
}

void ProjectsTree::refresh_marked() {
  // The per-project view.
  std::sort(dirty_folders_.begin(), dirty_folders_.end());
  dirty_folders_.erase(std::unique(dirty_folders_.begin(), dirty_folders_.end()), dirty_folders_.end());
  for (std::size_t f : dirty_folders_) relist(f);
  auto restat = [&](TranscriptFile& file) {
    struct stat st {};
    if (::stat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (mtime_ns_of(st) != file.mtime_ns || static_cast<long long>(st.st_size) != file.size) {
      file.mtime_ns = mtime_ns_of(st);
      file.size = static_cast<long long>(st.st_size);
      projects_changed_ = true;
    }
    return true;
  };
  for (const auto& [f, name] : dirty_files_) {
    if (std::binary_search(dirty_folders_.begin(), dirty_folders_.end(), f)) continue;
    const std::string sid = name.substr(0, name.size() - TRANSCRIPT_EXT.size());
    auto& files = folders_[f].files;
    auto it = std::find_if(files.begin(), files.end(), [&](const TranscriptFile& t) { return t.sid == sid; });
    // Not listed, or no longer a file: the folder says what it holds now.
    if (it == files.end() || !restat(*it)) {
      relist(f);
      dirty_folders_.insert(std::upper_bound(dirty_folders_.begin(), dirty_folders_.end(), f), f);
    }
  }
  dirty_folders_.clear();
  dirty_files_.clear();
  // Changes behind a link raise no event here.
  for (std::size_t f = 0; f < folders_.size(); ++f) {
    if (!folders_[f].links) continue;
    bool gone = false;
    for (auto& file : folders_[f].files)
      if (file.link && !restat(file)) gone = true;
    if (gone) relist(f);
  }
  // The whole-tree view.
  for (const std::string& path : dirty_paths_) restat_tree_file(path);
  dirty_paths_.clear();
  const std::vector<std::string> links(tree_links_.begin(), tree_links_.end());
  for (const std::string& path : links) restat_tree_file(path);
}

void ProjectsTree::update() {
  if (fd_ >= 0 && !stale_) drain(fd_, watches_);
  if (deep_fd_ >= 0 && !stale_) drain(deep_fd_, deep_watches_);
  const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - walked_at_).count();
  if (fd_ < 0 || stale_ || since >= rewalk_seconds_) rebuild();
  else refresh_marked();
}

TranscriptFiles ProjectsTree::project_files() {
  std::lock_guard<std::mutex> hold(mu_);
  update();
  if (projects_changed_ || !projects_answer_) {
    auto all = std::make_shared<std::vector<TranscriptFile>>();
    for (const auto& folder : folders_) all->insert(all->end(), folder.files.begin(), folder.files.end());
    std::stable_sort(all->begin(), all->end(),
                     [](const TranscriptFile& a, const TranscriptFile& b) { return a.mtime_ns > b.mtime_ns; });
    // A walk that found what the last answer says keeps that answer, and what callers
    // built from it.
    if (!projects_answer_ || *projects_answer_ != *all) projects_answer_ = std::move(all);
    projects_changed_ = false;
  }
  return projects_answer_;
}

TreeFiles ProjectsTree::tree_files() {
  std::unique_lock<std::mutex> hold(mu_);
  update();
  // Another caller walks below the projects: its answer is this one's too.
  deep_done_.wait(hold, [&] { return !deep_walking_; });
  if (!deep_ready_ && fd_ >= 0 && !stale_) {
    // The first ask since the last full walk: the folders below the projects are walked
    // (and watched, on a descriptor of their own) without the lock, so that the
    // per-project view never waits for them.
    std::vector<std::string> folders;
    folders.swap(below_);
    const std::uint64_t walk = walks_;
    deep_walking_ = true;
    hold.unlock();
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    std::vector<DeepWalk> deep(folders.size());
    parallel_for(folders.size(), threads_, [&](std::size_t k) { walk_deep(fd, folders[k], 2, deep[k]); });
    hold.lock();
    deep_walking_ = false;
    deep_done_.notify_all();
    if (walk == walks_ && fd_ >= 0) {
      deep_fd_ = fd;
      take_below(deep, fd >= 0);
    } else if (fd >= 0) {
      ::close(fd);  // walked all again meanwhile: what it found is gone, below_ names the new folders
    }
  }
  // What changed while the lock was let go; folders created meanwhile; and, after a
  // full walk the events cannot vouch for, the whole walk under the lock.
  if (deep_ready_ && fd_ >= 0 && !stale_) update();
  if (!deep_ready_ || !below_.empty()) walk_below_locked();
  if (tree_changed_ || !tree_answer_) {
    auto all = std::make_shared<std::vector<TreeFile>>();
    all->reserve(tree_.size());
    for (const auto& [path, file] : tree_) all->push_back(file);
    tree_answer_ = std::move(all);
    tree_changed_ = false;
  }
  return tree_answer_;
}

}  // namespace mossdeck::transcripts
