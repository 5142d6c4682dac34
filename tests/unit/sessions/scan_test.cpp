// The fast readers must answer exactly what the plain forms they replace answer.
#include "sessions/scan.hpp"

#include "foundation/text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>

#include "fixture.hpp"

using namespace mossdeck;
using namespace mossdeck::sessions;
using namespace mossdeck::sessionstest;

namespace {

//! The search as it was first written: decode, cut, lower, then look.
bool plain_head_contains(const fs::path& file, const std::string& needle, std::size_t chars) {
  std::ifstream in(file, std::ios::binary);
  std::string buf(chars * 4, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  buf.resize(static_cast<std::size_t>(in.gcount()));
  return text::lower(text::head(text::valid_utf8(buf), chars)).find(needle) != std::string::npos;
}

//! A random text of ASCII, Korean, case-changing letters and broken UTF-8.
std::string random_text(std::mt19937& rng, std::size_t pieces) {
  static const char* parts[] = {"a", "B", "z", "Q", " ", "\n", "가", "한글", "İ", "\u212A", "Σ", "ß", "ẞ", "É",
                                "\xFF", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\x80", "😀", "\u3000", "\xA0"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(parts) - 1);
  std::string s;
  for (std::size_t i = 0; i < pieces; ++i) s += parts[pick(rng)];
  return s;
}

}  // namespace

TEST(TranscriptScan, LineReaderSplitsAsGetline) {
  TempDir d;
  const std::string long_line(600000, 'x');  // longer than one read of the reader
  const std::string cases[] = {"", "\n", "a", "a\n", "a\n\nb", "a\r\nb\r\n", "\n\n\n", long_line + "\nshort\n" + long_line};
  int n = 0;
  for (const auto& body : cases) {
    fs::path f = d / ("f" + std::to_string(n++));
    testkit::write_file(f, body);
    std::vector<std::string> want, got;
    std::ifstream in(f, std::ios::binary);
    for (std::string l; std::getline(in, l);) want.push_back(l);
    scan::LineReader r(f);
    ASSERT_TRUE(r.is_open());
    std::string_view l;
    while (r.next(l)) got.emplace_back(l);
    EXPECT_EQ(got, want) << "case " << n - 1;
  }
  EXPECT_FALSE(scan::LineReader(d / "missing").is_open());
}

TEST(TranscriptScan, LineReaderReadsPastLinesOverItsLimitOrStopsThere) {
  // Each line as the reader gives it: the text, or for a line too long to hold "<long N>"
  // (N its length) when it is read past and "<long>" when the reading stops there.
  auto read = [](const fs::path& f, std::size_t limit, bool read_past) {
    std::vector<std::string> got;
    scan::LineReader r(f, limit, read_past);
    std::string_view l;
    while (r.next(l)) {
      if (!r.too_long()) {
        got.emplace_back(l);
        continue;
      }
      EXPECT_TRUE(l.empty());
      got.push_back(read_past ? "<long " + std::to_string(r.long_line_bytes()) + ">" : "<long>");
    }
    return got;
  };
  TempDir d;
  const std::size_t limit = 10;
  const std::string huge(700000, 'h');  // longer than several reads of the reader
  struct Case {
    std::string body;
    std::vector<std::string> past, stop;  //!< with read_past, and without
  } cases[] = {
      {"short\n" + std::string(11, 'x') + "\nafter\n", {"short", "<long 11>", "after"}, {"short", "<long>"}},
      {std::string(10, 'x') + "\n", {std::string(10, 'x')}, {std::string(10, 'x')}},  // at the limit: kept
      {"a\n" + huge + "\nb\n" + huge, {"a", "<long 700000>", "b", "<long 700000>"}, {"a", "<long>"}},
      {huge + "\r\n\nlast", {"<long 700001>", "", "last"}, {"<long>"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path f = d / ("long" + std::to_string(n++));
    testkit::write_file(f, c.body);
    EXPECT_EQ(read(f, limit, true), c.past) << "case " << n - 1;
    EXPECT_EQ(read(f, limit, false), c.stop) << "case " << n - 1;
  }
  // Stopping at a long line reads only a head of it.
  {
    scan::LineReader r(d / "long3", limit, false);
    std::string_view l;
    ASSERT_TRUE(r.next(l));
    EXPECT_TRUE(r.too_long());
    EXPECT_GT(r.long_line_bytes(), limit);
    EXPECT_LT(r.long_line_bytes(), huge.size());
    EXPECT_FALSE(r.next(l));
  }
  // A limit above a long line holds it whole.
  fs::path f = d / "held";
  testkit::write_file(f, "a\n" + huge + "\nb");
  EXPECT_EQ(read(f, huge.size(), true), (std::vector<std::string>{"a", huge, "b"}));
  EXPECT_EQ(read(f, huge.size() - 1, true), (std::vector<std::string>{"a", "<long 700000>", "b"}));
}

TEST(TranscriptScan, HeadSearchAgreesWithThePlainForm) {
  TempDir d;
  struct Case {
    std::string body, needle;
    std::size_t chars;
    bool want;
  } cases[] = {
      {"Hello ZEBRA fish", "zebra", 100, true},
      {"abcdefghij", "hij", 10, true},
      {"abcdefghij", "hij", 9, false},                // the last character is past the head
      {"ab\xFF\xFE" "cd", "abcd", 4, true},           // dropped bytes join their neighbours and are no characters
      {"\xC4\xB0stanbul", "i", 3, true},              // U+0130 lowers to i
      {"\xE2\x84\xAA" "elvin", "kelvin", 10, true},   // the Kelvin sign lowers to k
      {"ΣΟΦΊΑ", "σοφία", 5, true},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF가", "가", 3, false},  // cut by the 4-bytes-per-character read
      {"", "a", 10, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path f = d / ("c" + std::to_string(n++));
    testkit::write_file(f, c.body);
    EXPECT_EQ(scan::head_contains(f, c.needle, c.chars), c.want) << c.body;
    EXPECT_EQ(plain_head_contains(f, c.needle, c.chars), c.want) << c.body;
  }
  // A match across the reader's chunks, and one just inside and just outside the head.
  std::string big(262141, 'x');
  big += "NEEDLE";
  big += std::string(300000, 'y');
  fs::path f = d / "big";
  testkit::write_file(f, big);
  EXPECT_TRUE(scan::head_contains(f, "needle", 400000));
  EXPECT_TRUE(scan::head_contains(f, "needle", 262147));
  EXPECT_FALSE(scan::head_contains(f, "needle", 262146));
  EXPECT_FALSE(scan::head_contains(d / "missing", "x", 10));

  std::mt19937 rng(7);
  for (int i = 0; i < 400; ++i) {
    const std::string body = random_text(rng, 1 + rng() % 60);
    const std::size_t chars = 1 + rng() % 40;
    const std::string low = text::lower(text::valid_utf8(body));
    // Needles taken from the text itself, so that many of them match.
    std::string needle = low.empty() ? "a" : text::head(text::tail(low, 1 + rng() % std::max<std::size_t>(1, text::length(low))), 1 + rng() % 4);
    if (needle.empty()) needle = "a";
    fs::path r = d / "random";
    testkit::write_file(r, body);
    EXPECT_EQ(scan::head_contains(r, needle, chars), plain_head_contains(r, needle, chars))
        << testing::PrintToString(body) << " needle " << testing::PrintToString(needle) << " chars " << chars;
  }
}

TEST(TranscriptScan, ValidViewAndBlankLineAgreeWithTheTextHelpers) {
  std::mt19937 rng(11);
  std::vector<std::string> inputs = {"", " ", " \t\r\n", "\u3000 \u00A0", " x", "\xA0", " \xFF ", "\x1C\x1F", "가"};
  for (int i = 0; i < 300; ++i) inputs.push_back(random_text(rng, rng() % 20));
  for (const auto& s : inputs) {
    std::string scratch;
    EXPECT_EQ(std::string(scan::valid_view(s, scratch)), text::valid_utf8(s)) << testing::PrintToString(s);
    EXPECT_EQ(scan::blank_line(s), text::is_blank(s)) << testing::PrintToString(s);
  }
}

TEST(TranscriptScan, FileBytesReadsAWholeFileOnSeveralThreads) {
  TempDir d;
  std::mt19937 rng(3);
  std::string body(3'000'003, '\0');
  for (auto& c : body) c = static_cast<char>('a' + rng() % 26);
  testkit::write_file(d / "big", body);
  testkit::write_file(d / "empty", "");
  for (unsigned threads : {1u, 8u}) {
    scan::FileBytes b;
    ASSERT_TRUE(b.load(d / "big", threads));
    EXPECT_TRUE(b.view() == body) << threads;
    ASSERT_TRUE(b.load(d / "empty", threads));
    EXPECT_TRUE(b.view().empty());
    EXPECT_FALSE(b.load(d / "missing", threads));
  }
  // A whole read holds the file once: its buffer is not grown past the file's size.
  std::string whole;
  ASSERT_TRUE(scan::read_file(d / "big", whole));
  EXPECT_TRUE(whole == body);
  EXPECT_LT(whole.capacity(), body.size() + body.size() / 2);
}

TEST(TranscriptScan, FindNamedMeetsFilesAsARecursiveWalkDoes) {
  TempDir d;
  const fs::path root = d / "projects";
  for (const char* p : {"x.jsonl", "p/x.jsonl", "p/s/subagents/x.jsonl", "p/s/a/b/c/x.jsonl", "p/other.jsonl",
                        "q/x.jsonl/x.jsonl", "q/y/x.jsonl", "elsewhere/t/x.jsonl"})
    testkit::write_file(p[0] == 'e' ? d / p : root / p, "{}\n");
  fs::create_directories(root / "r");
  fs::create_symlink(d / "elsewhere" / "t" / "x.jsonl", root / "r" / "x.jsonl");  // a link to a file counts
  fs::create_directory_symlink(d / "elsewhere", root / "r" / "linked");           // a link to a folder is not followed
  std::vector<fs::path> want;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    if (it->path().filename() == "x.jsonl" && it->is_regular_file()) want.push_back(it->path());
  ASSERT_EQ(want.size(), 7u);
  for (unsigned threads : {1u, 8u}) EXPECT_EQ(scan::find_named(root, "x.jsonl", threads), want) << threads;
  EXPECT_TRUE(scan::find_named(d / "missing", "x.jsonl", 4).empty());
}

TEST(TranscriptScan, ParallelForVisitsEachIndexOnceAndPassesOnAFailure) {
  std::vector<std::atomic<int>> seen(1000);
  scan::parallel_for(seen.size(), 8, [&](std::size_t i) { ++seen[i]; });
  for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
  EXPECT_THROW(scan::parallel_for(100, 8, [](std::size_t i) {
                 if (i == 42) throw std::runtime_error("boom");
               }),
               std::runtime_error);
}
