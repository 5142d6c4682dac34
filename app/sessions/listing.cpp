#include "sessions/listing.hpp"

#include "foundation/text.hpp"
#include "sessions/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace mossdeck::sessions {

namespace {

//! Everything that changes which transcripts a folder holds or what they contain, and
//! the folder's own removal. Links are followed: a project folder may be one.
constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
//! Events that change which entries a folder holds.
constexpr std::uint32_t ENTRY_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
//! Events that end a watch.
constexpr std::uint32_t GONE_EVENTS = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
constexpr std::string_view TRANSCRIPT_EXT = ".jsonl";

long long mtime_ns_of(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

bool dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

//! Closes a directory stream when it goes out of scope.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

//! True when the entry names a folder, following a symbolic link.
bool entry_is_dir(DIR* dir, const dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

//! The project folders of the projects folder, in directory order.
std::vector<std::string> list_projects(const std::string& projects) {
  std::vector<std::string> out;
  Dir dir(::opendir(projects.c_str()));
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir.get()))
    if (!dot_or_dotdot(e->d_name) && entry_is_dir(dir.get(), e)) out.emplace_back(e->d_name);
  return out;
}

//! The transcripts directly inside one project folder, in directory order.
std::vector<TranscriptFile> list_folder(const std::string& projects, const std::string& project) {
  std::vector<TranscriptFile> out;
  const std::string folder = projects + "/" + project;
  Dir dir(::opendir(folder.c_str()));
  if (!dir) return out;
  const int dfd = ::dirfd(dir.get());
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name(e->d_name);
    if (!text::ends_with(name, TRANSCRIPT_EXT)) continue;
    // Relative to the open folder: one name to look up, not the whole path again.
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    bool link = e->d_type == DT_LNK;
    if (e->d_type == DT_UNKNOWN) {
      struct stat lst {};
      link = ::fstatat(dfd, e->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
    }
    TranscriptFile f;
    f.project = project;
    f.sid = std::string(name.substr(0, name.size() - TRANSCRIPT_EXT.size()));
    f.path = folder + "/" + e->d_name;
    f.mtime_ns = mtime_ns_of(st);
    f.size = static_cast<long long>(st.st_size);
    f.link = link;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

TranscriptListing::TranscriptListing(fs::path projects, unsigned threads, double rewalk_seconds)
    : projects_(std::move(projects)), threads_(std::max(1u, threads)), rewalk_seconds_(rewalk_seconds) {}

TranscriptListing::~TranscriptListing() { close_watch(); }

bool TranscriptListing::watching() const {
  std::lock_guard<std::mutex> hold(mu_);
  return fd_ >= 0 && !stale_;
}

void TranscriptListing::close_watch() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  top_wd_ = -1;
  by_watch_.clear();
  dirty_folders_.clear();
  dirty_files_.clear();
}

void TranscriptListing::rebuild() {
  close_watch();
  walked_at_ = std::chrono::steady_clock::now();
  changed_ = true;
  const std::string projects = projects_.string();
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  bool ok = fd_ >= 0;
  // Each folder is watched before it is read, so that nothing written meanwhile is lost.
  if (ok) {
    top_wd_ = ::inotify_add_watch(fd_, projects.c_str(), WATCH_MASK);
    ok = top_wd_ >= 0;
  }
  const std::vector<std::string> names = list_projects(projects);
  folders_.assign(names.size(), Folder{});
  std::vector<int> watches(names.size(), -1), errors(names.size(), 0);
  scan::parallel_for(names.size(), threads_, [&](std::size_t i) {
    if (ok) {
      watches[i] = ::inotify_add_watch(fd_, (projects + "/" + names[i]).c_str(), WATCH_MASK);
      if (watches[i] < 0) errors[i] = errno;
    }
    folders_[i].name = names[i];
    folders_[i].files = list_folder(projects, names[i]);
  });
  for (std::size_t i = 0; ok && i < names.size(); ++i) {
    // A folder that vanished meanwhile is reported by the projects folder's watch;
    // any other failure (the watch limit) means the events cannot be trusted.
    if (watches[i] < 0 && errors[i] != ENOENT && errors[i] != ENOTDIR) ok = false;
    if (watches[i] >= 0) by_watch_.emplace(watches[i], i);
  }
  stale_ = !ok;
  if (!ok) close_watch();  // walk again on every list until watches can be trusted
}

void TranscriptListing::drain() {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: nothing more has happened
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        stale_ = true;
        continue;
      }
      if (ev->wd == top_wd_) {
        // A project folder added, removed or renamed, or the projects folder itself gone:
        // walking again is simpler than mending. Files here are no transcripts.
        if (ev->mask & (GONE_EVENTS | IN_ISDIR | ENTRY_EVENTS)) stale_ = true;
        continue;
      }
      auto [from, to] = by_watch_.equal_range(ev->wd);
      if (from == to) continue;
      if (ev->mask & GONE_EVENTS) {
        stale_ = true;
        continue;
      }
      if (ev->len == 0 || !text::ends_with(std::string_view(ev->name), TRANSCRIPT_EXT)) continue;
      for (auto it = from; it != to; ++it) {
        if (ev->mask & ENTRY_EVENTS) dirty_folders_.push_back(it->second);
        else dirty_files_.emplace_back(it->second, ev->name);
      }
    }
  }
}

void TranscriptListing::refresh_marked() {
  const std::string projects = projects_.string();
  std::sort(dirty_folders_.begin(), dirty_folders_.end());
  dirty_folders_.erase(std::unique(dirty_folders_.begin(), dirty_folders_.end()), dirty_folders_.end());
  auto relist = [&](std::size_t f) {
    folders_[f].files = list_folder(projects, folders_[f].name);
    changed_ = true;
  };
  for (std::size_t f : dirty_folders_) relist(f);
  auto restat = [&](TranscriptFile& file) {
    struct stat st {};
    if (::stat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (mtime_ns_of(st) != file.mtime_ns || static_cast<long long>(st.st_size) != file.size) {
      file.mtime_ns = mtime_ns_of(st);
      file.size = static_cast<long long>(st.st_size);
      changed_ = true;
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
      dirty_folders_.push_back(f);
      std::sort(dirty_folders_.begin(), dirty_folders_.end());
    }
  }
  dirty_folders_.clear();
  dirty_files_.clear();
  // Changes behind a link raise no event here.
  for (std::size_t f = 0; f < folders_.size(); ++f) {
    bool gone = false;
    for (auto& file : folders_[f].files)
      if (file.link && !restat(file)) gone = true;
    if (gone) relist(f);
  }
}

void TranscriptListing::publish() {
  if (!changed_ && answer_) return;
  auto all = std::make_shared<std::vector<TranscriptFile>>();
  for (const auto& folder : folders_) all->insert(all->end(), folder.files.begin(), folder.files.end());
  std::stable_sort(all->begin(), all->end(),
                   [](const TranscriptFile& a, const TranscriptFile& b) { return a.mtime_ns > b.mtime_ns; });
  answer_ = std::move(all);
  changed_ = false;
}

TranscriptFiles TranscriptListing::files() {
  std::lock_guard<std::mutex> hold(mu_);
  if (fd_ >= 0 && !stale_) drain();
  const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - walked_at_).count();
  if (fd_ < 0 || stale_ || since >= rewalk_seconds_) rebuild();
  else refresh_marked();
  publish();
  return answer_;
}

}  // namespace mossdeck::sessions
