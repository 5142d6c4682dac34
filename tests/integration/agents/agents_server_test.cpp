// The agent routes on the real server with the fake CLI: listing, sharing and hiding per
// working folder, the roster that card runs carry with `--agents`, and the main desk.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "temp_home.hpp"

using namespace mossdeck::testkit;
namespace fs = std::filesystem;

namespace {

// Owns a temporary home and, after start(), the server process that runs on it. Construction and
// start are separate so that a test can put agent files in place before the server is up. The
// request helpers and run_card dereference server, so start() has to come first. Members are
// destroyed in reverse order, so the server object goes before the home it uses.
struct Served {
  TempHome home;
  fs::path work = home.work;
  std::unique_ptr<ServerProcess> server;

  Served() {
    home.write_config();
  }
  void start() {
    ServerProcess::Options o;
    o.home = home.path();
    server = std::make_unique<ServerProcess>(o);
  }
  fs::path global() const { return home / ".claude" / "agents"; }
  fs::path own() const { return work / ".claude" / "agents"; }
  Client client() const { return server->client(); }
  Json get(const std::string& path) { return client().get(path).json(); }
  // Expects status 200 even for refused input, so callers judge a refusal by the body. It uses
  // EXPECT because a gtest ASSERT cannot return from a function that yields a value.
  Json post(const std::string& path, const Json& body) {
    Response r = client().post_json(path, body);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.json();
  }

  //! Runs one card to its end and returns the fake CLI's record of that start.
  Json run_card(const std::string& prompt) {
    long long id = post("/api/cards", Json{{"prompt", prompt}}).value("id", 0LL);
    // The steady clock keeps the 20 second limit independent of changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string status;
    while (std::chrono::steady_clock::now() < deadline) {
      status = get("/api/cards/" + std::to_string(id)).value("status", "");
      // error and review also end the wait, so a wrong outcome fails at the check below at once
      // instead of after the full timeout.
      if (status == "done" || status == "error" || status == "review") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, "done") << "card " << id;
    std::error_code ec;
    // With an error code, a log directory that cannot be opened gives an empty loop, which ends in
    // the failure below instead of an exception.
    for (const auto& e : fs::directory_iterator(server->fake_log(), ec)) {
      // Parsing without exceptions turns a half-written record into a discarded value, which the
      // next line skips.
      Json j = Json::parse(read_file(e.path()), nullptr, false);
      // The id is compared as text because environment values are strings. A record without
      // FRW_CARD reads as null here and does not match.
      if (!j.is_discarded() && j["env"]["FRW_CARD"] == std::to_string(id)) return j;
    }
    ADD_FAILURE() << "no CLI start logged for card " << id;
    return Json::object();
  }
};

// Each line in extra must end with its own newline, because the closing --- follows directly. Name
// "a" and body "b" give "---\nname: a\n---\nb".
std::string agent_md(const std::string& name, const std::string& body, const std::string& extra = "") {
  return "---\nname: " + name + "\n" + extra + "---\n" + body;
}

// Keeps the reply's order, so the comparisons check sorting too. An entry without a file becomes
// an empty string and shows up as a mismatch.
std::vector<std::string> files_of(const Json& arr) {
  std::vector<std::string> out;
  for (const auto& e : arr) out.push_back(e.value("file", ""));
  return out;
}

// Gives an empty list both for a missing roster and for an empty one. has_arg is what tells
// whether the flag was passed at all.
std::vector<std::string> roster_keys(const Json& start) {
  std::vector<std::string> out;
  if (!start.contains("agents") || !start["agents"].is_object()) return out;
  for (auto& [k, v] : start["agents"].items()) out.push_back(k);
  return out;
}

// The record must hold argv, since operator[] on a const Json does not add a missing key. Only a
// whole argument equal to flag matches.
bool has_arg(const Json& start, const std::string& flag) {
  const Json& argv = start["argv"];
  return std::find(argv.begin(), argv.end(), flag) != argv.end();
}

}  // namespace

