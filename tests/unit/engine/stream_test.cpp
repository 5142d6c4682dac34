/*
 * Feeds single lines of the CLI's JSON stream to a StreamReader and checks the two places where
 * their meaning ends up. Facts about the run, such as its result, cost and failure, gather in the
 * reader, while tool calls, delegations and goal progress go to the shared Live object under the
 * card's key. Session ids are reported through a callback. State builds up from line to line, so
 * the order of the feed calls is part of what each test checks.
 */
#include "engine/live.hpp"
#include "engine/stream.hpp"

#include <gtest/gtest.h>

using namespace mossdeck;
using namespace mossdeck::engine;

namespace {

// live and sessions are declared before r because the reader is built on live and its callback
// writes to sessions. The callback captures this, so a Reader must not be copied or moved.
struct Reader {
  ManualClock clock{100};
  Live live{clock};
  std::vector<std::string> sessions;
  StreamReader r;
  explicit Reader(std::optional<std::string> goal = std::nullopt)
      : r(live, "9", "lead", std::move(goal), [this](const std::string& s) { sessions.push_back(s); }) {}
  // Flushes after each line, so the checks between two lines see the state with nothing held back.
  void feed(const std::string& line) {
    r.feed(line);
    r.flush();
  }
};

}  // namespace

TEST(StreamReader, SessionResultAndJunk) {
  Reader t;
  for (const char* junk : {"", "   ", "not json", "[1,2]", "\"text\"", "{\"type\":", "\xff\xfe{}"}) t.feed(junk);
  t.feed(R"({"type":"system","subtype":"init","session_id":""})");
  // The empty id before it does not count, so this is the first real one. Later ids neither change
  // first_sid nor trigger the callback again.
  t.feed(R"({"type":"system","subtype":"init","session_id":"first"})");
  t.feed(R"({"type":"assistant","session_id":"second","message":{"content":"not a list"}})");
  t.feed(R"({"type":"result","subtype":"success","is_error":false,"result":"one","total_cost_usd":0.5,"session_id":"r1"})");
  // A second result replaces the first entirely: the cost becomes 1, not the sum 1.5, and the
  // session id becomes r2.
  t.feed(R"({"type":"result","subtype":"success","result":"two","total_cost_usd":1,"session_id":"r2"})");
  const StreamFacts& f = t.r.facts();
  EXPECT_EQ(t.sessions, (std::vector<std::string>{"first"}));
  EXPECT_EQ(f.first_sid, "first");
  EXPECT_TRUE(f.saw_result);
  EXPECT_EQ(f.result, "two");
  EXPECT_EQ(f.cost, 1.0);
  EXPECT_EQ(f.result_sid, "r2");
  EXPECT_FALSE(f.failed);
  // Equals the seven junk strings fed at the start.
  EXPECT_EQ(f.skipped, 7u);
}

TEST(StreamReader, FailureFlag) {
  // A missing or empty subtype is not a failure, but another value than success is, and is_error
  // set to true overrides a subtype of success.
  struct Case {
    std::string line;
    bool failed;
  } cases[] = {
      {R"({"type":"result","result":"x"})", false},
      {R"({"type":"result","subtype":"","result":"x"})", false},
      {R"({"type":"result","subtype":"success","is_error":true})", true},
      {R"({"type":"result","subtype":"error_max_turns"})", true},
      {R"({"type":"result","subtype":"success","is_error":false})", false},
  };
  for (const auto& c : cases) {
    // A fresh reader for each line, since facts from an earlier result would otherwise carry over.
    Reader t;
    t.feed(c.line);
    EXPECT_EQ(t.r.facts().failed, c.failed) << c.line;
    EXPECT_EQ(t.r.facts().result_sid, "");
  }
}

