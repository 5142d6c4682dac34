/*
 * Checks what the console shows of running work and how a card continues after handing work to a
 * background agent. Live keeps its state in memory under a key, a card id or "chat": the setters
 * and chat_capture fill it, snapshot reads it together with a folder of waiting files named by the
 * same keys, and clear_live drops a key's entries. A recorded delegation also feeds is_bg_punt,
 * which judges whether a result is only a promise to report later; bg_resume then puts such a card
 * back in the queue in the store.
 */
#include "engine/live.hpp"
#include "engine/texts.hpp"
#include "foundation/process.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"

#include <gtest/gtest.h>

#include "testlib.hpp"

using namespace mossdeck;
using namespace mossdeck::engine;
using testkit::TempDir;
namespace fs = std::filesystem;

TEST(ToolTarget, Table) {
  // File tools show the last part of the path. Where several members could serve, the more telling
  // one wins: Grep takes the pattern over the path, Task the agent type over the description. A
  // missing member, a wrong type or an input that is no object gives an empty target.
  struct Case {
    std::string tool;
    Json input;
    std::string target;
  } cases[] = {
      {"Read", {{"file_path", "/a/b/c.txt"}}, "c.txt"},
      {"Edit", {{"file_path", "rel/x.md"}}, "x.md"},
      {"Write", {{"file_path", "plain"}}, "plain"},
      {"NotebookEdit", {{"file_path", "/n/b.ipynb"}}, "b.ipynb"},
      {"Grep", {{"pattern", "TODO"}, {"path", "/src"}}, "TODO"},
      {"Glob", {{"path", "/src"}}, "/src"},
      {"Bash", {{"command", "for i in $(seq 1 100); do echo 한글 $i; done && ls -la"}},
       text::head("for i in $(seq 1 100); do echo 한글 $i; done && ls -la", 40)},
      {"WebFetch", {{"url", "https://x.test/a"}}, "https://x.test/a"},
      {"WebSearch", {{"query", "kanban"}}, "kanban"},
      {"Task", {{"subagent_type", "writer"}, {"description", "d"}}, "writer"},
      {"Agent", {{"description", "only description"}}, "only description"},
      {"TodoWrite", {{"todos", Json::array()}}, ""},
      {"Read", Json::object(), ""},
      {"Read", {{"file_path", 42}}, ""},
      {"Bash", "not an object", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_target(c.tool, c.input), c.target) << c.tool << " " << c.input.dump();
  EXPECT_EQ(text::length(tool_target("Bash", Json{{"command", std::string(100, 'x')}})), 40u);
}

TEST(Live, LogKeepsLast120AndSnapshotShowsLast40) {
  ManualClock clock(1000);
  Live live(clock);
  // Even rounds go to the chat and odd ones to card 7, 65 each. Of the targets 0 to 129 the log
  // keeps the last 120, and the snapshot shows the last 40, which are 90 to 129.
  for (int i = 0; i < 130; ++i) live.set_live(i % 2 ? "7" : "chat", i % 2 ? "writer" : "", "Read", std::to_string(i));
  EXPECT_EQ(live.log_size(), 120u);
  Json snap = live.snapshot({});
  ASSERT_EQ(snap["log"].size(), 40u);
  EXPECT_EQ(snap["log"][0]["target"], "90");
  EXPECT_EQ(snap["log"][39]["target"], "129");
  EXPECT_EQ(snap["log"][39]["card_id"], "7");
  EXPECT_EQ(snap["log"][39]["agent"], "writer");
  // The counter runs per key and is not cut with the log: it says 65 for both keys although ten
  // early entries are gone.
  EXPECT_EQ(snap["live"]["7"]["n"], 65);
  EXPECT_EQ(snap["live"]["chat"]["n"], 65);
}

TEST(Live, IdleRoundsAndClearRemovesEverythingButTheLog) {
  TempDir dir;
  ManualClock clock(1000);
  Live live(clock);
  live.set_live("3", "", "Bash", "ls");
  live.record_delegation("3", "writer", true);
  live.set_goal_live("3", "tests pass", 0, "");
  // Idle time is rounded to the nearest second, not cut off: 90.4 shows as 90, and 0.2 later 90.6
  // shows as 91.
  clock.advance(90.4);
  Json snap = live.snapshot(dir.path());
  EXPECT_EQ(snap["idle"]["3"], 90);
  clock.advance(0.2);  // 90.6
  EXPECT_EQ(live.snapshot(dir.path())["idle"]["3"], 91);
  EXPECT_EQ(snap["bg"]["3"]["agent"], "writer");
  EXPECT_EQ(snap["delegate"]["3"], "writer");
  EXPECT_EQ(snap["goal"]["3"]["cond"], "tests pass");

  // The waiting file carries the card's key as its name, so clearing the card has to delete it as
  // well.
  testkit::write_file(dir / "3", "busy.txt\n");
  live.clear_live("3", dir.path());
  snap = live.snapshot(dir.path());
  for (const char* member : {"live", "delegate", "delegated", "bg", "goal", "alive", "idle"})
    EXPECT_TRUE(snap[member].empty()) << member;
  // One entry, from set_live alone; recording a delegation or a goal adds nothing to the log.
  EXPECT_EQ(snap["log"].size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "3"));
}

