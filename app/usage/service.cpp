#include "usage/service.hpp"

#include "foundation/text.hpp"
#include "usage/index.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mossdeck::usage {

namespace {

constexpr std::string_view kTranscriptExt = ".jsonl";

unsigned resolve_threads(unsigned threads) { return threads > 0 ? threads : hardware_threads(); }

FileStamp stamp_from(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
          static_cast<std::int64_t>(st.st_size)};
}

// Adds the transcripts at any depth below the folder `dir` to `out`.
void walk(const std::string& dir, std::vector<TranscriptFile>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int fd = ::dirfd(d);
  std::vector<std::string> subdirs;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const bool transcript = text::ends_with(name, kTranscriptExt);
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      subdirs.emplace_back(dir + "/" + e->d_name);
      continue;
    }
    if (!transcript || (type != DT_REG && type != DT_LNK)) continue;
    struct stat st {};
    // Follows a link to a file; a link to a folder or a dangling one is no transcript.
    if (::fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({dir + "/" + e->d_name, stamp_from(st)});
  }
  ::closedir(d);
  for (const std::string& sub : subdirs) walk(sub, out);
}

}  // namespace

std::vector<TranscriptFile> list_transcripts(const fs::path& projects, unsigned threads) {
  // The top level alone first; then each project folder is walked by one worker.
  std::vector<TranscriptFile> top;
  std::vector<std::string> dirs;
  const std::string root = projects.string();
  DIR* d = ::opendir(root.c_str());
  if (!d) return top;
  const int fd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (e->d_type == DT_DIR) {
      dirs.emplace_back(root + "/" + e->d_name);
      continue;
    }
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      dirs.emplace_back(root + "/" + e->d_name);
      continue;
    }
    if (!text::ends_with(name, kTranscriptExt)) continue;
    if (::fstatat(fd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) top.push_back({root + "/" + e->d_name, stamp_from(st)});
  }
  ::closedir(d);

  std::vector<std::vector<TranscriptFile>> found(dirs.size());
  parallel_for(dirs.size(), resolve_threads(threads), [&](std::size_t i, unsigned) { walk(dirs[i], found[i]); });
  std::size_t total = top.size();
  for (const auto& f : found) total += f.size();
  top.reserve(total);
  for (auto& f : found) std::move(f.begin(), f.end(), std::back_inserter(top));
  return top;
}

UsageService::UsageService(fs::path projects, const Clock& clock, unsigned threads)
    : projects_(std::move(projects)), clock_(clock), threads_(resolve_threads(threads)),
      index_(std::make_unique<TranscriptIndex>(projects_, threads_, clock_)) {}

UsageService::~UsageService() = default;

std::vector<TranscriptPtr> UsageService::collect() {
  std::lock_guard<std::mutex> serial(collect_mu_);
  index_->refresh();
  auto& entries = index_->entries();
  struct Todo {
    const std::string* path;
    TranscriptIndex::Entry* entry;
  };
  std::vector<Todo> todo;
  CollectStats stats;
  for (auto& [path, entry] : entries) {
    stats.bytes += entry.stamp.size;
    if (entry.parsed) continue;
    entry.parsed = cache_.find(path, entry.stamp);  // perhaps parsed by another reader
    if (!entry.parsed) todo.push_back({&path, &entry});
  }
  // Largest first, so that no worker is left with a big file at the end.
  std::sort(todo.begin(), todo.end(),
            [](const Todo& a, const Todo& b) { return a.entry->stamp.size > b.entry->stamp.size; });
  const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(threads_, std::max<std::size_t>(todo.size(), 1)));
  std::vector<std::unique_ptr<TranscriptParser>> parsers(workers);
  parallel_for(todo.size(), workers, [&](std::size_t k, unsigned w) {
    const Todo& job = todo[k];
    if (!parsers[w]) parsers[w] = std::make_unique<TranscriptParser>();
    std::optional<ParsedTranscript> parsed = parsers[w]->parse_file(*job.path, job.entry->stamp.size);
    if (!parsed) return;  // vanished or unreadable since the walk: skipped, tried again next time
    auto t = std::make_shared<ParsedTranscript>(std::move(*parsed));
    name_transcript(*t, *job.path);
    // Stored with the stamp read before parsing: a file that changes meanwhile is
    // simply parsed again next time.
    cache_.store(*job.path, job.entry->stamp, t);
    job.entry->parsed = std::move(t);
  });
  std::vector<TranscriptPtr> out;
  out.reserve(entries.size());
  for (const auto& [path, entry] : entries)
    if (entry.parsed) out.push_back(entry.parsed);
  stats.files = entries.size();
  stats.parsed = todo.size();
  for (const Todo& job : todo) stats.parsed_bytes += job.entry->stamp.size;
  stats_ = stats;
  return out;
}

CollectStats UsageService::last_collect() const {
  std::lock_guard<std::mutex> lock(collect_mu_);
  return stats_;
}

void UsageService::set_pace(PaceFn fn) {
  std::lock_guard<std::mutex> lock(pace_mu_);
  pace_ = std::move(fn);
}

std::optional<Json> UsageService::pace(const std::vector<TranscriptPtr>& transcripts, const std::string& today) const {
  PaceFn fn;
  {
    std::lock_guard<std::mutex> lock(pace_mu_);
    fn = pace_;
  }
  if (!fn) return std::nullopt;
  return fn(transcripts, today);
}

}  // namespace mossdeck::usage
