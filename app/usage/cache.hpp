// The per-file cache of parsed transcripts, shared by usage accounting and the
// experience and pace figures.
//
// An entry is keyed on the transcript's path and remembers the file's stamp: its
// modification time to the nanosecond and its size. A lookup with a different stamp
// misses, so a file is parsed again exactly when it changed. The size is part of the
// stamp because the kernel's file clock is coarse: two appends a few milliseconds apart
// can leave the same modification time behind.
//
// Entries are never evicted and never changed once stored (a store replaces the
// pointer). Every method takes the cache's own lock for the map access alone; parsing
// happens outside it, so two threads may parse one file at once and the later store
// wins, which is harmless because both results are equal.
#pragma once

#include "usage/transcript.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace mossdeck::usage {

namespace fs = std::filesystem;

//! What identifies one version of a file.
struct FileStamp {
  std::int64_t mtime_sec = 0;   //!< modification time, whole seconds
  std::int64_t mtime_nsec = 0;  //!< and nanoseconds
  std::int64_t size = 0;        //!< bytes
  bool operator==(const FileStamp&) const = default;
};

//! The stamp of a file (symbolic links followed); nothing when it cannot be read.
std::optional<FileStamp> stamp_of(const fs::path& file);

//! Parsed transcripts by path, each valid for one stamp.
class TranscriptCache {
 public:
  //! The entry for `path` if it was stored with exactly this stamp, else null.
  TranscriptPtr find(const std::string& path, const FileStamp& stamp) const;
  //! Stores (or replaces) the entry for `path`.
  void store(const std::string& path, const FileStamp& stamp, TranscriptPtr transcript);
  //! Number of entries.
  std::size_t size() const;

 private:
  struct Entry {
    FileStamp stamp;
    TranscriptPtr transcript;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> map_;
};

}  // namespace mossdeck::usage
