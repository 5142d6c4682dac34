/*
 * Checks how a transcript, one JSON record per line, is turned into text, titles, messages and a
 * context percentage. Three readers go over the same format with different reach: the peek stops
 * early and gathers what a list entry needs, the full read returns the messages with their
 * speakers and sub-agents, and the percentage looks for the last turn that used tokens. Inputs are
 * a recorded delegation or small files built in place, many of them with broken, blank or
 * oversized lines. The last test covers percent decoding from the HTTP code.
 */
#include "sessions/transcript.hpp"
#include "http/message.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

using namespace mossdeck;
using namespace mossdeck::sessions;
using namespace mossdeck::sessionstest;

// Text blocks and bare strings are joined with one space. Tool blocks add nothing, and content
// that is neither a string nor a list gives an empty text.
TEST(Transcript, ExtractTextJoinsTextBlocksAndBareStrings) {
  EXPECT_EQ(extract_text(Json("plain")), "plain");
  EXPECT_EQ(extract_text(Json::parse(R"([{"type":"text","text":"a"},"b",{"type":"tool_use","name":"X"},{"type":"text","text":"c"}])")), "a b c");
  EXPECT_EQ(extract_text(Json::parse(R"([{"type":"tool_result","content":"hidden"}])")), "");
  EXPECT_EQ(extract_text(Json(42)), "");
  EXPECT_EQ(extract_text(Json()), "");
}

// The title starts after the first task rule and ends before an attachment rule, and runs of white
// space, the ideographic space included, shrink to one blank. A second task rule is ordinary text,
// and a text that opens with an attachment leaves no title.
TEST(Transcript, TitleKeepsTheTaskBetweenRulesAndAttachments) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"규칙\n── 일감 ──\n  작업\n\t내용  \n===== 첨부 a.txt =====\n본문", "작업 내용"},
      {"  그냥   질문\u3000입니다 ", "그냥 질문 입니다"},
      {"앞 ── 일감 ── 가운데 ── 일감 ── 뒤", "가운데 ── 일감 ── 뒤"},
      {"===== 첨부 x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title_text(c.in), c.want) << c.in;
}

TEST(Transcript, PeekReadsTitleModelFolderAndSideFlag) {
  Peek p = peek_session(fixture("delegation.jsonl"));
  EXPECT_EQ(p.preview, "분기 보고서를 만들어 줘");
  EXPECT_EQ(p.model, "claude-sonnet-4-5");
  EXPECT_EQ(p.cwd, "/srv/proj");
  EXPECT_TRUE(p.side);
  EXPECT_EQ(p.lines, 13u);  // the blank and broken lines count too
}

// The count stops at 601, which is enough to tell "exactly 600" from "more than 600" without
// reading a long file to its end.
TEST(Transcript, PeekCountsLinesUpTo601AndLooksAtTheFirst600Only) {
  TempDir d;
  struct Case {
    std::size_t lines;
    std::size_t want;
  } cases[] = {{600, 600}, {601, 601}, {1000, 601}};
  for (const auto& c : cases) {
    std::string body;
    for (std::size_t i = 0; i + 1 < c.lines; ++i) body += i % 2 ? "\n" : R"({"type":"summary"})" "\n";
    // The last line is the first user record: seen only when it is within the first 600.
    body += user_line("늦은 제목", "/x");
    fs::path f = d / ("n" + std::to_string(c.lines) + ".jsonl");
    testkit::write_file(f, body);
    Peek p = peek_session(f);
    EXPECT_EQ(p.lines, c.want) << c.lines;
    EXPECT_EQ(p.preview, c.lines <= 600 ? "늦은 제목" : "") << c.lines;
  }
}

TEST(Transcript, PeekSkipsUserRecordsWhoseTitleIsEmpty) {
  TempDir d;
  fs::path f = d / "s.jsonl";
  testkit::write_file(f, user_line("  ") +
                             R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"x","content":"r"}]}})" "\n" +
                             user_line(std::string(130, 'a')));
  // Neither the blank text nor the bare tool result gives a title, so the third record does, cut
  // from 130 characters to 120.
  EXPECT_EQ(peek_session(f).preview, std::string(120, 'a'));
  EXPECT_EQ(peek_session(d / "missing.jsonl"), Peek{});
}