// One server passes through a chain of states: researcher is shared, writer and then researcher
// are hidden, and writer is shown again. Each step relies on the lists left by the one before, and
// four card runs record the roster along the way, so the steps cannot be reordered.
TEST(AgentRoutes, ShareHideAndTheRosterOfCardRuns) {
  Served s;
  write_file(s.global() / "researcher.md",
             agent_md("researcher", "자료를 찾는다.", "label: \"조사원\"\ndescription: 조사 담당\nmodel: inherit\n"));
  // Both deskcolor and color are set on purpose: the listing must show #3fb950, not red.
  write_file(s.own() / "writer.md", agent_md("writer", "글을 쓴다.", "deskcolor: \"#3fb950\"\ncolor: red\nshape: cat\n"));
  s.start();

  // Only the folder's own agent is visible; the global one waits to be loaded.
  Json vis = s.get("/api/agents");
  // ASSERT stops the test here because vis[0] is read next.
  ASSERT_EQ(files_of(vis), std::vector<std::string>{"writer"}) << vis.dump();
  EXPECT_EQ(vis[0]["color"], "#3fb950");
  EXPECT_EQ(vis[0]["shape"], "cat");
  EXPECT_EQ(vis[0]["external"], false);
  Json outside = s.get("/api/agents/global");
  ASSERT_EQ(files_of(outside), std::vector<std::string>{"researcher"});
  EXPECT_EQ(outside[0]["loaded"], false);
  EXPECT_EQ(outside[0]["label"], "조사원");

  Json first = s.run_card("첫 카드");
  EXPECT_EQ(first.value("agents_via", ""), "argument");
  EXPECT_EQ(roster_keys(first), std::vector<std::string>{"writer"});
  const std::string mem = (s.home / ".claude" / "agent_memory" / "writer").string();
  // The prompt sent to the CLI holds more than the file's body: it also names the agent's journal
  // below .claude/agent_memory in HOME.
  EXPECT_NE(first["agents"]["writer"]["prompt"].get<std::string>().find(mem + "/journal.md 에 날짜와"), std::string::npos);

  // The reply carries the whole shared list after the change, not only the slug just sent.
  EXPECT_EQ(s.post("/api/agents/share", Json{{"slug", "researcher"}, {"on", true}}),
            (Json{{"ok", true}, {"shared", {"researcher"}}}));
  vis = s.get("/api/agents");
  ASSERT_EQ(files_of(vis), (std::vector<std::string>{"researcher", "writer"}));
  EXPECT_EQ(vis[0]["external"], true);
  EXPECT_EQ(vis[0]["shared"], true);
  EXPECT_EQ(s.get("/api/agents/global")[0]["loaded"], true);

  Json second = s.run_card("둘째 카드");
  EXPECT_EQ(roster_keys(second), (std::vector<std::string>{"researcher", "writer"}));
  EXPECT_EQ(second["agents"]["researcher"]["description"], "조사 담당");
  // The file says "model: inherit", which reaches the roster as no model key at all.
  EXPECT_FALSE(second["agents"]["researcher"].contains("model"));

  // Hidden agents leave the list and the roster; the outside list still shows them.
  s.post("/api/agents/hide", Json{{"slug", "writer"}, {"on", 1}});
  // The switch is accepted as 1 and "yes" as well as true, and a slug with no file can be hidden.
  // The list keeps the order of hiding.
  EXPECT_EQ(s.post("/api/agents/hide", Json{{"slug", "nofile"}, {"on", "yes"}})["hidden"], (Json{"writer", "nofile"}));
  EXPECT_EQ(files_of(s.get("/api/agents")), std::vector<std::string>{"researcher"});
  EXPECT_EQ(roster_keys(s.run_card("셋째 카드")), std::vector<std::string>{"researcher"});
  EXPECT_EQ(s.get("/api/agents/hidden"),
            (Json{{{"file", "writer"}, {"label", "writer"}}, {{"file", "nofile"}, {"label", "nofile"}}}));

  // researcher is still shared at this point, so this shows that hiding wins over sharing.
  s.post("/api/agents/hide", Json{{"slug", "researcher"}, {"on", true}});
  EXPECT_TRUE(s.get("/api/agents").empty());
  EXPECT_EQ(files_of(s.get("/api/agents/global")), std::vector<std::string>{"researcher"});
  Json fourth = s.run_card("넷째 카드");
  // With nobody visible the flag is left out entirely, not passed with an empty roster.
  EXPECT_FALSE(has_arg(fourth, "--agents")) << fourth["argv"].dump();

  // Unhiding needs no file and brings the agent back.
  s.post("/api/agents/hide", Json{{"slug", "writer"}, {"on", false}});
  // researcher stays hidden, so only writer returns.
  EXPECT_EQ(files_of(s.get("/api/agents")), std::vector<std::string>{"writer"});
  EXPECT_TRUE(fs::exists(s.global() / "researcher.md")) << "hiding never touches agent files";
}

