#include "usage/transcript.hpp"

#include "fixtures.hpp"
#include "testlib.hpp"

#include <gtest/gtest.h>

namespace mossdeck::usage {
namespace {

using namespace fixtures;

ParsedTranscript parse(const std::string& bytes) {
  TranscriptParser p;
  return p.parse_bytes(bytes);
}

std::int64_t total_msgs(const ParsedTranscript& t) {
  std::int64_t n = 0;
  for (const auto& [day, s] : t.days) n += s.msgs;
  return n;
}

Tokens total_tokens(const ParsedTranscript& t) {
  Tokens sum;
  for (const auto& [day, s] : t.days) sum += s.tokens;
  return sum;
}

TEST(ParseTranscript, FillsTheDaySlot) {
  Turn main_turn{.in = 100, .out = 20, .cr = 1000, .cw = 50, .tools = 2};
  Turn side_turn{.ts = "2025-03-01T11:00:00.000Z", .model = "claude-opus-4-1", .in = 5, .out = 5, .side = true};
  auto t = parse(lines({user("2025-03-01T09:59:00.000Z"), assistant(main_turn), assistant(side_turn),
                        user("2025-03-01T15:00:00.000Z")}));
  ASSERT_EQ(t.days.size(), 2u);
  EXPECT_EQ(t.days[0].first, "2025-03-01");
  const DaySlot& d = t.days[0].second;
  EXPECT_EQ(d.msgs, 3);
  EXPECT_EQ(d.tools, 2);
  EXPECT_EQ(d.tokens, (Tokens{105, 25, 1000, 50}));
  EXPECT_EQ(d.main, 1170);
  EXPECT_EQ(d.side, 10);
  EXPECT_EQ(d.models[static_cast<int>(ModelKey::sonnet)], (Tokens{100, 20, 1000, 50}));
  EXPECT_EQ(d.models[static_cast<int>(ModelKey::opus)], (Tokens{5, 5, 0, 0}));
  EXPECT_TRUE(d.has_model(ModelKey::sonnet));
  EXPECT_TRUE(d.has_model(ModelKey::opus));
  EXPECT_FALSE(d.has_model(ModelKey::haiku));
  // 15:00 UTC is midnight in Seoul: the last prompt belongs to the next day.
  EXPECT_EQ(t.days[1].first, "2025-03-02");
  EXPECT_EQ(t.days[1].second.msgs, 1);
  EXPECT_EQ(t.days[1].second.tokens, Tokens{});
}

TEST(ParseTranscript, RecordsWithoutTimestampCountNowhere) {
  Turn no_ts{.ts = "", .in = 7, .out = 7, .tools = 1};
  std::string numeric = R"({"type":"assistant","timestamp":1740871800,"message":{"usage":{"input_tokens":9}}})";
  auto t = parse(lines({assistant(no_ts), user(""), numeric}));
  EXPECT_TRUE(t.days.empty());
}

TEST(ParseTranscript, SkipsLinesThatAreNotJsonObjects) {
  const std::string good = user("2025-03-01T10:00:00Z");
  const char* bad[] = {
      "not json",
      R"({"type":"user","timestamp":"2025-03-01T10:00:00Z")",
      R"([{"type":"user","timestamp":"2025-03-01T10:00:00Z"}])",
      R"("a text")",
      R"({"type":"user","timestamp":"2025-03-01T10:00:00Z","x":[1 2]})",
      R"({"type":"user","timestamp":"2025-03-01T10:00:00Z","x":{"a":1,}})",
      R"({"type":"user","timestamp":"2025-03-01T10:00:00Z","x":"\q"})",
      R"({"type":"user","timestamp":"2025-03-01T10:00:00Z","n":NaN})",
      R"({"type":"user","timestamp":"2025-03-01T10:00:00Z"} {"type":"user"})",
      "   \t ",
      "",
  };
  for (const char* line : bad) {
    auto t = parse(std::string(line) + "\n" + good + "\n");
    EXPECT_EQ(total_msgs(t), 1) << line;
  }
}

TEST(ParseTranscript, DropsUndecodableBytesAndKeepsTheRecord) {
  const std::string ts = R"("timestamp":"2025-03-01T10:00:00Z")";
  auto t = parse(lines({
      // Inside a text, a cut-off sequence and stray bytes.
      "{\"type\":\"user\",\"message\":{\"content\":\"caf\xC3 \xFF\xFE ok\"}," + ts + "}",
      // The stray byte goes, "opus" stays.
      "{\"type\":\"assistant\",\"message\":{\"model\":\"claude-op\xFF" "us\",\"usage\":{\"input_tokens\":3}}," + ts + "}",
      // Between members.
      "{\"type\":\"user\",\xFF" + ts + "}",
  }));
  ASSERT_EQ(t.days.size(), 1u);
  EXPECT_EQ(t.days[0].second.msgs, 3);
  EXPECT_EQ(t.days[0].second.models[static_cast<int>(ModelKey::opus)].in, 3);
}

TEST(ParseTranscript, CountsAResponseWrittenAsBlockRecordsOnce) {
  // One response written as three records, one per content block, across midnight in
  // Seoul; the last record's usage, model and day count.
  Turn first{.ts = "2025-03-01T14:59:58Z", .in = 10, .out = 1, .cr = 100, .cw = 5, .tools = 1,
             .msg_id = "msg_1", .request_id = "req_1"};
  Turn second = first;
  second.ts = "2025-03-01T14:59:59Z";
  Turn last = first;
  last.ts = "2025-03-01T15:00:01Z";
  last.out = 40;
  last.model = "claude-haiku-4-5";
  auto t = parse(lines({assistant(first), assistant(second), assistant(last)}));
  ASSERT_EQ(t.days.size(), 2u);
  const DaySlot& before = t.days[0].second;
  const DaySlot& after = t.days[1].second;
  EXPECT_EQ(before.msgs, 2);
  EXPECT_EQ(before.tools, 2);
  EXPECT_EQ(before.tokens, Tokens{});
  EXPECT_EQ(before.models_seen, 0);
  EXPECT_EQ(after.msgs, 1);
  EXPECT_EQ(after.tools, 1);
  EXPECT_EQ(after.tokens, (Tokens{10, 40, 100, 5}));
  EXPECT_EQ(after.main, 155);
  EXPECT_TRUE(after.has_model(ModelKey::haiku));
  EXPECT_FALSE(after.has_model(ModelKey::sonnet));
}

TEST(ParseTranscript, DuplicateRuleNeedsBothIds) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> ids;  // (message.id, requestId) per record
    std::int64_t input;                                     // 10 per counted record
  };
  const Case cases[] = {
      {"same pair", {{"m", "r"}, {"m", "r"}, {"m", "r"}}, 10},
      {"no requestId", {{"m", ""}, {"m", ""}}, 20},
      {"no message id", {{"", "r"}, {"", "r"}}, 20},
      {"no ids", {{"", ""}, {"", ""}}, 20},
      {"same id, new request", {{"m", "r1"}, {"m", "r2"}}, 20},
      {"interleaved responses", {{"a", "r"}, {"b", "r"}, {"a", "r"}, {"b", "r"}}, 20},
  };
  for (const Case& c : cases) {
    std::vector<std::string> recs;
    for (const auto& [m, r] : c.ids) recs.push_back(assistant(Turn{.in = 10, .msg_id = m, .request_id = r}));
    auto t = parse(lines(recs));
    EXPECT_EQ(total_tokens(t).in, c.input) << c.name;
    EXPECT_EQ(total_msgs(t), static_cast<std::int64_t>(c.ids.size())) << c.name;
  }
}