// Side records carry the name of the sub-agent that was delegated to. The task notification
// belongs to the main conversation, yet it gets the same name through the id of the delegation it
// reports on.
TEST(Transcript, MessagesCarrySpeakersAndSubAgents) {
  auto ms = read_session_file(fixture("delegation.jsonl"));
  struct Want {
    const char* role;
    const char* text_start;
    bool side;
    const char* sub;
  } want[] = {
      {"user", "규칙 1", false, ""},
      {"assistant", "조사를 맡기겠습니다.", false, ""},
      {"user", "시장 조사", true, "researcher"},
      {"assistant", "조사 결과입니다.", true, "researcher"},
      {"user", "<task-notification>", false, "researcher"},
      {"assistant", "보고서를 마쳤습니다. 끝.", false, ""},
  };
  ASSERT_EQ(ms.size(), std::size(want));
  for (std::size_t i = 0; i < ms.size(); ++i) {
    EXPECT_EQ(ms[i].role, want[i].role) << i;
    EXPECT_TRUE(text::starts_with(ms[i].text, want[i].text_start)) << i << ": " << ms[i].text;
    EXPECT_EQ(ms[i].side, want[i].side) << i;
    EXPECT_EQ(ms[i].sub, want[i].sub) << i;
  }
}

TEST(Transcript, MessagesOfLinesTheFastReaderHandsOnReadAsTheJsonReadingReadsThem) {
  TempDir d;
  fs::path f = d / "s.jsonl";
  // Each line is one where simdjson's tree and Json could part: numbers where text is
  // read, repeated members, bytes simdjson refuses and Json reads.
  testkit::write_file(
      f, std::string(R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Task","id":7,"input":{"subagent_type":"coder"}}]}})") + "\n" +
             R"({"type":"user","message":{"content":"<task-notification><tool-use-id>7</tool-use-id></task-notification>"}})" "\n" +
             R"({"type":"user","type":"assistant","message":{"content":"dup","content":"last"}})" "\n" +
             R"({"type":"assistant","isSidechain":true,"message":{"content":[{"type":"text","text":"side"},"bare",{"type":"text","text":5},{"type":7,"text":"no"}]}})" "\n" +
             "\xEF\xBB\xBF" R"({"type":"user","message":{"content":"bom"}})" "\n" +
             R"({"type":"user","n":123456789012345678901234567890,"message":{"content":"big"}})" "\n" +
             "{\"type\":\"user\",\"message\":{\"content\":\"a\xff" "b\"}}\n" +
             R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Agent","id":"c2","input":{"subagent_type":true}}]}})" "\n" +
             R"({"type":"user","isSidechain":true,"isSidechain":1,"message":{"content":"not side"}})" "\n" +
             R"({"type":"user","isSidechain":true,"message":{"content":"side of True"}})" "\n" +
             R"([1,2])" "\n" + R"({"type":"user","message":"text is no message"})" "\n" +
             R"({"type":"user","message":{"content":"broken")" "\n" +
             R"({"type":"user","message":{"content":" \u3000 "}})" "\n");
  // Fourteen lines give eight messages. The two delegations, the array, the message that is not an
  // object, the broken line and the blank text yield none. Of repeated members the last wins, and
  // a side flag of 1 is not true. The numeric id 7 matches the "7" in the notification, and a side
  // record takes the name of the latest delegation, first "coder", then "True".
  struct Want {
    std::string role, text;
    bool side;
    std::string sub;
  } want[] = {
      {"user", "<task-notification><tool-use-id>7</tool-use-id></task-notification>", false, "coder"},
      {"assistant", "last", false, ""},
      {"assistant", "side bare", true, "coder"},
      {"user", "bom", false, ""},
      {"user", "big", false, ""},
      {"user", "ab", false, ""},
      {"user", "not side", false, ""},
      {"user", "side of True", true, "True"},
  };
  auto ms = read_session_file(f);
  ASSERT_EQ(ms.size(), std::size(want));
  for (std::size_t i = 0; i < ms.size(); ++i) {
    EXPECT_EQ(ms[i].role, want[i].role) << i;
    EXPECT_EQ(ms[i].text, want[i].text) << i;
    EXPECT_EQ(ms[i].side, want[i].side) << i;
    EXPECT_EQ(ms[i].sub, want[i].sub) << i;
  }
}

// No earlier line delegated under this id, so the message is kept and its sub-agent stays empty.
TEST(Transcript, NotificationOfAnUnknownDelegationHasNoSubAgent) {
  TempDir d;
  fs::path f = d / "s.jsonl";
  testkit::write_file(f, user_line("<task-notification><tool-use-id>toolu_Z</tool-use-id></task-notification>"));
  auto ms = read_session_file(f);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].sub, "");
}

