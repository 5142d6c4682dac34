#include "usage/index.hpp"

#include "foundation/text.hpp"

#include <cerrno>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mossdeck::usage {

namespace {

constexpr std::string_view kTranscriptExt = ".jsonl";

// Everything that can change which transcripts a folder holds or what they contain.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                     IN_EXCL_UNLINK;

FileStamp stamp_from(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
          static_cast<std::int64_t>(st.st_size)};
}

// What one walker found below one folder.
struct Found {
  bool ok = true;
  std::vector<std::pair<int, std::string>> watches;
  std::vector<std::pair<std::string, TranscriptIndex::Entry>> files;
  std::vector<std::string> subdirs;  // of the top folder only, when not descending
};

// Watches `dir` and everything below it, then lists it; `descend` false leaves the
// sub-folders in `found.subdirs` for other walkers. Only the top folder may be reached
// through a symbolic link (a projects folder linked elsewhere by a dotfile manager).
void watch_walk(int fd, const std::string& dir, Found& found, bool descend, bool top = false) {
  const int wd = ::inotify_add_watch(fd, dir.c_str(), top ? kWatchMask & ~IN_DONT_FOLLOW : kWatchMask);
  if (wd < 0) {
    // A folder that vanished meanwhile is simply not there; anything else (the watch
    // limit) means the events cannot be trusted.
    if (errno != ENOENT && errno != ENOTDIR) found.ok = false;
    return;
  }
  found.watches.emplace_back(wd, dir);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int dfd = ::dirfd(d);
  std::vector<std::string> subdirs;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    struct stat st {};
    if (type == DT_UNKNOWN) {
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      subdirs.emplace_back(dir + "/" + e->d_name);
      continue;
    }
    if (!text::ends_with(name, kTranscriptExt) || (type != DT_REG && type != DT_LNK)) continue;
    if (::fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    found.files.push_back({dir + "/" + e->d_name, {stamp_from(st), type == DT_LNK, nullptr}});
  }
  ::closedir(d);
  if (!descend) {
    found.subdirs = std::move(subdirs);
    return;
  }
  for (const std::string& sub : subdirs) watch_walk(fd, sub, found, true);
}

}  // namespace

TranscriptIndex::TranscriptIndex(fs::path root, unsigned threads, const Clock& clock, double rewalk_seconds)
    : root_(std::move(root)), threads_(threads), clock_(clock), rewalk_seconds_(rewalk_seconds) {}

TranscriptIndex::~TranscriptIndex() { close_watch(); }

void TranscriptIndex::close_watch() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  dirs_.clear();
  dirty_.clear();
}

void TranscriptIndex::rebuild() {
  close_watch();
  std::unordered_map<std::string, Entry> old = std::move(files_);
  files_.clear();
  walked_at_ = clock_.now();
  stale_ = true;
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  bool ok = fd_ >= 0;
  if (ok) {
    // The top folder first, then its folders in parallel, as list_transcripts does.
    Found top;
    watch_walk(fd_, root_.string(), top, false, true);
    std::vector<Found> found(top.subdirs.size());
    parallel_for(top.subdirs.size(), threads_,
                 [&](std::size_t i, unsigned) { watch_walk(fd_, top.subdirs[i], found[i], true); });
    found.push_back(std::move(top));
    for (Found& f : found) {
      ok = ok && f.ok;
      for (auto& [wd, dir] : f.watches) dirs_[wd] = std::move(dir);
      for (auto& [path, entry] : f.files) files_.insert_or_assign(std::move(path), std::move(entry));
    }
    ok = ok && !dirs_.empty();  // a missing projects folder is walked again next time
  }
  if (!ok) {
    close_watch();
    files_.clear();
    for (TranscriptFile& f : list_transcripts(root_, threads_)) files_[std::move(f.path)] = Entry{f.stamp, false, nullptr};
  } else {
    stale_ = false;
  }
  // Unchanged files keep what was parsed for them.
  for (auto& [path, entry] : files_) {
    auto it = old.find(path);
    if (it != old.end() && it->second.stamp == entry.stamp) entry.parsed = std::move(it->second.parsed);
  }
}

void TranscriptIndex::drain() {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: no more events
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        stale_ = true;
        continue;
      }
      auto dir = dirs_.find(ev->wd);
      if (dir == dirs_.end()) continue;
      // A watched folder itself removed or renamed: rebuilding is simpler than mending.
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        stale_ = true;
        continue;
      }
      if (ev->len == 0) continue;
      const std::string_view name(ev->name);
      std::string path = dir->second + "/" + std::string(name);
      if (ev->mask & IN_ISDIR) {
        if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
          Found f;
          watch_walk(fd_, path, f, true);
          if (!f.ok) stale_ = true;
          for (auto& [wd, d] : f.watches) dirs_[wd] = std::move(d);
          for (auto& [p, entry] : f.files) dirty_.insert(std::move(p));
        } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
          stale_ = true;
        }
        continue;
      }
      if (text::ends_with(name, kTranscriptExt)) dirty_.insert(std::move(path));
    }
  }
}

void TranscriptIndex::restat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    files_.erase(path);
    return;
  }
  struct stat lst {};
  const bool link = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  const FileStamp stamp = stamp_from(st);
  auto [it, fresh] = files_.try_emplace(path, Entry{stamp, link, nullptr});
  if (!fresh && !(it->second.stamp == stamp)) it->second = Entry{stamp, link, nullptr};
}

void TranscriptIndex::refresh() {
  if (fd_ >= 0 && !stale_) drain();
  const double since = clock_.now() - walked_at_;
  if (fd_ < 0 || stale_ || since >= rewalk_seconds_ || since < 0) {
    rebuild();
    return;
  }
  for (const std::string& path : dirty_) restat(path);
  dirty_.clear();
  std::vector<std::string> links;
  for (const auto& [path, entry] : files_)
    if (entry.link) links.push_back(path);
  for (const std::string& path : links) restat(path);
}

}  // namespace mossdeck::usage
