// The transcripts directly inside the project folders of a projects folder, kept current
// between session lists.
//
// A walk reads every project folder and stats every transcript: one system call per
// file, thousands per list. So the first walk puts an inotify watch on the projects
// folder and on each project folder (before reading it, so that nothing created
// meanwhile is missed), and later lists only read the events that came since:
//   - a transcript written, truncated or touched: that one file is stat'ed again;
//   - a transcript created, removed or renamed in a project folder: that folder is
//     read again, so its files keep the order in which the folder lists them;
//   - anything else (a project folder added or removed, the projects folder replaced,
//     an overflowing event queue, a watch that cannot be added, no inotify at all):
//     the next list walks everything again, as it would without watches.
// Transcripts reached through a symbolic link are stat'ed on every list, since changes
// behind a link raise no event here, and a full walk runs at least every
// `rewalk_seconds`, for file systems whose changes inotify never sees.
//
// The answer is the list a fresh walk would give, newest file first, files of one
// modification time in walk order. It is shared, unchanged, until something changes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace mossdeck::sessions {

namespace fs = std::filesystem;

//! One transcript `<projects>/<project>/<sid>.jsonl`.
struct TranscriptFile {
  std::string project, sid;
  std::string path;
  long long mtime_ns = 0;
  long long size = 0;
  bool link = false;  //!< reached through a symbolic link
  double mtime() const { return static_cast<double>(mtime_ns) / 1e9; }
};

using TranscriptFiles = std::shared_ptr<const std::vector<TranscriptFile>>;

class TranscriptListing {
 public:
  //! Seconds after which a list walks the whole folder again whatever the events say.
  static constexpr double REWALK_SECONDS = 60;

  TranscriptListing(fs::path projects, unsigned threads, double rewalk_seconds = REWALK_SECONDS);
  ~TranscriptListing();
  TranscriptListing(const TranscriptListing&) = delete;
  TranscriptListing& operator=(const TranscriptListing&) = delete;

  //! The transcripts as they are now, newest first.
  TranscriptFiles files();
  //! True while the watches vouch for the last answer (for tests and diagnostics).
  bool watching() const;

 private:
  //! One project folder and its transcripts in directory order.
  struct Folder {
    std::string name;
    std::vector<TranscriptFile> files;
  };

  //! Walk everything again, watching what is walked.
  void rebuild();
  //! Read the waiting events; what they name is marked for refresh.
  void drain();
  //! Bring marked folders and files, and linked files, up to date.
  void refresh_marked();
  //! The sorted answer from the folders.
  void publish();
  void close_watch();

  const fs::path projects_;
  const unsigned threads_;
  const double rewalk_seconds_;
  mutable std::mutex mu_;
  int fd_ = -1;
  bool stale_ = true;  //!< the next list must walk everything
  bool changed_ = true;  //!< the answer must be built again
  std::chrono::steady_clock::time_point walked_at_{};
  int top_wd_ = -1;
  std::vector<Folder> folders_;                    //!< in directory order
  std::unordered_map<int, std::size_t> by_watch_;  //!< watch → index in folders_
  std::vector<std::size_t> dirty_folders_;
  std::vector<std::pair<std::size_t, std::string>> dirty_files_;  //!< (folder, file name)
  TranscriptFiles answer_;
};

}  // namespace mossdeck::sessions
