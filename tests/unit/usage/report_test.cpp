/*
 * Checks the usage report and the heat map all the way from transcript files to the JSON the
 * routes answer. The tests write records with the fixtures, then ask for a report, which collects
 * the files through the service and counts records by their day in Seoul. The manual clock decides
 * what today is, and with it the missing ends of a range and the last day of the heat map.
 */
#include "usage/api.hpp"
#include "usage/report.hpp"

#include "fixtures.hpp"
#include "testlib.hpp"

#include <gtest/gtest.h>

namespace mossdeck::usage {
namespace {

using namespace fixtures;

// Noon in Seoul is 03:00 UTC, so both times have the same date in either zone and lie well away
// from midnight.
constexpr double kMarch10NoonSeoul = 1741575600;  // 2025-03-10T03:00:00Z
constexpr double kDec31NoonSeoul = 1767150000;    // 2025-12-31T03:00:00Z

// ordered_json keeps the order of insertion, so comparing this list checks the order of the
// members as well as their names.
std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> k;
  for (auto it = obj.begin(); it != obj.end(); ++it) k.push_back(it.key());
  return k;
}

class ReportTest : public ::testing::Test {
 protected:
  testkit::TempDir home;
  fs::path projects = home / "projects";
  ManualClock clock{kMarch10NoonSeoul};
  // Built from `projects` and `clock`, which must therefore be declared before it.
  UsageService usage{projects, clock, 2};

  void write(const std::string& rel, const std::vector<std::string>& records) {
    testkit::write_file(projects / rel, lines(records));
  }

