// The agent ranking: the window, what counts as a delegation, the order, the origins, the
// agents never delegated to; and the origin probe that must stay inside an agents folder.
#include "progression/ranking.hpp"

#include "testlib.hpp"
#include "usage/transcript.hpp"

#include <gtest/gtest.h>

#include <set>

namespace mossdeck::progression {
namespace {

using testkit::TempDir;

constexpr const char* TODAY = "2025-03-10";  // the window starts on 2025-03-03 (KST)

//! An assistant record with one tool block delegating to `agent`.
std::string delegate(const std::string& ts, const std::string& agent, const std::string& cwd = "",
                     const std::string& tool = "Agent") {
  // The block id is the same in every record, so tests that repeat a delegation also show that
  // equal ids are not merged.
  Json block = {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", tool},
                {"input", {{"description", "d"}, {"prompt", "p"}, {"subagent_type", agent}}}};
  Json r = {{"type", "assistant"},
            {"message", {{"role", "assistant"}, {"model", "claude-opus-4"}, {"content", Json::array({block})}}}};
  // The member is left out, not written empty, so that a record without a timestamp can be tested;
  // the same goes for the folder.
  if (!ts.empty()) r["timestamp"] = ts;
  if (!cwd.empty()) r["cwd"] = cwd;
  return r.dump();
}

usage::TranscriptPtr transcript(const std::vector<std::string>& records) {
  std::string bytes;
  for (const auto& r : records) bytes += r + "\n";
  usage::TranscriptParser parser;
  return std::make_shared<usage::ParsedTranscript>(parser.parse_bytes(bytes));
}

// Drops order, origin and looks, for tests that are only about the counting.
std::map<std::string, std::int64_t> counts(const Json& ranking) {
  std::map<std::string, std::int64_t> out;
  for (const Json& e : ranking) out[e["key"].get<std::string>()] = e["count"].get<std::int64_t>();
  return out;
}

// For tests in which the origin does not matter: no agent file is ever found, and the disk is not
// touched.
const FileExists NOTHING = [](const fs::path&) { return false; };

TEST(Ranking, CountsAgentBlocksOfTheWindowOnly) {
  const Json ranking = agent_ranking(
      {transcript({
           delegate("2025-03-02T15:00:00Z", "reviewer"),  // 00:00 on 03-03 in KST: first day in
           delegate("2025-03-02T14:59:59Z", "reviewer"),  // 23:59 on 03-02: out
           delegate("", "reviewer"),                      // no timestamp: always in
           delegate("2025-03-10T01:00:00Z", "reviewer"),
           delegate("2025-03-20T01:00:00Z", "tester"),    // later than today still counts
           delegate("2025-03-09T01:00:00Z", "tester", "", "Task"),  // the old tool name does not
           delegate("2025-03-09T01:00:00Z", ""),                    // nobody delegated to
           R"({"type":"user","timestamp":"2025-03-09T01:00:00Z","message":{"role":"user","content":[{"type":"tool_use","name":"Agent","input":{"subagent_type":"intruder"}}]}})",
       }),
       transcript({delegate("2025-03-05T01:00:00Z", "tester")})},
      TODAY, Json::array(), NOTHING);
  // The reviewer's three are the first instant of the window, the record without a timestamp and
  // the one of today. The tester's two are the later date and the one from the second transcript.
  // The "intruder" block stands in a user record and does not count.
  EXPECT_EQ(counts(ranking), (std::map<std::string, std::int64_t>{{"reviewer", 3}, {"tester", 2}}));
}

TEST(Ranking, OrdersByCountThenFirstDelegationAndListsIdleAgentsLast) {
  // Stands in for the disk: of all folders only /w/ext has a file for the agent "ext".
  const std::set<fs::path> files = {"/w/ext/.claude/agents/ext.md"};
  const FileExists exists = [&](const fs::path& p) { return files.count(p) > 0; };
  const Json agents = Json::parse(R"([
    {"file":"rev","name":"reviewer","label":"리뷰어","color":"#112233","shape":"cat"},
    {"file":"idle","name":"idle","label":"","color":"","shape":""},
    {"file":"noname","name":"","label":"x","color":"","shape":""},
    {"file":"idle2","name":"idle","label":"한가","color":"#445566","shape":"dog"}
  ])");
  // "ext" is delegated to from two folders and only the second has its file. One hit among its
  // folders is enough to make it external.
  const Json ranking = agent_ranking(
      {transcript({delegate("2025-03-09T02:00:00Z", "builtin-one", "/w/plain"),
                   delegate("2025-03-09T02:00:01Z", "builtin-one", "/w/plain"), delegate("2025-03-09T03:00:00Z", "reviewer")}),
       transcript({delegate("2025-03-09T01:00:00Z", "ext", "/w/plain"), delegate("2025-03-09T05:00:00Z", "ext", "/w/ext")})},
      TODAY, agents, exists);
  // "ext" and "builtin-one" both have 2; "ext" comes first because its earliest delegation, at
  // 01:00, precedes the one at 02:00, although it is in the later transcript. A listed agent shows
  // its label in place of its name. Of the two files named "idle" the later one supplies label,
  // color and shape, and the entry without a name is left out.
  const Json expected = Json::parse(R"([
    {"key":"ext","name":"ext","color":"#8b949e","shape":"default","count":2,"origin":"external","rank":1},
    {"key":"builtin-one","name":"builtin-one","color":"#8b949e","shape":"default","count":2,"origin":"builtin","rank":2},
    {"key":"reviewer","name":"리뷰어","color":"#112233","shape":"cat","count":1,"origin":"managed","rank":3},
    {"key":"idle","name":"한가","color":"#445566","shape":"dog","count":0,"origin":"managed","rank":4}
  ])");
  EXPECT_EQ(ranking, expected);
}

