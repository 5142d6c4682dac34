// Finding the transcripts below the projects folder and bringing the cache up to date.
//
// A collection takes the whole-tree view of the transcript tree (transcripts/tree.hpp),
// which inotify keeps current; while the tree hands out the same answer, nothing is
// looked at again. Files whose stamp the cache does not hold are parsed on a pool of
// threads, largest first, and stored. With nothing changed, a collection reads no
// transcript at all.
#pragma once

#include "foundation/json.hpp"

#include "foundation/clock.hpp"
#include "foundation/parallel.hpp"
#include "transcripts/tree.hpp"
#include "usage/cache.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace mossdeck::usage {

namespace fs = std::filesystem;

//! A transcript found by the walk.
struct TranscriptFile {
  std::string path;
  FileStamp stamp;
};

//! Every regular file named "*.jsonl" at any depth below `projects` (symbolic links to
//! folders are not followed), with its stamp; files whose stamp cannot be read are left
//! out. A missing folder gives none. `threads` 0 means one per core.
std::vector<TranscriptFile> list_transcripts(const fs::path& projects, unsigned threads = 0);

//! Extra members computed over the same collection (the pace figure), given the
//! transcripts and today's date.
using PaceFn = std::function<Json(const std::vector<TranscriptPtr>&, const std::string& today)>;

//! The transcripts of one collection.
using Collection = std::shared_ptr<const std::vector<TranscriptPtr>>;

//! What the last collection found and did.
struct CollectStats {
  std::size_t files = 0;          //!< transcripts found
  std::size_t parsed = 0;         //!< of them parsed, the rest came from the cache
  std::int64_t bytes = 0;         //!< size of all transcripts found
  std::int64_t parsed_bytes = 0;  //!< size of those parsed
};

//! Usage accounting over one projects folder: the cache, the clock and the threads.
class UsageService {
 public:
  //! Over the process's transcript tree. `threads` 0 means one per core.
  UsageService(transcripts::ProjectsTree& tree, const Clock& clock, unsigned threads = 0);
  //! The same over a tree of its own (tests, tools).
  UsageService(fs::path projects, const Clock& clock, unsigned threads = 0);
  ~UsageService();

  //! The transcripts below the projects folder, parsed or from the cache. Collections
  //! run one at a time, so a request that arrives during the warm-up waits for it and
  //! then finds the cache full instead of parsing every file a second time.
  std::vector<TranscriptPtr> collect();
  //! The same collection as one shared object, which stays the very same object while
  //! nothing in the tree changed: callers may keep what they derived from it and compare
  //! pointers to know whether it still holds.
  Collection snapshot();

  const fs::path& projects() const { return tree_.root(); }
  const Clock& clock() const { return clock_; }
  unsigned threads() const { return threads_; }
  TranscriptCache& cache() { return cache_; }
  //! Figures of the last collection.
  CollectStats last_collect() const;

  //! Sets the function whose result GET /api/usage adds as `pace`.
  void set_pace(PaceFn fn);
  //! The pace member for a collection; nothing when no function was set.
  std::optional<Json> pace(const std::vector<TranscriptPtr>& transcripts, const std::string& today) const;

 private:
  //! One transcript of the tree and what was parsed of it.
  struct Entry {
    FileStamp stamp;
    TranscriptPtr parsed;  //!< for `stamp`; null until parsed
  };

  std::unique_ptr<transcripts::ProjectsTree> own_tree_;  //!< when not given one
  transcripts::ProjectsTree& tree_;
  const Clock& clock_;
  unsigned threads_;
  TranscriptCache cache_;
  mutable std::mutex collect_mu_;
  // Guarded by collect_mu_.
  transcripts::TreeFiles seen_;  //!< the tree's answer `entries_` follows
  std::unordered_map<std::string, Entry> entries_;  //!< path → entry
  Collection last_;  //!< what the last collection answered, when every entry was parsed
  CollectStats stats_;
  mutable std::mutex pace_mu_;
  PaceFn pace_;
};

//! Spreads work over threads (foundation/parallel.hpp).
using mossdeck::parallel_for;

}  // namespace mossdeck::usage