TEST(Transcript, ContextPercentageOfTheLastNonZeroTurnRoundsHalfToEven) {
  TempDir d;
  // The three counts are added and measured against 200,000 tokens: 100 + 149,000 + 900 is
  // 150,000, or 75 percent. In the fourth case 3,000 tokens make 1.5, which rounds to 2.
  auto turn = [](long long in, long long read, long long created) {
    return Json{{"type", "assistant"},
                {"message", {{"usage", {{"input_tokens", in}, {"cache_read_input_tokens", read}, {"cache_creation_input_tokens", created}}}}}}
               .dump() + "\n";
  };
  struct Case {
    std::string body;
    int want;
  } cases[] = {
      {turn(100, 149000, 900), 75},
      {turn(5000, 0, 0), 2},   // 2.5 → 2
      {turn(7000, 0, 0), 4},   // 3.5 → 4
      {turn(90000, 0, 0) + turn(1000, 2000, 0) + turn(0, 0, 0), 2},  // the zero turn does not count
      {user_line("usage only in text: \"usage\""), 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    fs::path f = d / "c.jsonl";
    // Every case overwrites the same path, so an answer remembered by path alone would be wrong
    // from the second case on.
    testkit::write_file(f, c.body);
    EXPECT_EQ(session_ctx_pct(f), c.want) << c.body;
  }
  // That is 3.501 percent, just past the half, so it rounds up.
  EXPECT_EQ(session_ctx_pct(fixture("delegation.jsonl")), 4);  // 7,002 tokens
  EXPECT_EQ(session_ctx_pct(d / "missing.jsonl"), 0);
}

namespace {
//! `record` (a JSON object) with a member put in front that brings it to `bytes` bytes.
std::string padded(const std::string& record, std::size_t bytes) {
  const std::string open = R"({"pad":")", close = R"(",)";
  // The added 1 makes up for the opening brace that substr drops. The record must have a member of
  // its own, because a comma is put before it, and must be short enough for the target, or the
  // unsigned subtraction wraps around.
  return open + std::string(bytes - record.size() - open.size() - close.size() + 1, 'p') + close + record.substr(1);
}
// Returns the record without a newline, so that padded can bring it to an exact length before the
// line is ended.
std::string turn(long long in, const std::string& model, const std::string& text, bool side = false) {
  return Json{{"type", "assistant"}, {"isSidechain", side},
              {"message", {{"model", model}, {"content", {{{"type", "text"}, {"text", text}}}}, {"usage", {{"input_tokens", in}}}}}}
      .dump();
}
}  // namespace

TEST(Transcript, ALineOverTheLimitIsReadPastAndShownAsSkipped) {
  // A pasted image or a giant tool output: one record longer than any reader holds,
  // between ordinary ones. It would have counted 150,000 tokens, named a model and
  // carried a text.
  TempDir d;
  fs::path f = d / "s.jsonl";
  const std::string huge = padded(turn(150000, "huge-model", "큰 답"), MAX_LINE_BYTES + 1);
  ASSERT_EQ(huge.size(), MAX_LINE_BYTES + 1);
  testkit::write_file(f, user_line("첫 질문", "/x") + turn(5000, "", "답") + "\n" + huge + "\n" +
                             turn(0, "late-model", "끝", true) + "\n");
  auto ms = read_session_file(f);
  ASSERT_EQ(ms.size(), 4u);
  EXPECT_EQ(ms[1].text, "답");
  EXPECT_EQ(ms[2].role, "assistant");
  // The placeholder gives the line's full length in bytes, which is known even though its content
  // was not kept.
  EXPECT_EQ(ms[2].text, SKIPPED_LINE_TEXT + std::to_string(MAX_LINE_BYTES + 1) + SKIPPED_LINE_UNIT);
  EXPECT_FALSE(ms[2].side);
  EXPECT_EQ(ms[3].text, "끝");
  // The last turn reports 0 tokens and is passed over as well, so 2.5 percent rounds to 2.
  EXPECT_EQ(session_ctx_pct(f), 2);  // 5,000 tokens: the long line counts nothing
  // The peek stops at the long line: nothing after it is read, not even its model.
  Peek p = peek_session(f);
  EXPECT_EQ(p.preview, "첫 질문");
  // The long line itself is counted as the third before the peek stops.
  EXPECT_EQ(p.lines, 3u);
  EXPECT_EQ(p.model, "");
  EXPECT_FALSE(p.side);
  // One byte less is a record like any other.
  testkit::write_file(f, user_line("첫 질문", "/x") + padded(turn(150000, "huge-model", "큰 답"), MAX_LINE_BYTES) + "\n");
  ms = read_session_file(f);
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[1].text, "큰 답");
  EXPECT_EQ(session_ctx_pct(f), 75);
  EXPECT_EQ(peek_session(f).model, "huge-model");
}

// Escapes turn into raw bytes, so three of them can form one Korean syllable. A percent sign
// without two hex digits stays as written, and a plus is not read as a blank.
TEST(Transcript, PercentDecodeDecodesEscapesAndKeepsBrokenOnes) {
  EXPECT_EQ(mossdeck::http::percent_decode("a%2Fb%20c"), "a/b c");
  EXPECT_EQ(mossdeck::http::percent_decode("%ED%94%84"), "프");
  EXPECT_EQ(mossdeck::http::percent_decode("100%"), "100%");
  EXPECT_EQ(mossdeck::http::percent_decode("%zz+"), "%zz+");
}