TEST(ParseTranscript, ReadsOnlyWhatTheRecordsSay) {
  const std::string ts = R"("timestamp":"2025-03-01T10:00:00Z")";
  auto t = parse(lines({
      // Other record types count nowhere, even with usage.
      R"({"type":"system",)" + ts + R"(,"message":{"usage":{"input_tokens":1000}}})",
      R"({"type":"summary","summary":"x"})",
      // A message that is not an object counts as an empty one.
      R"({"type":"assistant",)" + ts + R"(,"message":"text"})",
      // Missing and null counts are 0, reals are cut to integers, content as text has no tools.
      R"({"type":"assistant",)" + ts +
          R"(,"message":{"model":"claude-opus-4","content":"plain","usage":{"input_tokens":null,"output_tokens":12.7}}})",
      // A repeated member counts with its last value: this record is a user record.
      R"({"type":"assistant","type":"user",)" + ts + R"(,"message":{"usage":{"input_tokens":500}}})",
      // Only true marks a side conversation; the zero-usage model still gets an entry.
      R"({"type":"assistant","isSidechain":"yes",)" + ts +
          R"(,"message":{"model":"<synthetic>","usage":{"input_tokens":0,"output_tokens":0}}})",
      R"({"type":"assistant","isSidechain":true,)" + ts +
          R"(,"message":{"content":[{"type":"tool_use"},"bare",{"type":"text"},{"type":"tool_use"}],"usage":{"cache_read_input_tokens":4}}})",
  }));
  ASSERT_EQ(t.days.size(), 1u);
  const DaySlot& d = t.days[0].second;
  EXPECT_EQ(d.msgs, 5);
  EXPECT_EQ(d.tools, 2);
  EXPECT_EQ(d.tokens, (Tokens{0, 12, 4, 0}));
  EXPECT_EQ(d.main, 12);
  EXPECT_EQ(d.side, 4);
  EXPECT_EQ(d.models[static_cast<int>(ModelKey::opus)], (Tokens{0, 12, 0, 0}));
  EXPECT_TRUE(d.has_model(ModelKey::other));
  EXPECT_EQ(d.models[static_cast<int>(ModelKey::other)], (Tokens{0, 0, 4, 0}));
}

