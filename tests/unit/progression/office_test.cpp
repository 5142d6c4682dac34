// The office over a live usage service: what it keeps between answers must follow the
// tree, the clock and the agent files.
#include "progression/office.hpp"

#include "fixtures.hpp"
#include "temp_home.hpp"
#include "testlib.hpp"

#include <gtest/gtest.h>

namespace mossdeck::progression {
namespace {

namespace fx = usage::fixtures;

constexpr double MARCH_10_NOON_KST = 1741575600;  // 2025-03-10T03:00:00Z

std::string delegation(const std::string& ts, const std::string& agent) {
  return Json{{"type", "assistant"},
              {"timestamp", ts},
              {"message",
               {{"content", Json::array({{{"type", "tool_use"}, {"name", "Agent"}, {"input", {{"subagent_type", agent}}}}})},
                {"usage", {{"input_tokens", 100}}}}}}
      .dump();
}

struct OfficeTest : ::testing::Test, testkit::TempHome {
  ManualClock clock{MARCH_10_NOON_KST};
  fs::path transcript = paths.projects / "p/s.jsonl";
  std::unique_ptr<Settings> settings;
  std::unique_ptr<usage::UsageService> usage;
  std::unique_ptr<Office> office;
  void SetUp() override {
    testkit::write_file(transcript, fx::lines({delegation("2025-03-09T03:00:00Z", "helper")}));
    write_config();
    settings = std::make_unique<Settings>(paths, env);
    usage = std::make_unique<usage::UsageService>(paths.projects, clock, 2);
    office = std::make_unique<Office>(*usage, *settings);
  }
};

TEST_F(OfficeTest, AnUnchangedTreeIsTheSameCollection) {
  const usage::Collection a = usage->snapshot(), b = usage->snapshot();
  EXPECT_EQ(a, b);
  testkit::write_file(transcript, fx::lines({delegation("2025-03-09T03:00:00Z", "helper"), fx::user("2025-03-09T04:00:00Z")}));
  EXPECT_NE(usage->snapshot(), a);
}

TEST_F(OfficeTest, AnswersFollowTheTreeTheDayAndTheAgentFiles) {
  EXPECT_EQ(office->level()["xp"], 100);
  EXPECT_EQ(office->agent_stats()[0]["count"], 1);

  // A transcript that grows.
  testkit::write_file(transcript, fx::lines({delegation("2025-03-09T03:00:00Z", "helper"),
                                             delegation("2025-03-10T03:00:00Z", "helper")}));
  EXPECT_EQ(office->level()["xp"], 200);
  EXPECT_EQ(office->agent_stats()[0]["count"], 2);

  // An agent file written meanwhile: the same collection, a new label.
  testkit::write_file(work / ".claude/agents/helper.md", "---\nname: helper\nlabel: 도우미\n---\nx\n");
  const Json named = office->agent_stats();
  EXPECT_EQ(named[0]["name"], "도우미");
  EXPECT_EQ(named[0]["origin"], "managed");

  // Eight days on, the same transcripts fall out of the window.
  clock.advance(8 * 86400);
  const Json later = office->agent_stats();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0]["count"], 0);
  EXPECT_EQ(office->level()["xp"], 200);
}

}  // namespace
}  // namespace mossdeck::progression
