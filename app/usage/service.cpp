#include "usage/service.hpp"

#include "foundation/text.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>


namespace mossdeck::usage {

namespace {

unsigned resolve_threads(unsigned threads) { return threads > 0 ? threads : hardware_threads(); }

constexpr std::int64_t NS_PER_SECOND = 1000000000;

FileStamp stamp_from(long long mtime_ns, long long size) {
  // Floored, so that a time before the epoch splits as its stat did.
  std::int64_t sec = mtime_ns / NS_PER_SECOND, nsec = mtime_ns % NS_PER_SECOND;
  if (nsec < 0) {
    nsec += NS_PER_SECOND;
    --sec;
  }
  return {sec, nsec, size};
}

}  // namespace

std::vector<TranscriptFile> list_transcripts(const fs::path& projects, unsigned threads) {
  std::vector<TranscriptFile> out;
  for (auto& f : transcripts::walk_tree(projects, resolve_threads(threads)))
    out.push_back({std::move(f.path), stamp_from(f.mtime_ns, f.size)});
  return out;
}

UsageService::UsageService(transcripts::ProjectsTree& tree, const Clock& clock, unsigned threads)
    : tree_(tree), clock_(clock), threads_(resolve_threads(threads)) {}

UsageService::UsageService(fs::path projects, const Clock& clock, unsigned threads)
    : own_tree_(std::make_unique<transcripts::ProjectsTree>(std::move(projects), resolve_threads(threads))),
      tree_(*own_tree_), clock_(clock), threads_(resolve_threads(threads)) {}

UsageService::~UsageService() = default;

std::vector<TranscriptPtr> UsageService::collect() { return *snapshot(); }

Collection UsageService::snapshot() {
  std::lock_guard<std::mutex> serial(collect_mu_);
  const transcripts::TreeFiles files = tree_.tree_files();
  if (files == seen_ && last_) {
    // Nothing changed and nothing is left to parse: the same answer, without a pass.
    stats_.parsed = 0;
    stats_.parsed_bytes = 0;
    return last_;
  }
  if (files != seen_) {
    // Unchanged files keep what was parsed for them.
    std::unordered_map<std::string, Entry> next;
    next.reserve(files->size());
    for (const transcripts::TreeFile& f : *files) {
      Entry e{stamp_from(f.mtime_ns, f.size), nullptr};
      auto old = entries_.find(f.path);
      if (old != entries_.end() && old->second.stamp == e.stamp) e.parsed = std::move(old->second.parsed);
      next.emplace(f.path, std::move(e));
    }
    entries_ = std::move(next);
    seen_ = files;
  }
  auto& entries = entries_;
  struct Todo {
    const std::string* path;
    Entry* entry;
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
  auto out = std::make_shared<std::vector<TranscriptPtr>>();
  out->reserve(entries.size());
  for (const auto& [path, entry] : entries)
    if (entry.parsed) out->push_back(entry.parsed);
  stats.files = entries.size();
  stats.parsed = todo.size();
  for (const Todo& job : todo) stats.parsed_bytes += job.entry->stamp.size;
  stats_ = stats;
  // A file that could not be read is tried again next time, so such an answer is not kept.
  const bool complete = out->size() == entries.size();
  Collection answer = std::move(out);
  last_ = complete ? answer : nullptr;
  return answer;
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