TEST(ParseTranscript, FileReadingMatchesInMemoryParsing) {
  // Lines around and far beyond the read chunk, CRLF endings and no final newline.
  std::vector<std::string> recs;
  const std::size_t sizes[] = {10, 300000, 5, 262100, 262144, 1 << 20, 70000, 9 << 20, 3, 200};
  int n = 0;
  for (std::size_t size : sizes) {
    recs.push_back(user("2025-03-0" + std::to_string(1 + n % 9) + "T10:00:00Z", std::string(size, 'x')));
    recs.push_back(assistant(Turn{.in = ++n, .out = 1, .tools = n % 3}));
  }
  std::string bytes;
  for (std::size_t i = 0; i < recs.size(); ++i) bytes += recs[i] + (i % 4 == 1 ? "\r\n" : "\n");
  bytes.pop_back();
  testkit::TempDir dir;
  testkit::write_file(dir / "p/s.jsonl", bytes);
  TranscriptParser parser;
  auto from_file = parser.parse_file(dir / "p/s.jsonl");
  ASSERT_TRUE(from_file.has_value());
  auto in_memory = parse(bytes);
  EXPECT_EQ(from_file->days, in_memory.days);
  EXPECT_EQ(total_msgs(in_memory), static_cast<std::int64_t>(recs.size()));
  EXPECT_EQ(total_tokens(in_memory).in, 55);
  // The same parser goes on with a small file after the large one.
  testkit::write_file(dir / "p/t.jsonl", lines({user("2025-03-01T10:00:00Z")}));
  EXPECT_EQ(total_msgs(*parser.parse_file(dir / "p/t.jsonl")), 1);
}

TEST(ParseTranscript, ALineOverTheRecordLimitCountsNothing) {
  // A record of more than 64 MiB (a pasted image, a giant tool output) is read past, not
  // held; one of exactly 64 MiB counts like any other. Both readers agree.
  constexpr std::size_t kLimit = 64 * 1024 * 1024;
  auto padded = [](const std::string& record, std::size_t bytes) {
    const std::string open = R"({"pad":")", close = R"(",)";
    return open + std::string(bytes - record.size() - open.size() - close.size() + 1, 'p') + close + record.substr(1);
  };
  const std::string big = assistant(Turn{.in = 100000, .out = 1, .tools = 2});
  struct Case {
    std::size_t bytes;
    std::int64_t in, msgs, tools;
  } cases[] = {{kLimit + 1, 7 + 9, 2, 0}, {kLimit, 7 + 100000 + 9, 3, 2}};
  testkit::TempDir dir;
  for (const auto& c : cases) {
    const std::string huge = padded(big, c.bytes);
    ASSERT_EQ(huge.size(), c.bytes);
    const std::string bytes = lines({assistant(Turn{.in = 7}), huge, assistant(Turn{.in = 9})});
    testkit::write_file(dir / "p/s.jsonl", bytes);
    TranscriptParser parser;
    auto from_file = parser.parse_file(dir / "p/s.jsonl");
    ASSERT_TRUE(from_file.has_value());
    const ParsedTranscript in_memory = parser.parse_bytes(bytes);
    for (const ParsedTranscript* t : std::initializer_list<const ParsedTranscript*>{&*from_file, &in_memory}) {
      EXPECT_EQ(total_tokens(*t).in, c.in) << c.bytes;
      EXPECT_EQ(total_msgs(*t), c.msgs) << c.bytes;
      ASSERT_EQ(t->days.size(), 1u);
      EXPECT_EQ(t->days[0].second.tools, c.tools) << c.bytes;
    }
  }
}

TEST(ParseTranscript, NamesComeFromThePath) {
  testkit::TempDir dir;
  testkit::write_file(dir / "-home-me-proj/abc.jsonl", lines({user("2025-03-01T10:00:00Z")}));
  testkit::write_file(dir / "-home-me-proj/abc/subagents/agent-1.jsonl", lines({user("2025-03-01T10:00:00Z")}));
  auto t = parse_usage_file(dir / "-home-me-proj/abc.jsonl");
  EXPECT_EQ(t.project, "-home-me-proj");
  EXPECT_EQ(t.id, "abc");
  EXPECT_EQ(t.days.size(), 1u);
  auto sub = parse_usage_file(dir / "-home-me-proj/abc/subagents/agent-1.jsonl");
  EXPECT_EQ(sub.project, "subagents");
  EXPECT_EQ(sub.id, "agent-1");
  EXPECT_TRUE(parse_usage_file(dir / "missing.jsonl").days.empty());
  TranscriptParser parser;
  EXPECT_FALSE(parser.parse_file(dir / "missing.jsonl").has_value());
}

}  // namespace
}  // namespace mossdeck::usage
