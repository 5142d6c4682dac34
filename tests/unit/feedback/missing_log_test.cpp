// The missing-translation log: what it records, its bounds, its file, and concurrent
// batches that must all arrive.
#include "feedback/missing_log.hpp"

#include "testlib.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace mossdeck::feedback {
namespace {

using testkit::TempDir;

// n counts copies of s, not bytes: repeat("가", 500) is 500 characters but 1500 bytes of UTF-8, so
// the length case below tells a limit on characters from one on bytes.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

Json logged(const fs::path& file) { return Json::parse(testkit::read_file(file)); }

TEST(MissingLog, RecordsDistinctTextsWithinBounds) {
  struct Case {
    const char* what;
    Json strings;
    Json log;  // the file afterwards
  };
  // The first row fixes both the order and the absence of trimming: a space (0x20) sorts before
  // "A" (0x41), and that before the Hangul syllables, while " Save " keeps its blanks. Blankness
  // goes beyond ASCII, since a text made only of U+3000 is skipped too.
  const Case cases[] = {
      {"texts as received, sorted by code", Json::array({"저장", " Save ", "Add"}), Json::array({" Save ", "Add", "저장"})},
      {"a text twice is kept once", Json::array({"Add", "Add"}), Json::array({"Add"})},
      {"numbers, blanks and nulls are skipped", Json::array({1, "  ", "\u3000", nullptr, Json::array({"x"})}), Json::array()},
      {"500 characters are kept, 501 are not",
       Json::array({repeat("가", 500), repeat("나", 501)}), Json::array({repeat("가", 500)})},
      {"a text instead of a list adds nothing", "Add", Json::array()},
      {"an object instead of a list adds nothing", Json{{"0", "Add"}}, Json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MissingLog log(dir.path() / MISSING_LOG_FILE);
    const Json r = log.record(c.strings);
    // The total is the size of the whole log after the call, not the number of texts sent or
    // added: {"Add", "Add"} answers 1.
    EXPECT_EQ(r, (Json{{"ok", true}, {"total", c.log.size()}}));
    // Parsing an absent or empty file would throw, so a batch that adds nothing must still leave a
    // file holding an empty list.
    EXPECT_EQ(logged(dir.path() / MISSING_LOG_FILE), c.log);
  }
}

TEST(MissingLog, FileIsOneSpaceIndentedUtf8) {
  TempDir dir;
  MissingLog log(dir.path() / MISSING_LOG_FILE);
  log.record(Json::array({"b", "저장"}));
  // A later batch is merged into the sorted list, not appended: "a" arrives last and ends up
  // first.
  log.record(Json::array({"a"}));
  EXPECT_EQ(testkit::read_file(dir.path() / MISSING_LOG_FILE), "[\n \"a\",\n \"b\",\n \"저장\"\n]");
}

TEST(MissingLog, StopsTakingNewTextsAtTheCap) {
  TempDir dir;
  const fs::path file = dir.path() / MISSING_LOG_FILE;
  Json full = Json::array();
  // Fills all places but one. Starting at 100000 keeps the numbers equally wide while there are
  // fewer than 900000, so the list is in text order as it is built; its first entry is the
  // "t100000" sent again below.
  for (std::size_t i = 0; i + 1 < kMaxTexts; ++i) full.push_back("t" + std::to_string(100000 + i));
  testkit::write_file(file, full.dump());
  MissingLog log(file);
  // One place left: the first new text takes it; a known one is no new text.
  EXPECT_EQ(log.record(Json::array({"t100000", "new-1", "new-2"})), (Json{{"ok", true}, {"total", kMaxTexts}}));
  // A full log is no failure: the answer stays ok and the total stays at the cap.
  EXPECT_EQ(log.record(Json::array({"new-3"})), (Json{{"ok", true}, {"total", kMaxTexts}}));
  const Json now = logged(file);
  ASSERT_EQ(now.size(), kMaxTexts);
  EXPECT_NE(std::find(now.begin(), now.end(), "new-1"), now.end());
  EXPECT_EQ(std::find(now.begin(), now.end(), "new-2"), now.end());
  EXPECT_EQ(std::find(now.begin(), now.end(), "new-3"), now.end());
}

TEST(MissingLog, DamagedFileIsAnErrorAndStaysAsItWas) {
  // Three kinds of damage: JSON cut short, JSON that is no list, and a list with an entry that is
  // no text. A number in a batch is merely skipped, but in the file it makes the whole file
  // damaged.
  for (const std::string damaged : {"[\"a\", ", "{\"a\": 1}", "[\"a\", 2]"}) {
    SCOPED_TRACE(damaged);
    TempDir dir;
    const fs::path file = dir.path() / MISSING_LOG_FILE;
    testkit::write_file(file, damaged);
    MissingLog log(file);
    const Json r = log.record(Json::array({"b"}));
    EXPECT_EQ(r["ok"], false);
    // value() gives "" when the key is absent, so a missing reason fails here as an empty one
    // does.
    EXPECT_FALSE(r.value("error", "").empty());
    EXPECT_EQ(testkit::read_file(file), damaged);
  }
}

TEST(MissingLog, ConcurrentBatchesLoseNothing) {
  TempDir dir;
  const fs::path file = dir.path() / MISSING_LOG_FILE;
  // One object is shared by all threads, so two batches that both read the old list before either
  // wrote it would lose texts here.
  MissingLog log(file);
  constexpr int kThreads = 8, kBatches = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int b = 0; b < kBatches; ++b)
        log.record(Json::array({"t" + std::to_string(t) + "-" + std::to_string(b), "shared"}));
    });
  for (auto& th : threads) th.join();
  // 8 threads with 25 batches each give 200 different texts, and "shared", sent 200 times, adds
  // one: 201.
  EXPECT_EQ(logged(file).size(), static_cast<std::size_t>(kThreads * kBatches + 1));
}

}  // namespace
}  // namespace mossdeck::feedback