  // Five transcripts in three project folders, one of them a sub-agent's.
  void small_tree() {
    write("alpha/s1.jsonl", {user("2025-03-01T01:00:00Z"),
                             assistant(Turn{.ts = "2025-03-01T02:00:00Z", .model = "claude-opus-4-1", .in = 1000, .out = 100, .tools = 2}),
                             assistant(Turn{.ts = "2025-03-02T02:00:00Z", .in = 10, .out = 10, .side = true})});
    write("alpha/s2.jsonl", {user("2025-03-05T01:00:00Z"),
                             assistant(Turn{.ts = "2025-03-05T02:00:00Z", .model = "claude-haiku-4-5", .cr = 500})});
    write("beta/s3.jsonl", {user("2025-03-02T01:00:00Z")});
    // The 300 tokens of 27 February lie outside a range that starts in March, where this session
    // counts with 1 token and one message.
    write("beta/s4.jsonl", {assistant(Turn{.ts = "2025-02-27T02:00:00Z", .in = 300}),
                            assistant(Turn{.ts = "2025-03-03T02:00:00Z", .in = 1})});
    // Its project is "subagents", the folder that directly holds the file, and not "gamma".
    write("gamma/s5/subagents/agent-1.jsonl",
          {assistant(Turn{.ts = "2025-03-04T02:00:00Z", .out = 50, .side = true})});
  }
};

TEST_F(ReportTest, MembersOfASmallTree) {
  small_tree();
  Json r = aggregate_usage(usage, "2025-03-01", "2025-03-10");
  EXPECT_EQ(keys(r), (std::vector<std::string>{"range", "totals", "main_tokens", "side_tokens", "by_model",
                                               "by_project", "by_day", "top_sessions"}));
  EXPECT_EQ(r["range"], Json::parse(R"({"from":"2025-03-01","to":"2025-03-10"})"));
  const Json& totals = r["totals"];
  EXPECT_EQ(keys(totals), (std::vector<std::string>{"input", "output", "cache", "tokens", "cost", "sessions",
                                                    "projects", "messages", "tool_calls"}));
  // 1000 + 10 from s1 and 1 from s4. The output below is 100 + 10 + 50, and all tokens together
  // are 1011 + 160 + 500 = 1671.
  EXPECT_EQ(totals["input"], 1011);
  EXPECT_EQ(totals["output"], 160);
  EXPECT_EQ(totals["cache"], 500);
  EXPECT_EQ(totals["tokens"], 1671);
  EXPECT_EQ(totals["sessions"], 4);  // s3 has messages but no tokens
  EXPECT_EQ(totals["projects"], 3);
  // Three from s1, two from s2, and one each from s3, s4 and agent-1: user records count as well
  // as assistant ones.
  EXPECT_EQ(totals["messages"], 8);
  EXPECT_EQ(totals["tool_calls"], 2);
  // The side turns hold 20 tokens in s1 and 50 in agent-1, which leaves 1671 - 70 for the main
  // ones.
  EXPECT_EQ(r["main_tokens"], 1601);
  EXPECT_EQ(r["side_tokens"], 70);

  // Opus: (1000*15 + 100*75)/1e6; haiku: 500*0.08/1e6; sonnet: (11*3 + 60*15)/1e6.
  const Json& by_model = r["by_model"];
  ASSERT_EQ(by_model.size(), 3u);
  EXPECT_EQ(keys(by_model[0]), (std::vector<std::string>{"model", "input", "output", "cache", "tokens", "cost"}));
  struct ModelRow {
    const char* model;
    long long input, output, cache, tokens;
    double cost;
  };
  // Rows come with the most tokens first, and a model group without any use has no row.
  const ModelRow rows[] = {{"opus", 1000, 100, 0, 1100, 0.0225},
                           {"haiku", 0, 0, 500, 500, 0.00004},
                           {"sonnet", 11, 60, 0, 71, 0.000933}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(by_model[i]["model"], rows[i].model);
    EXPECT_EQ(by_model[i]["input"], rows[i].input);
    EXPECT_EQ(by_model[i]["output"], rows[i].output);
    EXPECT_EQ(by_model[i]["cache"], rows[i].cache);
    EXPECT_EQ(by_model[i]["tokens"], rows[i].tokens);
    EXPECT_DOUBLE_EQ(by_model[i]["cost"].get<double>(), rows[i].cost);
  }
  EXPECT_DOUBLE_EQ(totals["cost"].get<double>(), 0.0225 + 0.00004 + 0.000933);

  // Alpha is 1120 + 500. Beta shows one session, as s3 has no tokens.
  EXPECT_EQ(r["by_project"], Json::parse(R"([{"name":"alpha","tokens":1620,"sessions":2},
      {"name":"subagents","tokens":50,"sessions":1},{"name":"beta","tokens":1,"sessions":1}])"));
  EXPECT_EQ(r["by_day"], Json::parse(R"([{"date":"2025-03-01","tokens":1100},{"date":"2025-03-02","tokens":20},
      {"date":"2025-03-03","tokens":1},{"date":"2025-03-04","tokens":50},{"date":"2025-03-05","tokens":500}])"));
  EXPECT_EQ(r["top_sessions"], Json::parse(R"([
      {"project":"alpha","id":"s1","tokens":1120,"msgs":3,"model":"opus"},
      {"project":"alpha","id":"s2","tokens":500,"msgs":2,"model":"haiku"},
      {"project":"subagents","id":"agent-1","tokens":50,"msgs":1,"model":"sonnet"},
      {"project":"beta","id":"s4","tokens":1,"msgs":1,"model":"sonnet"}])"));
}

TEST_F(ReportTest, RangeIsDefaultedAndOrdered) {
  small_tree();
  struct Case {
    const char* from;
    const char* to;
    const char* want_from;
    const char* want_to;
    long long tokens;
  };
  // A missing end becomes today first, and then the two are put in order: "" with 2025-02-01 turns
  // into 2025-03-10 and 2025-02-01, which are swapped. That range takes in February's 300 tokens
  // as well, 1671 + 300 = 1971. Both ends are inclusive, as the one-day range shows.
  const Case cases[] = {
      {"2025-03-10", "2025-03-01", "2025-03-01", "2025-03-10", 1671},
      {"", "", "2025-03-10", "2025-03-10", 0},  // today in Seoul
      {"2025-03-01", "", "2025-03-01", "2025-03-10", 1671},
      {"", "2025-02-01", "2025-02-01", "2025-03-10", 1971},
      {"2025-02-27", "2025-02-27", "2025-02-27", "2025-02-27", 300},
      {"2025-03-02", "2025-03-04", "2025-03-02", "2025-03-04", 71},
  };
  for (const Case& c : cases) {
    Json r = aggregate_usage(usage, c.from, c.to);
    EXPECT_EQ(r["range"]["from"], c.want_from) << c.from << ".." << c.to;
    EXPECT_EQ(r["range"]["to"], c.want_to) << c.from << ".." << c.to;
    EXPECT_EQ(r["totals"]["tokens"], c.tokens) << c.from << ".." << c.to;
  }
}

TEST_F(ReportTest, EmptyFolderGivesZerosAndEmptyLists) {
  Json r = aggregate_usage(usage, "2025-01-01", "2025-12-31");
  EXPECT_EQ(r["totals"], Json::parse(R"({"input":0,"output":0,"cache":0,"tokens":0,"cost":0.0,
      "sessions":0,"projects":0,"messages":0,"tool_calls":0})"));
  // Indexing a member that is missing would yield null, which is not equal to an empty array, so
  // this also checks that each list is present.
  for (const char* list : {"by_model", "by_project", "by_day", "top_sessions"}) EXPECT_EQ(r[list], Json::array()) << list;
}

TEST_F(ReportTest, ListsAreCutAndEqualTotalsComeOutByName) {
  // Twelve projects, thirteen sessions; "p-a" and "p-b" hold three sessions that tie.
  for (int i = 0; i < 10; ++i) write("p" + std::to_string(i) + "/s.jsonl", {assistant(Turn{.in = 100 + i})});
  write("p-b/x.jsonl", {assistant(Turn{.in = 150})});
  write("p-a/y.jsonl", {assistant(Turn{.in = 150})});
  write("p-a/x.jsonl", {assistant(Turn{.in = 150})});
  Json r = aggregate_usage(usage, "2025-03-01", "2025-03-01");
  // The totals count everything; only the lists below are cut, to eight projects and ten sessions.
  EXPECT_EQ(r["totals"]["projects"], 12);
  EXPECT_EQ(r["totals"]["sessions"], 13);
  std::vector<std::string> projects_listed, sessions_listed;
  for (const Json& p : r["by_project"]) projects_listed.push_back(p["name"]);
  for (const Json& s : r["top_sessions"]) sessions_listed.push_back(s["project"].get<std::string>() + "/" + s["id"].get<std::string>());
  // p-a leads with its two sessions, 300 tokens against 150 for p-b; p9 follows with 109 and p8
  // with 108. The projects p3 to p0 fall off the end.
  EXPECT_EQ(projects_listed, (std::vector<std::string>{"p-a", "p-b", "p9", "p8", "p7", "p6", "p5", "p4"}));
  EXPECT_EQ(r["by_project"][0]["sessions"], 2);
  // The three sessions of 150 tokens come out by project and then by id, although p-b/x was
  // written first and p-a/y before p-a/x.
  EXPECT_EQ(sessions_listed, (std::vector<std::string>{"p-a/x", "p-a/y", "p-b/x", "p9/s", "p8/s", "p7/s", "p6/s",
                                                       "p5/s", "p4/s", "p3/s"}));
}

TEST_F(ReportTest, SessionModelIsTheLargestFirstMet) {
  // The sonnet turn is written first, yet opus wins the tie: the order of records within a day
  // plays no part.
  write("p/tie-same-day.jsonl", {assistant(Turn{.model = "claude-sonnet-4", .in = 10}),
                                 assistant(Turn{.model = "claude-opus-4", .in = 10})});
  write("p/tie-days.jsonl", {assistant(Turn{.ts = "2025-03-01T01:00:00Z", .model = "claude-sonnet-4", .in = 10}),
                             assistant(Turn{.ts = "2025-03-02T01:00:00Z", .model = "claude-opus-4", .in = 10})});
  write("p/largest.jsonl", {assistant(Turn{.model = "claude-opus-4", .in = 1}),
                            assistant(Turn{.model = "claude-haiku-4", .in = 5})});
  Json r = aggregate_usage(usage, "2025-03-01", "2025-03-02");
  std::map<std::string, std::string> model;
  for (const Json& s : r["top_sessions"]) model[s["id"].get<std::string>()] = s["model"].get<std::string>();
  EXPECT_EQ(model["tie-same-day"], "opus");  // within a day, keys in their order
  EXPECT_EQ(model["tie-days"], "sonnet");    // earlier day first
  EXPECT_EQ(model["largest"], "haiku");
}

TEST_F(ReportTest, HeatMapCoversFiftyThreeWeeksEndingToday) {
  clock.set(kDec31NoonSeoul);
  write("p/a.jsonl", {assistant(Turn{.ts = "2024-12-25T02:00:00Z", .in = 1}),
                      assistant(Turn{.ts = "2024-12-26T02:00:00Z", .in = 2}),
                      assistant(Turn{.ts = "2025-06-01T02:00:00Z", .in = 3}),
                      user("2025-07-01T02:00:00Z"),
                      assistant(Turn{.ts = "2026-01-02T02:00:00Z", .in = 4})});
  write("p/b.jsonl", {assistant(Turn{.ts = "2025-06-01T20:00:00Z", .in = 5})});  // 2 June in Seoul
  write("q/c.jsonl", {assistant(Turn{.ts = "2025-06-01T10:00:00Z", .cr = 6})});
  Json h = usage_heatmap(usage);
  // 53 weeks are 371 days with today included, so the first is 370 days before 2025-12-31, and 25
  // December is cut off. 1 June adds 3 and 6 from two projects. A day with only a user message is
  // listed with 0 tokens, and the day after `to` is listed too.
  EXPECT_EQ(h, Json::parse(R"({"from":"2024-12-26","to":"2025-12-31","days":[
      {"date":"2024-12-26","tokens":2},{"date":"2025-06-01","tokens":9},{"date":"2025-06-02","tokens":5},
      {"date":"2025-07-01","tokens":0},{"date":"2026-01-02","tokens":4}]})"));
  // The argument counts days with today among them, so 1 starts on today itself.
  EXPECT_EQ(usage_heatmap(usage, 1)["from"], "2025-12-31");
}