TEST(Live, GoalWidgetKeepsWhatIsNotGiven) {
  ManualClock clock(10);
  Live live(clock);
  live.set_goal_live("1", "cond", 0, "");
  // The reason is omitted here and the turns in the next call. Both values must survive to the
  // end, so an omitted argument means keep, not reset.
  live.set_goal_live("1", "cond", 2);
  live.set_goal_live("1", "cond", std::nullopt, std::string("reason"));
  Json g = *live.goal("1");
  EXPECT_EQ(g["turns"], 2);
  EXPECT_EQ(g["reason"], "reason");
}

TEST(Live, AliveAndWaitingComeFromRegisteredProcesses) {
  TempDir dir;
  ManualClock clock(10);
  Live live(clock);
  std::string err;
  SpawnOptions o;
  // A child that runs far longer than the test, so that it is alive until killed.
  o.argv = {"/bin/sleep", "30"};
  auto child = ChildProcess::spawn(o, err);
  ASSERT_TRUE(child) << err;
  live.register_proc("5", child);
  // Blanks and the newline around the file name are trimmed in the snapshot.
  testkit::write_file(dir / "5", "  report.xlsx \n");
  testkit::write_file(dir / "6", "stale.txt");  // no registered process: not shown
  Json snap = live.snapshot(dir.path());
  EXPECT_EQ(snap["alive"]["5"], true);
  EXPECT_EQ(snap["waiting"], (Json{{"5", "report.xlsx"}}));

  EXPECT_TRUE(live.kill("5"));
  EXPECT_FALSE(live.kill("6"));
  // Pumped between the kill and the next snapshot, which has to find the child ended. Its entry
  // then stays, with alive turned to false.
  child->pump([](std::string_view) {});
  EXPECT_EQ(live.snapshot(dir.path())["alive"]["5"], false);
  // A folder that does not exist means nobody is waiting; it is not an error.
  EXPECT_EQ(live.snapshot(dir / "missing")["waiting"], Json::object());
}

TEST(Live, ChatCaptureShowsToolsUnderChat) {
  ManualClock clock(10);
  Live live(clock);
  std::vector<std::string> sessions;
  auto mark = [&](const std::string& s) { sessions.push_back(s); };
  // Lines that are blank or not JSON are skipped without a call to mark.
  live.chat_capture("not json", mark);
  live.chat_capture("   ", mark);
  live.chat_capture(R"({"type":"system","session_id":"s1"})", mark);
  live.chat_capture(
      R"({"type":"assistant","session_id":"s1","message":{"content":[{"type":"text","text":"hi"},{"type":"tool_use","name":"WebSearch","input":{"query":"q1"}}]}})",
      mark);
  // mark runs for each line with a session id, even when the id repeats.
  EXPECT_EQ(sessions, (std::vector<std::string>{"s1", "s1"}));
  // The text block is passed over, and the tool call's query becomes the target, as in the table
  // for tool_target.
  EXPECT_EQ((*live.activity("chat"))["target"], "q1");
  live.set_chat_active(true);
  EXPECT_EQ(live.snapshot({})["chat_active"], true);
}