// The agent's name comes from a transcript and becomes part of a file path, so a name with `..`, a
// slash or a NUL could point the probe elsewhere. The files laid out here really exist, so a
// refusal cannot be mistaken for a missing file.
TEST(Ranking, OriginProbeStaysInsideTheAgentsFolder) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "proj";
  testkit::write_file(dir / ".claude/agents/ok.md", "---\nname: ok\n---\n");
  testkit::write_file(dir / ".claude/escape.md", "not an agent");
  testkit::write_file(dir / ".claude/agents/sub/x.md", "nested");
  testkit::write_file(tmp.path() / "outside.md", "far away");
  fs::create_directories(dir / ".claude/agents/dir.md");  // a folder, not a file
  struct Case {
    std::string name;
    std::vector<std::string> dirs;
    const char* origin;
  };
  // The second row shows that a folder which no longer exists does not end the search. The NUL
  // name passes its length of 4, because a plain literal would shrink to "ok" and match the real
  // file.
  const Case cases[] = {
      {"ok", {dir.string()}, ORIGIN_EXTERNAL},
      {"ok", {(tmp.path() / "missing").string(), dir.string()}, ORIGIN_EXTERNAL},
      {"../escape", {dir.string()}, ORIGIN_BUILTIN},
      {"../../../outside", {dir.string()}, ORIGIN_BUILTIN},
      {"sub/x", {dir.string()}, ORIGIN_BUILTIN},
      {"..", {dir.string()}, ORIGIN_BUILTIN},
      {"", {dir.string()}, ORIGIN_BUILTIN},
      {std::string("ok\0x", 4), {dir.string()}, ORIGIN_BUILTIN},
      {"dir", {dir.string()}, ORIGIN_BUILTIN},
      {"ok", {"proj"}, ORIGIN_BUILTIN},  // relative: would probe the server's own folder
      {"ok", {}, ORIGIN_BUILTIN},
  };
  // Uses the real file check, unlike the ranking tests above, so the folder named dir.md has to be
  // rejected as not being a regular file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unlisted_origin(c.name, c.dirs, regular_file_exists), c.origin);
  }
}

TEST(Ranking, ParserKeepsEveryDelegationWithItsDayAndFolders) {
  // Delegations are grouped by KST day and agent. 20:00 UTC on the 9th is 05:00 on the 10th in KST
  // and so opens a second group for the same agent.
  const usage::TranscriptPtr t = transcript({
      delegate("2025-03-09T02:00:00Z", "a", "/w/one"),
      delegate("2025-03-09T01:00:00Z", "a", "/w/two"),
      delegate("2025-03-09T03:00:00Z", "a", "/w/one"),  // a repeated response counts again
      delegate("2025-03-09T20:00:00Z", "a"),            // the next day in KST
      delegate("", "b", "/w/one"),
  });
  // The timestamp of a group is its earliest, not the first one read: 02:00 comes before 01:00 in
  // the transcript and 01:00 is kept. Each folder is listed once, and the record without a folder
  // leaves the list empty.
  const std::vector<usage::Delegation> expected = {
      {"2025-03-09", "a", 3, "2025-03-09T01:00:00Z", {"/w/one", "/w/two"}},
      {"2025-03-10", "a", 1, "2025-03-09T20:00:00Z", {}},
      {"", "b", 1, "", {"/w/one"}},
  };
  EXPECT_EQ(t->delegations, expected);
  // Usage is unchanged by them: no usage member, so no tokens; records with a day count.
  ASSERT_EQ(t->days.size(), 2u);
  // The first day holds three records with one tool block each. The undated record appears among
  // the delegations but gets no day, which is why there are two days and not three.
  EXPECT_EQ(t->days[0].second.tools, 3);
  EXPECT_EQ(t->days[0].second.msgs, 3);
}

}  // namespace
}  // namespace mossdeck::progression