TEST_F(ReportTest, RoutesAnswerTheReportAndTheHeatMap) {
  small_tree();
  http::Request req;
  req.method = "GET";
  req.path = "/api/usage";
  // The ends are given in reverse; the body must equal the report for the ordered range.
  req.query = {{"from", "2025-03-10"}, {"to", "2025-03-01"}};
  http::Reply reply = get_usage(usage, req);
  EXPECT_EQ(reply.status, 200);
  Json body = Json::parse(reply.body);
  EXPECT_EQ(body, aggregate_usage(usage, "2025-03-01", "2025-03-10"));
  EXPECT_FALSE(body.contains("pace"));

  // Until this function is set the report has no `pace` member. Afterwards its result is added
  // under that name.
  usage.set_pace([](const std::vector<TranscriptPtr>& ts, const std::string& today) {
    return Json{{"transcripts", ts.size()}, {"today", today}};
  });
  body = Json::parse(get_usage(usage, http::Request{}).body);
  EXPECT_EQ(body["range"]["from"], "2025-03-10");
  // The function gets all five transcripts, even though the report's own range is just today, when
  // none of them has a record.
  EXPECT_EQ(body["pace"], Json::parse(R"({"transcripts":5,"today":"2025-03-10"})"));

  http::Reply heat = get_usage_heatmap(usage, http::Request{});
  EXPECT_EQ(heat.status, 200);
  Json map = Json::parse(heat.body);
  EXPECT_EQ(map["from"], "2024-03-05");
  EXPECT_EQ(map["to"], "2025-03-10");
  // 27 February and 1 to 5 March; a day without records is left out rather than listed with zero.
  EXPECT_EQ(map["days"].size(), 6u);
}

}  // namespace
}  // namespace mossdeck::usage