TEST(BgPunt, Cases) {
  ManualClock clock(10);
  // A background delegation counts whatever the length of the result. A foreground one counts only
  // if the result is short and contains a promising phrase, and without any delegation the phrase
  // means nothing.
  struct Case {
    const char* name;
    bool background, delegated;
    std::string result;
    bool punt;
  } cases[] = {
      {"background delegation, long report", true, true, std::string(2000, 'r'), true},
      {"foreground, 700 chars with the phrase", false, true, "백그라운드" + std::string(700, 'x'), false},
      {"foreground, short promise", false, true, "완료되면 결과를 정리해 드리겠습니다.", true},
      {"foreground, english, any case", false, true, "I WILL REPORT back soon", true},
      {"foreground, short, no phrase", false, true, "다 끝났습니다.", false},
      {"no delegation, phrase", false, false, "잠시만 기다려 주세요", false},
      {"이어서 needs its blank", false, true, "이어서정리", false},
      {"이어서 진행", false, true, "이어서 진행하겠습니다", true},
  };
  // Every case gets its own Live, or a delegation recorded for card 1 would carry over to the next
  // case.
  for (const auto& c : cases) {
    Live live(clock);
    if (c.delegated) live.record_delegation("1", "researcher", c.background);
    EXPECT_EQ(live.is_bg_punt("1", c.result), c.punt) << c.name;
  }
}

namespace {

// The clock stands at 500, the value expected later as the finish time.
struct Db1 {
  TempDir dir;
  ManualClock clock{500};
  Store store{dir / "console.db", clock};
  Db1() { store.init_db("/w"); }
  long long add(const std::string& status, long long resumes) {
    return store.with([&](Db& db) {
      db.run("INSERT INTO cards (title, prompt, status, bg_resumes, workdir) VALUES ('t','p',?,?,'/w')",
             {status, resumes});
      return db.last_id();
    });
  }
  Json card(long long id) {
    return store.with([&](Db& db) { return *db.one("SELECT * FROM cards WHERE id=?", {id}); });
  }
};

}  // namespace

TEST(BgResume, QueuesTheResumeUpToTheCap) {
  Db1 d;
  long long id = d.add("running", 0);
  // The session id is stored twice, as the session that ended and as the one to resume, and the
  // counter goes from 0 to 1.
  ASSERT_TRUE(bg_resume(d.store, id, "sid-1", "위임했습니다"));
  Json c = d.card(id);
  EXPECT_EQ(c["status"], "todo");
  EXPECT_EQ(c["result"], "위임했습니다");
  EXPECT_EQ(c["session_id"], "sid-1");
  EXPECT_EQ(c["resume_sid"], "sid-1");
  EXPECT_EQ(c["resume_input"], BG_RESUME_PROMPT);
  EXPECT_EQ(c["bg_resumes"], 1);
  EXPECT_EQ(c["finished_at"], 500.0);

  EXPECT_FALSE(bg_resume(d.store, id, "sid-1", "x")) << "no longer running";
  EXPECT_FALSE(bg_resume(d.store, d.add("running", 2), "sid", "x")) << "cap reached";
  EXPECT_FALSE(bg_resume(d.store, d.add("running", 0), "", "x")) << "no session id";
  // A card that was moved to review in the meantime must stay there; a late resume would start it
  // again.
  long long stopped = d.add("review", 0);
  EXPECT_FALSE(bg_resume(d.store, stopped, "sid", "x"));
  EXPECT_EQ(d.card(stopped)["status"], "review");
}

// The stopped run of a card ends after the card's next run has started: its clean-up must
// leave the next run's child registered (or a stop could no longer end it) and its entries.
TEST(Live, ALateRunClearsNothingOfTheNextRunOfItsCard) {
  TempDir dir;
  ManualClock clock(10);
  Live live(clock);
  std::string err;
  SpawnOptions o;
  o.argv = {"/bin/sleep", "30"};
  auto first = ChildProcess::spawn(o, err);
  auto second = ChildProcess::spawn(o, err);
  ASSERT_TRUE(first && second) << err;
  // The last argument numbers the run. The second registration takes over the key from the first.
  live.register_proc("5", first, 1);
  live.register_proc("5", second, 2);
  live.set_live("5", "", "Bash", "make");
  testkit::write_file(dir / "5", "report.xlsx\n");

  // Run 1 no longer owns the key, so its clean-up leaves the process, the activity and the waiting
  // file alone. The same call with run 2 clears them.
  live.clear_live("5", dir.path(), 1);
  EXPECT_TRUE(live.has_proc("5"));
  EXPECT_EQ(live.snapshot(dir.path())["live"]["5"]["tool"], "Bash");
  EXPECT_TRUE(fs::exists(dir / "5"));

  live.clear_live("5", dir.path(), 2);
  EXPECT_FALSE(live.has_proc("5"));
  EXPECT_FALSE(fs::exists(dir / "5"));
  // Clearing only removes the registration, so the test ends both children itself; otherwise they
  // would sleep on after it.
  first->kill_group();
  second->kill_group();
  first->pump([](std::string_view) {});
  second->pump([](std::string_view) {});
}
