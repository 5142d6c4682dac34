/*
 * Turns a file's stat data into a stamp and keeps a mutex-guarded map from path to the last
 * transcript stored, which is handed back only while the caller's stamp equals the stored one.
 */
#include "usage/cache.hpp"

#include <sys/stat.h>

namespace mossdeck::usage {

std::optional<FileStamp> stamp_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                   static_cast<std::int64_t>(st.st_size)};
}

TranscriptPtr TranscriptCache::find(const std::string& path, const FileStamp& stamp) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(path);
  if (it == map_.end() || !(it->second.stamp == stamp)) return nullptr;
  return it->second.transcript;
}

void TranscriptCache::store(const std::string& path, const FileStamp& stamp, TranscriptPtr transcript) {
  std::lock_guard<std::mutex> lock(mu_);
  // Overwrites on a repeated path, so size() counts distinct paths, not stores.
  map_.insert_or_assign(path, Entry{stamp, std::move(transcript)});
}

std::size_t TranscriptCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.size();
}

}  // namespace mossdeck::usage