TEST(StreamReader, ToolCallsAndDelegations) {
  Reader t;
  // One event that spans several lines; the breaks are plain JSON whitespace. It mixes a text
  // block with four tool calls, of which only two name an agent.
  t.feed(R"({"type":"assistant","message":{"content":[
    {"type":"text","text":"plan"},
    {"type":"tool_use","name":"Read","input":{"file_path":"/w/src/main.cpp"}},
    {"type":"tool_use","name":"Task","input":{"subagent_type":"researcher","description":"look"}},
    {"type":"tool_use","name":"Agent","input":{"subagent_type":"writer","run_in_background":true}},
    {"type":"tool_use","name":"Task","input":{"description":"no agent"}}]}})");
  EXPECT_EQ(t.live.delegated("9"), (std::vector<std::string>{"researcher", "writer"}));
  // Set by the single call that asks to run in the background.
  EXPECT_TRUE(t.live.has_bg("9"));
  Json snap = t.live.snapshot({});
  // The last agent named stays current: the final Task has no subagent_type and leaves writer in
  // place, though it still counts as the fourth call.
  EXPECT_EQ(snap["delegate"]["9"], "writer");
  EXPECT_EQ(snap["live"]["9"]["n"], 4);
  EXPECT_EQ(snap["live"]["9"]["target"], "no agent");
  // A file path is cut down to its last part, so /w/src/main.cpp shows as main.cpp.
  EXPECT_EQ(snap["log"][0]["target"], "main.cpp");
  EXPECT_EQ(snap["log"][0]["agent"], "lead");
  EXPECT_TRUE(snap["goal"].empty());
}

TEST(StreamReader, GoalTurnsAndFeedbackReason) {
  Reader t(std::string("tests pass"));
  // Creates the live entry with 0 turns first, so that the reader has a goal to update.
  t.live.set_goal_live("9", "tests pass", 0, "");
  t.feed(R"({"type":"assistant","message":{"content":[{"type":"text","text":"  "}]}})");
  // Two text blocks in one message make a single turn, and the blank message before it makes none,
  // so the count is 1.
  t.feed(R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}})");
  // The feedback heading and the bracketed hook path are cut off and the rest is trimmed, leaving
  // just the reason.
  t.feed(R"({"type":"user","message":{"content":[{"type":"text","text":"Stop hook feedback:\n[/h/goal.sh]:   아직 실패  "}]}})");
  EXPECT_EQ((*t.live.goal("9"))["turns"], 1);
  EXPECT_EQ((*t.live.goal("9"))["reason"], "아직 실패");
  // Content may also be a plain string. Without a bracketed part there is nothing to cut, so the
  // whole text becomes the reason.
  t.feed(R"({"type":"user","message":{"content":"Stop hook feedback: no bracket"}})");
  EXPECT_EQ((*t.live.goal("9"))["reason"], "Stop hook feedback: no bracket");
  // User text without the feedback heading must not overwrite the last reason.
  t.feed(R"({"type":"user","message":{"content":[{"type":"text","text":"other text"}]}})");
  EXPECT_EQ((*t.live.goal("9"))["reason"], "Stop hook feedback: no bracket");
  // The reason is cut to 300 characters, counted after the prefix is removed.
  std::string longer = "Stop hook feedback: [x]: " + std::string(400, 'r');
  t.feed(R"({"type":"user","message":{"content":[{"type":"text","text":")" + longer + R"("}]}})");
  EXPECT_EQ((*t.live.goal("9"))["reason"], std::string(300, 'r'));
  t.feed(R"({"type":"assistant","message":{"content":[{"type":"text","text":"again"}]}})");
  EXPECT_EQ((*t.live.goal("9"))["turns"], 2);
  EXPECT_EQ(t.r.facts().goal_turns, 2);
}

// The reader was built without a goal, so even well-formed feedback must not create a goal entry.
TEST(StreamReader, UserEventsIgnoredOutsideGoalMode) {
  Reader t;
  t.feed(R"({"type":"user","message":{"content":"Stop hook feedback: [x]: r"}})");
  EXPECT_FALSE(t.live.goal("9"));
}
