// The office routes over a small seeded transcript tree: experience and level, the agent
// ranking with each origin, and the pace beside the usage report; a changed transcript
// is seen by the next answer.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "temp_home.hpp"
#include "testlib.hpp"

using namespace mossdeck::testkit;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

//! Midday of a KST day `days_ago` days before today, as a transcript timestamp (UTC).
std::string kst_noon(int days_ago) {
  // Adding 9 hours makes gmtime_r yield the KST calendar date: at 20:00 UTC on 1 May it gives 2
  // May. The fixed 03:00Z below is then 12:00 KST on that same date. Run in the KST morning, the
  // stamp for today lies ahead of the clock.
  const std::time_t kst = std::time(nullptr) + 9 * 3600 - static_cast<std::time_t>(days_ago) * 86400;
  std::tm day{};
  gmtime_r(&kst, &day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT03:00:00.000Z", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
  return buf;
}

// One assistant record as a transcript line. A non-empty agent adds a delegation to it, and the
// cache counts stay 0 so that in and out are all the tokens of the turn.
std::string turn(const std::string& ts, long long in, long long out, const std::string& agent = "",
                 const std::string& cwd = "") {
  Json content = Json::array({{{"type", "text"}, {"text", "ok"}}});
  if (!agent.empty())
    content.push_back({{"type", "tool_use"}, {"id", "t1"}, {"name", "Agent"},
                       {"input", {{"prompt", "go"}, {"subagent_type", agent}}}});
  Json r = {{"type", "assistant"}, {"timestamp", ts},
            {"message", {{"model", "claude-sonnet-4-5"}, {"content", content},
                         {"usage", {{"input_tokens", in}, {"output_tokens", out},
                                    {"cache_read_input_tokens", 0}, {"cache_creation_input_tokens", 0}}}}}};
  if (!cwd.empty()) r["cwd"] = cwd;
  return r.dump() + "\n";
}

struct Office : ::testing::Test, ServedHome {
  fs::path project() const { return paths.projects / "-home-user-work"; }
};

TEST_F(Office, LevelRankingAndPaceFromTheTranscripts) {
  const fs::path elsewhere = path() / "elsewhere";
  write_file(elsewhere / ".claude/agents/outsider.md", "---\nname: outsider\n---\nbody\n");
  write_file(work / ".claude/agents/reviewer.md",
             "---\nname: reviewer\nlabel: 리뷰어\ncolor: \"#3fb950\"\nshape: cat\n---\nreview\n");
  write_file(work / ".claude/agents/idle.md", "---\nname: idle\n---\nnothing\n");
  // The reviewer is delegated to three times here but ranks with a count of 2: the turn of nine
  // days ago is left out. Having no tokens is not the reason, since the zero-token turn in the
  // subagent file below still counts.
  write_file(project() / "s1.jsonl",
             turn(kst_noon(0), 3000000, 750000, "reviewer") + turn(kst_noon(1), 1000, 0, "outsider", elsewhere.string()) +
                 turn(kst_noon(2), 3000, 0, "reviewer") + turn(kst_noon(9), 0, 0, "reviewer"));
  write_file(project() / "s1/subagents/agent-1.jsonl",
             turn(kst_noon(0), 1000, 0, "general-purpose", elsewhere.string()) +
                 turn(kst_noon(1), 0, 0, "../../../elsewhere/.claude/agents/outsider", work.string()));
  write_config();
  start();
  Client c = server->client();

  const Json level = c.get("/api/office/level").json();
  EXPECT_EQ(level["xp"], 3000000 + 750000 + 1000 + 3000 + 1000);
  EXPECT_EQ(level["level"], 1);
  EXPECT_EQ(level["xp_next_level"], 6000000);
  // The total is 3755000, and level 1 runs from 1500000 to 6000000, so the progress is 2255000 of
  // 4500000, or 50.1 percent.
  EXPECT_DOUBLE_EQ(level["pct"].get<double>(), 50.1);

  const Json stats = c.get("/api/agent/stats").json();
  // Equal counts go by their earliest delegation, then by name. A name that climbs out of
  // the agents folder to a real agent file is still no external agent.
  const Json expected = Json::parse(R"([
    {"key":"reviewer","name":"리뷰어","color":"#3fb950","shape":"cat","count":2,"origin":"managed","rank":1},
    {"key":"../../../elsewhere/.claude/agents/outsider","name":"../../../elsewhere/.claude/agents/outsider","color":"#8b949e","shape":"default","count":1,"origin":"builtin","rank":2},
    {"key":"outsider","name":"outsider","color":"#8b949e","shape":"default","count":1,"origin":"external","rank":3},
    {"key":"general-purpose","name":"general-purpose","color":"#8b949e","shape":"default","count":1,"origin":"builtin","rank":4},
    {"key":"idle","name":"idle","color":"#8b949e","shape":"default","count":0,"origin":"managed","rank":5}
  ])");
  // Three agents tie at 1. The two delegated to yesterday share a timestamp, so the name decides
  // and "." sorts before "o"; general-purpose, delegated to today, follows them.
  EXPECT_EQ(stats, expected);

  const Json usage = c.get("/api/usage").json();
  // Only input tokens enter: today has 3000000 + 1000, and the two earlier days 1000 and 3000,
  // averaging 2000. The percentage is the excess over the average: (3001000 - 2000) / 2000 is
  // 149950 percent.
  EXPECT_EQ(usage["pace"]["input"], (Json{{"today", 3001000}, {"avg", 2000}, {"pct", 149950}, {"days", 2}}));

  // A transcript that grows is read again by the next answer.
  std::string more = read_file(project() / "s1.jsonl") + turn(kst_noon(0), 2250000, 0, "idle");
  write_file(project() / "s1.jsonl", more);
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    const Json l = c.get("/api/office/level").json();
    // The added 2250000 tokens bring the total to 6005000, just past the 6000000 that level 2
    // needs. The loop allows 200 tries 20 ms apart, about 4 s, for the change to show.
    seen = l["level"] == 2;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(seen);
  const Json after = c.get("/api/agent/stats").json();
  ASSERT_EQ(after.size(), 5u);
  // Now idle has one delegation as well, but it stays last: it ties with general-purpose on count
  // and time, and its name sorts later.
  EXPECT_EQ(after[4]["key"], "idle");
  EXPECT_EQ(after[4]["count"], 1);
}

TEST_F(Office, EmptyTreeGivesLevelZeroAndOnlyTheAgentsOfTheFolder) {
  write_file(work / ".claude/agents/solo.md", "---\nname: solo\nlabel: 혼자\n---\nx\n");
  write_config();
  start();
  Client c = server->client();
  const Json level = c.get("/api/office/level").json();
  EXPECT_EQ(level["level"], 0);
  EXPECT_EQ(level["xp"], 0);
  EXPECT_EQ(level["xp_next_level"], 1500000);
  // The agent file sets no color or shape, so the defaults appear, and its label takes the place
  // of the name while the key stays "solo".
  EXPECT_EQ(c.get("/api/agent/stats").json(),
            Json::parse(R"([{"key":"solo","name":"혼자","color":"#8b949e","shape":"default","count":0,"origin":"managed","rank":1}])"));
}

}  // namespace
