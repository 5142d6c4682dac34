// The transcripts below a projects folder, kept current between collections.
//
// The first refresh walks the tree and puts an inotify watch on every folder (before
// reading it, so nothing created meanwhile is missed). Later refreshes read only the
// events that arrived since and stat the files they name, so a collection over tens of
// thousands of unchanged transcripts costs no system call per file.
//
// Whatever the watches cannot vouch for falls back to a full walk: no inotify or the
// watch limit reached, an overflowing event queue, a folder renamed or removed, the
// projects folder itself replaced. Transcripts reached through a symbolic link are
// stat'ed on every refresh, since changes behind the link raise no event here. And a
// full walk runs at least every `rewalk_seconds`, for file systems whose changes inotify
// never sees (network homes).
#pragma once

#include "usage/service.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace mossdeck::usage {

class TranscriptIndex {
 public:
  //! Seconds after which a refresh walks the whole tree again regardless of events.
  static constexpr double kRewalkSeconds = 120;

  //! One transcript file.
  struct Entry {
    FileStamp stamp;
    bool link = false;     //!< reached through a symbolic link
    TranscriptPtr parsed;  //!< for `stamp`; null until parsed
  };

  TranscriptIndex(fs::path root, unsigned threads, const Clock& clock, double rewalk_seconds = kRewalkSeconds);
  ~TranscriptIndex();
  TranscriptIndex(const TranscriptIndex&) = delete;
  TranscriptIndex& operator=(const TranscriptIndex&) = delete;

  //! Brings the entries up to date with the tree: new files appear, removed ones go, and
  //! a file whose stamp changed loses its parsed transcript. One caller at a time.
  void refresh();
  //! The transcripts by path, as of the last refresh.
  std::unordered_map<std::string, Entry>& entries() { return files_; }
  //! True while inotify vouches for the entries (for tests and diagnostics).
  bool watching() const { return fd_ >= 0 && !stale_; }

 private:
  void rebuild();
  void drain();
  void restat(const std::string& path);
  void close_watch();

  fs::path root_;
  unsigned threads_;
  const Clock& clock_;
  double rewalk_seconds_;
  double walked_at_ = 0;
  int fd_ = -1;
  bool stale_ = true;  //!< the next refresh must walk the tree
  std::unordered_map<int, std::string> dirs_;     //!< watch descriptor -> folder
  std::unordered_map<std::string, Entry> files_;  //!< path -> entry
  std::unordered_set<std::string> dirty_;         //!< paths to stat again
};

}  // namespace mossdeck::usage