TEST(AgentRoutes, BadInput) {
  Served s;
  s.start();
  // The two routes word a missing slug differently, and share sends no ok key. Whole-object
  // comparison pins those shapes.
  EXPECT_EQ(s.post("/api/agents/share", Json{{"on", true}}), (Json{{"error", "slug 필요"}}));
  EXPECT_EQ(s.post("/api/agents/hide", Json{{"slug", "  "}, {"on", true}}), (Json{{"ok", false}, {"error", "slug required"}}));
  for (const std::string bad : {"../../.claude/agents/x", "a/b", ".."}) {
    EXPECT_EQ(s.post("/api/agents/share", Json{{"slug", bad}, {"on", true}}), (Json{{"ok", false}, {"error", "bad slug"}}));
    EXPECT_EQ(s.post("/api/agents/hide", Json{{"slug", bad}, {"on", true}}), (Json{{"ok", false}, {"error", "bad slug"}}));
  }
  // The refused share calls must not leave a list file in the working folder.
  EXPECT_FALSE(fs::exists(s.work / ".claude" / "shared_agents.json"));
  // Not JSON at all: the body counts as empty.
  Response r = s.client().post("/api/agents/share", "not json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), (Json{{"error", "slug 필요"}}));
}

// The body alone is 150 * 1024 = 153600 bytes, more than the 131072 bytes Linux usually allows for
// one argument. The roster therefore has to travel as a file that only its owner can read and
// write.
TEST(AgentRoutes, LargeRosterTravelsInAPrivateFile) {
  Served s;
  write_file(s.own() / "big.md", agent_md("big", std::string(150 * 1024, 'x')));
  s.start();
  Json start = s.run_card("큰 명단");
  EXPECT_EQ(start.value("agents_via", ""), "file");
  EXPECT_EQ(start.value("agents_file_mode", ""), "0600");
  ASSERT_EQ(roster_keys(start), std::vector<std::string>{"big"});
  // Finding the full run of x shows that the body was not cut on its way through the file.
  EXPECT_NE(start["agents"]["big"]["prompt"].get<std::string>().find(std::string(150 * 1024, 'x')), std::string::npos);
}

TEST(AgentRoutes, MainAgentIsSavedAndShownInTheConfig) {
  Served s;
  s.start();
  EXPECT_EQ(s.get("/api/config")["main_agent"],
            (Json{{"label", "공용 (모델 직접)"}, {"color", "#d97757"}, {"shape", "default"}}));
  Json want{{"label", "나의 책상"}, {"color", "#00aaFF"}, {"shape", "slime"}};
  // The label comes back without its outer spaces, the unknown key is dropped, and the colour
  // keeps its mixed case.
  EXPECT_EQ(s.post("/api/main-agent", Json{{"label", " 나의 책상 "}, {"color", "#00aaFF"}, {"shape", "slime"}, {"extra", 1}}),
            (Json{{"ok", true}, {"main_agent", want}}));
  EXPECT_EQ(s.get("/api/config")["main_agent"], want);
  Json file = Json::parse(read_file(s.home / "data" / "console_config.json"));
  EXPECT_EQ(file["main_agent"], want);
  // "red" and "dragon" fall back to the defaults. The label, absent from this body, does too, so a
  // save replaces the whole entry and does not merge with the stored one.
  EXPECT_EQ(s.post("/api/main-agent", Json{{"color", "red"}, {"shape", "dragon"}})["main_agent"],
            (Json{{"label", "공용 (모델 직접)"}, {"color", "#d97757"}, {"shape", "default"}}));
}
