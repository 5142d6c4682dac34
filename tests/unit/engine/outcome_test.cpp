/*
 * Feeds finished runs to classify and compares the outcome with a table of expected rows. The
 * inputs overlap on purpose, so the checks pin which rule wins when several fit, as well as what
 * each rule yields. A callback stands in for the punt detector, which lets the table choose its
 * answer and count how often it is asked. Two smaller tests cover what a refused punt turns into
 * and how the minutes in the timeout message are worked out.
 */
#include "engine/outcome.hpp"
#include "engine/texts.hpp"

#include <gtest/gtest.h>

using namespace mossdeck::engine;

namespace {

// The cost is deliberately not zero, so a row that passes it on (0.25) can be told from a row that
// reports 0. Fields not set here keep their RunEnd defaults.
RunEnd ok(const std::string& result) {
  RunEnd e;
  e.result = result;
  e.cost = 0.25;
  return e;
}

}  // namespace

TEST(Outcome, TableInOrder) {
  const std::string apply = "x\n@@FRW_APPLY@@\nrm /a\n@@END_APPLY@@";
  const std::string vault = "x\n@@FRW_VAULT@@\nK | p | v\n@@END_VAULT@@";
  struct Case {
    const char* name;
    RunEnd end;
    bool punt;
    int row;
    std::string status, result, question;
    double cost;
  };
  // Takes the RunEnd by value and returns the changed copy, so each case can start from ok() and
  // state just the fields that differ.
  auto with = [](RunEnd e, auto f) {
    f(e);
    return e;
  };
  // Cases follow the order of precedence, and many satisfy a later rule too: the first has a
  // usable result, yet its timeout gives row 1 and drops the cost from 0.25 to 0. Wording alone is
  // not enough for the usage row: the same rate limit phrase is done in a clean run and an error
  // once an exit code or failure flag is set. Quoted abort text is capped, so 500 characters of
  // stderr leave 300.
  std::vector<Case> cases = {
      {"timeout wins over a result", with(ok("done!"), [](RunEnd& e) { e.timed_out = true; e.timeout_seconds = 600; }),
       false, 1, "error", timeout_text(600), "", 0},
      {"timeout of 59 s is 0 minutes", with(ok(""), [](RunEnd& e) { e.timed_out = true; e.timeout_seconds = 59; }),
       false, 1, "error", "[시간 초과] 0분 안에 끝나지 않았습니다. Settings에서 시간 제한을 늘리거나(무제한 가능), 카드를 열어 '이어서 시키기'로 계속하세요.", "", 0},
      {"auth wins over usage", with(ok("Failed to authenticate; rate limit"), [](RunEnd& e) { e.exit_code = 1; }),
       false, 2, "error", AUTH_EXPIRED_TEXT, "", 0.25},
      {"not logged in is an auth failure",
       with(ok("Not logged in · Please run /login"), [](RunEnd& e) { e.exit_code = 1; e.failed = true; e.cost = 0; }),
       false, 2, "error", AUTH_EXPIRED_TEXT, "", 0},
      {"usage in stderr, any case", with(ok(""), [](RunEnd& e) { e.exit_code = 1; e.error_text = "Rate Limit hit"; }),
       false, 3, "error", USAGE_LIMIT_TEXT, "", 0.25},
      {"usage with exit 0 but failure flag", with(ok("5-hour limit reached"), [](RunEnd& e) { e.failed = true; }),
       false, 3, "error", USAGE_LIMIT_TEXT, "", 0.25},
      {"successful run mentioning a rate limit is done", ok("explained the rate limit"), false, 9, "done",
       "explained the rate limit", "", 0.25},
      {"compaction keeps the earlier question",
       with(ok(""), [](RunEnd& e) { e.compact = true; e.prior_question = "어떻게 할까요?"; }), false, 4, "review",
       COMPACT_DONE_TEXT, "어떻게 할까요?", 0.25},
      {"compaction without a question", with(ok("whatever"), [](RunEnd& e) { e.compact = true; }), false, 4, "review",
       COMPACT_DONE_TEXT, COMPACT_DEFAULT_QUESTION, 0.25},
      {"failed compaction is an abort", with(ok(""), [](RunEnd& e) { e.compact = true; e.exit_code = 2; e.error_text = "boom"; }),
       false, 11, "error", std::string(ABORTED_HEAD) + "boom", "", 0.25},
      {"vault wins over apply", ok(vault + apply + "\n@@ASK@@ q"), true, 5, "review", vault + apply + "\n@@ASK@@ q",
       VAULT_QUESTION, 0.25},
      {"apply wins over a question", ok(apply + "\n@@ASK@@ q"), true, 6, "review", apply + "\n@@ASK@@ q",
       APPLY_QUESTION, 0.25},
      {"question wins over a punt", ok("a\n@@ASK@@ 진행할까요?"), true, 7, "review", "a\n@@ASK@@ 진행할까요?",
       "진행할까요?", 0.25},
      {"punt", ok("백그라운드에서 진행 중"), true, 8, "", "백그라운드에서 진행 중", "", 0.25},
      {"done", ok("결과"), false, 9, "done", "결과", "", 0.25},
      {"failure flag with a result", with(ok("API Error: overloaded"), [](RunEnd& e) { e.failed = true; }), false, 10,
       "error", "API Error: overloaded", "", 0.25},
      {"no result", ok(""), false, 10, "error", NO_RESULT_TEXT, "", 0.25},
      {"blank result", ok(" \n "), false, 10, "error", NO_RESULT_TEXT, "", 0.25},
      {"abort quotes stderr", with(ok(""), [](RunEnd& e) { e.exit_code = 137; e.error_text = std::string(500, 'e'); }),
       false, 11, "error", std::string(ABORTED_HEAD) + std::string(300, 'e'), "", 0.25},
      {"abort without any text", with(ok(""), [](RunEnd& e) { e.exit_code = -1; }), false, 11, "error",
       std::string(ABORTED_HEAD) + ABORTED_HINT, "", 0.25},
      {"abort quotes the result when stderr is empty",
       with(ok("Error: something the CLI said"), [](RunEnd& e) { e.exit_code = 1; e.failed = true; }), false, 11,
       "error", std::string(ABORTED_HEAD) + "Error: something the CLI said", "", 0.25},
  };
  for (const auto& c : cases) {
    int punt_calls = 0;
    // The callback answers as the case dictates, whatever the text. The block cases set punt to
    // true even though an earlier row should win.
    Outcome o = classify(c.end, [&](const std::string&) {
      ++punt_calls;
      return c.punt;
    });
    EXPECT_EQ(o.row, c.row) << c.name;
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.result, c.result) << c.name;
    EXPECT_EQ(o.question, c.question) << c.name;
    EXPECT_DOUBLE_EQ(o.cost, c.cost) << c.name;
    EXPECT_EQ(o.kind == Outcome::Kind::bg_resume, c.row == 8) << c.name;
    EXPECT_EQ(o.arm_schedule, c.row == 9) << c.name;
    // Rows before 8 must be settled without consulting the detector at all; a matching row number
    // alone would not show that.
    if (c.row < 8) EXPECT_EQ(punt_calls, 0) << c.name;
  }
}

TEST(Outcome, RefusedPuntGoesToReview) {
  // A punt also carries the status and question to fall back on when the resume is refused, so
  // both must be filled in by classify itself.
  Outcome o = classify(ok("기다려 주세요"), [](const std::string&) { return true; });
  EXPECT_EQ(o.refused_status, "review");
  EXPECT_EQ(o.refused_question, BG_REPEAT_QUESTION);
}

TEST(Outcome, TimeoutText) {
  EXPECT_EQ(timeout_text(600),
            "[시간 초과] 10분 안에 끝나지 않았습니다. Settings에서 시간 제한을 늘리거나(무제한 가능), 카드를 열어 '이어서 시키기'로 계속하세요.");
  // Minutes are rounded down: 119 / 60 gives 1, just as 59 seconds gives 0 in the table above.
  EXPECT_NE(timeout_text(119).find("] 1분 "), std::string::npos);
}
