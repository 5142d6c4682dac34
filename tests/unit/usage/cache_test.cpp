/*
 * Checks that a parsed transcript is reused while its file's stamp stays the same and is parsed
 * again once the stamp differs. The first test drives the cache alone with made-up stamps. The
 * others write files into a temporary folder and call a UsageService on it, where the returned
 * pointers tell the story: an equal pointer is the stored parse, a different one a new parse. The
 * last test lets several threads ask one service for a report at the same time.
 */
#include "usage/cache.hpp"
#include "usage/report.hpp"
#include "usage/service.hpp"

#include "fixtures.hpp"
#include "testlib.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

namespace mossdeck::usage {
namespace {

using namespace fixtures;

// Sets a file's modification time to the nanosecond.
void set_mtime(const fs::path& p, long long sec, long nsec) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value here.
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Keys are "project/id". Two transcripts with the same key would collapse into one, so a check of
// the map's size also shows that the names differ.
std::map<std::string, TranscriptPtr> by_path(const std::vector<TranscriptPtr>& ts) {
  std::map<std::string, TranscriptPtr> m;
  for (const auto& t : ts) m[t->project + "/" + t->id] = t;
  return m;
}

TEST(TranscriptCache, HitsOnlyTheSameStamp) {
  TranscriptCache cache;
  auto t = std::make_shared<const ParsedTranscript>();
  // The fields are seconds, nanoseconds and size, in that order; the lookups below change one of
  // them at a time.
  const FileStamp stamp{100, 5, 42};
  EXPECT_EQ(cache.find("/a.jsonl", stamp), nullptr);
  cache.store("/a.jsonl", stamp, t);
  EXPECT_EQ(cache.find("/a.jsonl", stamp), t);
  EXPECT_EQ(cache.find("/a.jsonl", FileStamp{100, 6, 42}), nullptr);  // nanoseconds count
  EXPECT_EQ(cache.find("/a.jsonl", FileStamp{101, 5, 42}), nullptr);
  EXPECT_EQ(cache.find("/a.jsonl", FileStamp{100, 5, 43}), nullptr);  // so does the size
  EXPECT_EQ(cache.find("/b.jsonl", stamp), nullptr);
  auto newer = std::make_shared<const ParsedTranscript>();
  cache.store("/a.jsonl", FileStamp{200, 0, 42}, newer);
  EXPECT_EQ(cache.find("/a.jsonl", FileStamp{200, 0, 42}), newer);
  // A path holds one entry: storing under a new stamp replaced the old parse instead of adding a
  // second, hence the size of 1 below.
  EXPECT_EQ(cache.find("/a.jsonl", stamp), nullptr);
  EXPECT_EQ(cache.size(), 1u);
}

class CollectTest : public ::testing::Test {
 protected:
  testkit::TempDir home;
  fs::path projects = home / "projects";
  ManualClock clock{1740800000};
  void write(const std::string& rel, const std::vector<std::string>& records) {
    testkit::write_file(projects / rel, lines(records));
  }
};

TEST_F(CollectTest, ParsesChangedFilesOnlyAndLeavesTheRestUntouched) {
  write("p1/a.jsonl", {user("2025-03-01T10:00:00Z"), assistant(Turn{.in = 5})});
  write("p1/b.jsonl", {assistant(Turn{.in = 7})});
  write("p2/c.jsonl", {assistant(Turn{.in = 9})});
  // Pins the time to a known nanosecond, so that the later step from 111 to 112 is the file's only
  // change.
  set_mtime(projects / "p1/a.jsonl", 1740000000, 111);
  UsageService usage(projects, clock, 4);

  // `first` keeps its transcripts alive for the whole test. A new parse therefore cannot land at
  // an old address and pass for the stored one.
  auto first = by_path(usage.collect());
  ASSERT_EQ(first.size(), 3u);
  auto again = by_path(usage.collect());
  for (const auto& [name, t] : first) EXPECT_EQ(again[name], t) << name << " was parsed again";

  // One record more: only that file is parsed again, and its new content shows.
  testkit::write_file(projects / "p1/b.jsonl", lines({assistant(Turn{.in = 7}), assistant(Turn{.in = 1})}));
  auto changed = by_path(usage.collect());
  EXPECT_NE(changed["p1/b"], first["p1/b"]);
  // Both turns fall on the fixture's default day and carry no ids, so the first day holds 7 + 1 =
  // 8 input tokens.
  EXPECT_EQ(changed["p1/b"]->days.at(0).second.tokens.in, 8);
  EXPECT_EQ(changed["p1/a"], first["p1/a"]);
  EXPECT_EQ(changed["p2/c"], first["p2/c"]);

  // A new modification time alone, one nanosecond later, counts as a change too.
  set_mtime(projects / "p1/a.jsonl", 1740000000, 112);
  EXPECT_NE(by_path(usage.collect())["p1/a"], first["p1/a"]);

  // A removed file is no longer collected.
  fs::remove(projects / "p2/c.jsonl");
  EXPECT_EQ(usage.collect().size(), 2u);
}

TEST_F(CollectTest, FindsTranscriptsAtAnyDepthAndNothingElse) {
  write("p1/s.jsonl", {user("2025-03-01T10:00:00Z")});
  write("p1/s/subagents/agent-x.jsonl", {user("2025-03-01T10:00:00Z")});
  write("p1/s/subagents/deeper/agent-y.jsonl", {user("2025-03-01T10:00:00Z")});
  write("p1/notes.txt", {user("2025-03-01T10:00:00Z")});
  write("p1/s.jsonl.bak", {user("2025-03-01T10:00:00Z")});
  // A folder whose name ends in .jsonl must not be taken for a transcript.
  fs::create_directories(projects / "p1/folder.jsonl");
  write("top.jsonl", {user("2025-03-01T10:00:00Z")});
  fs::create_symlink(projects / "p1/s.jsonl", projects / "p1/link.jsonl");
  fs::create_directory_symlink(projects / "p1", projects / "loop");  // not followed
  UsageService usage(projects, clock, 2);
  std::vector<std::string> names;
  for (const auto& t : usage.collect()) names.push_back(t->project + "/" + t->id);
  // Sorted because the test does not rely on the order in which collect() returns transcripts.
  std::sort(names.begin(), names.end());
  // The project is the name of the folder that directly holds the file: top.jsonl belongs to
  // "projects" and agent-y to "deeper". A link to a file counts as a transcript under its own
  // name.
  EXPECT_EQ(names, (std::vector<std::string>{"deeper/agent-y", "p1/link", "p1/s", "projects/top", "subagents/agent-x"}));
}

TEST_F(CollectTest, MissingFolderGivesNothing) {
  UsageService usage(home / "nowhere", clock);
  EXPECT_TRUE(usage.collect().empty());
}

TEST_F(CollectTest, ConcurrentReportsAgree) {
  for (int i = 0; i < 40; ++i)
    write("p" + std::to_string(i % 5) + "/s" + std::to_string(i) + ".jsonl",
          {user("2025-03-01T10:00:00Z"), assistant(Turn{.in = i, .out = 1, .msg_id = "m", .request_id = "r"})});
  // Nothing is collected beforehand, so all six threads may find the cache empty and fill it
  // together.
  UsageService usage(projects, clock, 3);
  // Sized before the threads start: each one writes its own string, and no element moves while a
  // thread holds a reference to it.
  std::vector<std::string> answers(6);
  std::vector<std::thread> threads;
  for (auto& a : answers) threads.emplace_back([&] { a = aggregate_usage(usage, "2025-01-01", "2025-12-31").dump(); });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, answers[0]);
  // One entry for each file, however many threads parsed it.
  EXPECT_EQ(usage.cache().size(), 40u);
}

}  // namespace
}  // namespace mossdeck::usage
