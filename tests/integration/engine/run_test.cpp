// Card runs against the fake CLI as real child processes: outcomes, command lines, the
// stream, limits, and the races with the user's stop.
#include "engine/command.hpp"
#include "engine/prompt.hpp"
#include "engine/texts.hpp"

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

using namespace enginetest;
using namespace mossdeck::engine;
using Args = std::vector<std::string>;

namespace {

// The fake CLI takes its orders from the prompt itself, so a directive such as @@FAKE:exit:1@@
// reaches it by the same path as a user's text.
std::string fake(const std::string& directives) { return "일을 해 주세요 " + directives; }

}  // namespace

// Every row of the outcome table, produced by the fake CLI and classified by a real run.
TEST(CardRun, OutcomeTable) {
  // Row 6 compares this text exactly: the apply block stays in the stored result, markers
  // included, and the card only gains a question about it.
  const std::string apply_result = "작업을 마쳤습니다.\n@@FRW_APPLY@@\nrm /tmp/fake-home/.claude/agents/old.md\n@@END_APPLY@@";
  struct Case {
    const char* name;
    // Usually built by fake(). The compaction row says "ignored" because a resumed run sends
    // resume_input instead of the card's prompt.
    std::string prompt;
    Json fields;            // extra card columns
    // A timeout of 1 counts as one second, so the time limit row's sleep of 30 is cut off, and its
    // message says 0 minutes because 1/60 is rounded down.
    std::string settings;   // settings file
    std::string status;
    std::string result;     // exact, or a prefix when it ends with "*"
    // Kept as plain text even for the choice array, whose JSON must match character for character.
    std::string question;
    // Expected cost of the card. Rows with no cost directive expect 0.0123 or 0; row 9 sets its
    // own 0.5 to show that the reported figure is the one stored.
    double cost;
  } cases[] = {
      {"1 time limit", fake("@@FAKE:sleep:30@@"), {}, R"({"timeout":1})", "error",
       "[시간 초과] 0분 안에 끝나지 않았습니다. Settings에서 시간 제한을 늘리거나(무제한 가능), 카드를 열어 '이어서 시키기'로 계속하세요.",
       "", 0},
      {"2 expired login", fake("@@FAKE:auth@@"), {}, "{}", "error", AUTH_EXPIRED_TEXT, "", 0.0123},
      {"2 not logged in", fake("@@FAKE:notloggedin@@"), {}, "{}", "error", AUTH_EXPIRED_TEXT, "", 0},
      {"3 usage limit", fake("@@FAKE:usage@@"), {}, "{}", "error", USAGE_LIMIT_TEXT, "", 0.0123},
      {"3 usage limit on stderr, capitalised", fake("@@FAKE:stderr_text:Rate limit exceeded@@ @@FAKE:exit:1@@"), {},
       "{}", "error", USAGE_LIMIT_TEXT, "", 0.0123},
      {"4 compaction", "ignored", {{"resume_sid", "sid-c"}, {"resume_input", " /compact "}, {"question", "이전 질문"}},
       "{}", "review", COMPACT_DONE_TEXT, "이전 질문", 0.0123},
      {"5 vault block", fake("@@FAKE:vault@@"), {}, "{}", "review", "작업을 마쳤습니다.\n@@FRW_VAULT@@\nGEMINI_API_KEY*", VAULT_QUESTION, 0.0123},
      {"6 apply block", fake("@@FAKE:apply@@"), {}, "{}", "review", apply_result, APPLY_QUESTION, 0.0123},
      {"7 question", fake("@@FAKE:ask:A와 B 중 무엇?@@"), {}, "{}", "review", "작업을 마쳤습니다.\n@@ASK@@ A와 B 중 무엇?",
       "A와 B 중 무엇?", 0.0123},
      {"7 choice array", fake("@@FAKE:choice@@"), {}, "{}", "review", "작업을 마쳤습니다.\n@@ASK@@ [*",
       "[{\"q\":\"언어는?\",\"options\":[\"C++\",\"Rust\"],\"multi\":false}]", 0.0123},
      {"8 background punt refused at the cap", fake("@@FAKE:bgtask:writer@@ @@FAKE:result:나중에 보고드리겠습니다@@"),
       {{"bg_resumes", 2}}, "{}", "review", "나중에 보고드리겠습니다", BG_REPEAT_QUESTION, 0.0123},
      {"9 done", fake("@@FAKE:result:다 했습니다@@ @@FAKE:cost:0.5@@"), {}, "{}", "done", "다 했습니다", "", 0.5},
      {"9 a successful run may mention a rate limit", fake("@@FAKE:result:the rate limit is 5/s@@"), {}, "{}", "done",
       "the rate limit is 5/s", "", 0.0123},
      {"10 failure flag with exit 0", fake("@@FAKE:is_error:API Error: overloaded@@"), {}, "{}", "error",
       "API Error: overloaded", "", 0.0123},
      {"10 empty result", fake("@@FAKE:result:@@"), {}, "{}", "error", NO_RESULT_TEXT, "", 0.0123},
      {"10 no result event", fake("@@FAKE:noresult@@"), {}, "{}", "error", NO_RESULT_TEXT, "", 0},
      {"11 crash quotes stderr", fake("@@FAKE:crash:3@@"), {}, "{}", "error",
       std::string(ABORTED_HEAD) + "Error: the fake CLI crashed on purpose", "", 0},
      {"11 silent failure", fake("@@FAKE:noresult@@ @@FAKE:exit:4@@"), {}, "{}", "error",
       std::string(ABORTED_HEAD) + ABORTED_HINT, "", 0},
      {"11 stdout-only complaint", fake("@@FAKE:is_error:Error: workspace not trusted@@ @@FAKE:exit:1@@"), {}, "{}",
       "error", std::string(ABORTED_HEAD) + "Error: workspace not trusted", "", 0.0123},
      {"start failure", "x", {}, R"({"workdir":"/nonexistent/folder"})", "error", "[오류] *", "", 0},
  };
  // Each row gets its own fixture, and with it a new database and settings file, so a card or
  // limit from one row cannot affect the next.
  for (const auto& c : cases) {
    EngineFixture f(c.settings);
    // Without a transcript the fake CLI would not accept --resume, and the compaction row would
    // end as an error instead of a review.
    if (c.fields.contains("resume_sid")) f.seed_session(c.fields["resume_sid"]);
    // Rows without extra columns pass a null Json. contains() is false on it, and the helper's
    // first assignment turns it into an object.
    long long id = f.card(c.prompt, c.fields);
    // Runs the card on this thread and returns when the run is over, so the row can be read
    // straight away with no polling.
    f.run(id);
    Json row = f.row(id);
    EXPECT_EQ(row["status"], c.status) << c.name;
    std::string result = text::str(row, "result");
    // A trailing "*" is dropped and only the bytes before it are compared: the start failure row's
    // "[오류] *" is 10 bytes in UTF-8, so the first 9 must match. A shorter result is no problem for
    // substr from 0; it just compares unequal.
    if (!c.result.empty() && c.result.back() == '*')
      EXPECT_EQ(result.substr(0, c.result.size() - 1), c.result.substr(0, c.result.size() - 1)) << c.name << ": " << result;
    else
      EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(text::str(row, "question"), c.question) << c.name;
    EXPECT_NEAR(row["cost"].get<double>(), c.cost, 1e-9) << c.name;
    // The run uses up the resume request: the compaction row begins with sid-c in this column and
    // must end with it empty, or a later run would resume again.
    EXPECT_EQ(text::str(row, "resume_sid"), "") << c.name;
  }
}

// Fixes the precedence when one result holds several markers: vault before apply, apply before a
// question. The order in the text does not matter, since the second row asks its question first
// and still ends with the vault question.
TEST(CardRun, BlocksAndQuestionsCombine) {
  struct Case {
    std::string directives, question;
  } cases[] = {
      {"@@FAKE:apply@@ @@FAKE:ask:할까요?@@", APPLY_QUESTION},
      {"@@FAKE:ask:할까요?@@ @@FAKE:vault@@ @@FAKE:apply@@", VAULT_QUESTION},
      // An escaped marker in a result text, and a question at its end.
      {"@@FAKE:result:보고\\n\\@\\@FRW_APPLY\\@\\@ mv /a /b \\@\\@END_APPLY\\@\\@\\n\\@\\@ASK\\@\\@ 마지막@@",
       APPLY_QUESTION},
  };
  for (const auto& c : cases) {
    EngineFixture f;
    long long id = f.card(c.directives);
    f.run(id);
    EXPECT_EQ(f.row(id)["status"], "review") << c.directives;
    EXPECT_EQ(f.row(id)["question"], c.question) << c.directives;
  }
}

// Whole argument vectors are compared, so the order of options counts as well as their values. A
// new option in the engine's command has to be added here at the same position.
TEST(CardRun, CommandLines) {
  // These are the defaults that cards without their own columns fall back to: "full" becomes
  // bypassPermissions and "low" becomes the effort.
  EngineFixture f(R"({"permmode":"full","effort":"low"})");
  Runtime rt = f.settings->runtime();
  // Taken from the engine's own function, so a change of wording in the head does not break the
  // comparisons below.
  const std::string head = prompt_head(false, f.paths.base);
  auto common = [&](const std::string& prompt, const std::string& effort, Args perm = {"--permission-mode",
                                                                                       "bypassPermissions"}) {
    // The logged argv begins with "-p" and leaves out the program name, which makes index 1 the
    // prompt. Later checks of argv[1] depend on this.
    Args a{"-p", prompt, "--output-format", "stream-json", "--verbose", "--add-dir", f.work.string(), "--add-dir",
           f.paths.uploads.string(), "--add-dir", (fs::path(f.env.home) / ".claude").string()};
    a.insert(a.end(), perm.begin(), perm.end());
    a.insert(a.end(), {"--effort", effort});
    return a;
  };
  auto cat = [](Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  // New run: head + the prompt; the card's own permission mode and effort.
  long long n = f.card("새 일 @@FAKE:result:ok@@", {{"permmode", "edits"}, {"effort", "max"}, {"model", "opus"}});
  f.run(n);
  Json s = f.last_start();
  Args expect = common(head + "새 일 @@FAKE:result:ok@@", "max", {"--permission-mode", "acceptEdits"});
  // The card's columns win over the settings: "edits" gives acceptEdits instead of
  // bypassPermissions, and "max" replaces "low". The model is resolved through model_arg, so the
  // test does not fix the final model name.
  EXPECT_EQ(s["argv"].get<Args>(), cat(expect, {"--model", model_arg(rt, "opus")}));
  EXPECT_EQ(s["cwd"], f.work.string());
  // The child learns which card it works for from this variable; the concurrency test uses it to
  // tell the starts apart.
  EXPECT_EQ(s["env"]["FRW_CARD"], std::to_string(n));
  // A short prompt travels on the command line and nothing is sent on stdin;
  // LargePromptGoesThroughStdin covers the other case.
  EXPECT_TRUE(s["stdin"].is_null());

  // Resume: head + the answer, --resume, the default mode and effort, --agent instead of --model.
  f.seed_session("sid-r");
  long long r = f.card("원래 일", {{"resume_sid", "sid-r"}, {"resume_input", "답입니다"}, {"agent", "writer"}});
  f.run(r);
  EXPECT_EQ(f.last_start()["argv"].get<Args>(),
            cat(common(head + "답입니다", "low"), {"--resume", "sid-r", "--agent", "writer"}));
  EXPECT_EQ(f.row(r)["status"], "done") << f.row(r)["result"];
  // Resuming keeps the conversation: the card still holds the session id it was resumed with, so
  // the next answer can continue from it.
  EXPECT_EQ(f.row(r)["session_id"], "sid-r");

  // Compaction: exactly /compact, no head.
  f.seed_session("sid-c");
  long long c = f.card("원래 일", {{"resume_sid", "sid-c"}, {"resume_input", "/compact"}});
  f.run(c);
  // This card names neither agent nor model, and the argument for sonnet is expected in that case.
  EXPECT_EQ(f.last_start()["argv"].get<Args>(), cat(common("/compact", "low"), {"--resume", "sid-c", "--model", model_arg(rt, "sonnet")}));
  EXPECT_EQ(f.row(c)["status"], "review") << f.row(c)["result"];

  // Goal: "/goal " + the condition with white space collapsed, two line feeds, then the head.
  long long g = f.card("목표 일", {{"goal", "  테스트가\n  모두   통과 "}});
  f.run(g);
  EXPECT_EQ(f.last_start()["argv"][1], "/goal 테스트가 모두 통과\n\n" + head + "목표 일");

  // Answering a goal card runs without the goal and clears it.
  f.seed_session("sid-g");
  // The status goes back to running together with the resume columns, because a run that finds its
  // card in another status treats it as stopped and kills the child.
  f.update(g, "status='running', resume_sid='sid-g', resume_input='계속'");
  f.run(g);
  EXPECT_EQ(f.last_start()["argv"][1], head + "계속");
  EXPECT_EQ(f.row(g)["goal"], "");
}

// Self-development mode changes two things in the command: the prompt opens with a text naming the
// console's code folder, and that folder becomes one more --add-dir.
TEST(CardRun, SelfDevelopmentCommandLine) {
  EngineFixture f(R"({"selfdev":true})");
  long long id = f.card("고쳐 줘");
  f.run(id);
  Args argv = f.last_start()["argv"].get<Args>();
  // Guards the indexing below. In the layout of common() --effort is at index 13, so the slice
  // from at + 2 to at + 4 covers 15 and 16 and stays inside 18 entries.
  ASSERT_GE(argv.size(), 18u);
  EXPECT_TRUE(text::starts_with(argv[1], "[콘솔 개발 모드] 이 콘솔(쿼리북)의 코드는 " + f.paths.base.string() + " 에 있다"));
  auto at = std::find(argv.begin(), argv.end(), "--effort");
  ASSERT_NE(at, argv.end());
  EXPECT_EQ(Args(at + 2, at + 4), (Args{"--add-dir", f.paths.base.string()}));
}

TEST(CardRun, LargePromptGoesThroughStdin) {
  EngineFixture f;
  // 300 * 1024 is 307200 bytes, above the 128 KiB that Linux allows for a single argument, so this
  // prompt could not be passed to the child in argv. The directive stands in front of the filler.
  std::string big = "@@FAKE:result:big ok@@ " + std::string(300 * 1024, 'x');
  long long id = f.card(big);
  f.run(id);
  Json s = f.last_start();
  EXPECT_EQ(f.row(id)["status"], "done");
  EXPECT_EQ(f.row(id)["result"], "big ok");
  ASSERT_TRUE(s["stdin"].is_string());
  // Only the end is compared because the prompt head comes before the card's text.
  EXPECT_TRUE(text::ends_with(s["stdin"].get<std::string>(), big));
  // With the prompt on stdin, "-p" is followed directly by the next option, where a short prompt
  // would have been.
  EXPECT_EQ(s["argv"][1], "--output-format");
}

TEST(CardRun, LargeRosterGoesThroughAPrivateFile) {
  // The runner's roster comes from the agent catalogue; here the launch is built the same
  // way and handed to the fake CLI, which checks the file's mode and reads it.
  EngineFixture f;
  CommandSpec spec;
  spec.bin = fake_cli();
  spec.prompt = "roster @@FAKE:result:ok@@";
  spec.workdir = f.work;
  spec.uploads = f.paths.uploads;
  spec.claude_dir = fs::path(f.env.home) / ".claude";
  spec.perm_args = {"--permission-mode", "acceptEdits"};
  spec.effort_args = {"--effort", "high"};
  spec.model = "sonnet";
  Json roster = Json::object();
  // The descriptions alone come to 400 * 400 = 160000 bytes, more than Linux accepts in one
  // argument, so the roster cannot stay on the command line.
  for (int i = 0; i < 400; ++i)
    roster["agent" + std::to_string(i)] = {{"description", std::string(400, 'd')}, {"prompt", "일하라"}};
  spec.agents_args = {"--agents", roster.dump()};
  fs::path file;
  {
    // The launch owns the roster file, which is gone once this block ends. The child must
    // therefore be pumped to its end inside the block; leaving earlier could remove the file
    // before the CLI has read it.
    Launch l = prepare_launch(build_command(spec), f.dir.path());
    // The path is copied out so that the file's removal can be checked after the launch is
    // destroyed.
    file = l.agents_file;
    SpawnOptions o;
    o.argv = l.argv;
    o.cwd = f.work;
    o.stdin_data = l.stdin_data;
    std::string err;
    auto child = ChildProcess::spawn(o, err);
    ASSERT_TRUE(child) << err;
    // The output is thrown away, but it still has to be read until the child ends; only the exit
    // information matters here.
    ExitInfo info = child->pump([](std::string_view) {});
    EXPECT_EQ(info.exit_code, 0) << info.err;
  }
  Json s = f.last_start();
  EXPECT_EQ(s["agents_via"], "file");
  // Readable and writable by the owner alone, so other users on the machine cannot read the
  // agents' prompts.
  EXPECT_EQ(s["agents_file_mode"], "0600");
  EXPECT_EQ(s["agents"], roster);
  EXPECT_FALSE(fs::exists(file));
}

TEST(CardRun, SessionIdIsOnTheCardWhileRunning) {
  EngineFixture f;
  long long id = f.card("@@FAKE:sid:live-sid@@ @@FAKE:sleep:1.5@@ @@FAKE:result:ok@@");
  // The run blocks its caller, so it gets its own thread while this one watches the card. The
  // sleep of 1.5 seconds is the window in which the id must appear, which proves that it is stored
  // before the result arrives.
  std::thread t([&] { f.run(id); });
  EXPECT_TRUE(eventually([&] { return text::str(f.row(id), "session_id") == "live-sid"; }, 5));
  EXPECT_EQ(f.row(id)["status"], "running");
  Json snap = f.eng->live().snapshot(f.paths.waiting);
  EXPECT_EQ(snap["alive"][std::to_string(id)], true);
  t.join();
  EXPECT_EQ(f.row(id)["status"], "done");
  // The live entry goes away with the run; a leftover one would show a finished card as still
  // working.
  EXPECT_TRUE(f.eng->live().snapshot(f.paths.waiting)["alive"].empty());
}

TEST(CardRun, StreamEdgeCases) {
  EngineFixture f;
  // Junk lines, a valid line over 1 MiB, an invalid one, and 300 KB of stderr never stall
  // the run or lose the result.
  long long id = f.card("@@FAKE:junk@@ @@FAKE:bigline:1500000@@ @@FAKE:bigjunk:1200000@@ @@FAKE:stderr:300000@@ "
                        "@@FAKE:tool:Read:/w/deep/file.txt@@ @@FAKE:result:끝@@");
  // The 300000 bytes of stderr are more than Linux's default pipe buffer of 64 KiB, so the child
  // can only finish if stderr is drained while stdout is being read.
  f.run(id);
  Json row = f.row(id);
  EXPECT_EQ(row["status"], "done");
  EXPECT_EQ(row["result"], "끝");
  EXPECT_FALSE(text::str(row, "session_id").empty());
  Json log = f.eng->live().snapshot({})["log"];
  ASSERT_FALSE(log.empty());
  // File targets are shortened to their last component: /w/deep/file.txt is logged as file.txt.
  EXPECT_EQ(log.back()["target"], "file.txt");
}

// A pipe reports end of file only when its last writer has closed it. The grandchild keeps stdout
// open for 120 seconds, so a run that waited for end of file would miss the 10 second bound by
// far; the fixture sets drain_grace to 1 second.
TEST(CardRun, GrandchildHoldingStdoutDoesNotKeepTheCardRunning) {
  EngineFixture f;
  long long id = f.card("@@FAKE:grandchild:120@@ @@FAKE:result:끝@@");
  auto t0 = std::chrono::steady_clock::now();
  f.run(id);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(took, 10.0);
  EXPECT_EQ(f.row(id)["status"], "done");
  EXPECT_EQ(f.row(id)["result"], "끝");
  int pid = f.last_start().value("grandchild_pid", 0);
  // Also protects the check below: kill with pid 0 addresses the caller's own process group and
  // succeeds, so process_gone(0) would not give a meaningful answer.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 5));
}

TEST(CardRun, BackgroundProcessLeftBehindIsKilled) {
  EngineFixture f;
  long long id = f.card("@@FAKE:orphan:120@@ @@FAKE:result:서버 띄움@@");
  f.run(id);
  EXPECT_EQ(f.row(id)["status"], "done");
  int pid = f.last_start().value("orphan_pid", 0);
  ASSERT_GT(pid, 0);
  // Polled because a killed process may take a moment to disappear after the run has returned.
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 5));
}

TEST(CardRun, GoalModeHasNoTimeLimitAndTakesTheSecondResult) {
  EngineFixture f(R"({"timeout":1})");
  // The goal directive makes the first turn end with its condition unmet, so the run delivers two
  // results. The sleep of 2 seconds outlasts the timeout of 1, which would end an ordinary card
  // with the time limit error.
  long long id = f.card("@@FAKE:goal:조건 미충족: 테스트 실패@@ @@FAKE:sleep:2@@ @@FAKE:result:최종 결과@@",
                        {{"goal", "테스트 통과"}});
  const std::string key = std::to_string(id);
  std::thread t([&] { f.run(id); });
  // Turn 2 shows that the first evaluation has been handled while the run is still going, which is
  // the only time the goal state exists.
  EXPECT_TRUE(eventually([&] {
    auto g = f.eng->live().goal(key);
    return g && (*g)["turns"] == 2;
  }, 5));
  auto g = f.eng->live().goal(key);
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)["cond"], "테스트 통과");
  EXPECT_EQ((*g)["reason"], "조건 미충족: 테스트 실패");
  t.join();
  EXPECT_EQ(f.row(id)["status"], "done");
  EXPECT_EQ(f.row(id)["result"], "최종 결과");
  EXPECT_FALSE(f.eng->live().goal(key));
}

TEST(CardRun, BackgroundDelegationResumesTwiceThenWaits) {
  EngineFixture f;
  // The directives come from a file because a resumed run is sent BG_RESUME_PROMPT instead of the
  // card's prompt; this way all three starts behave alike.
  fs::path scenario = f.dir / "scenario.txt";
  testkit::write_file(scenario, "@@FAKE:bgtask:researcher@@ @@FAKE:result:리서처에게 맡겼습니다@@");
  ::setenv("FAKE_CLAUDE_SCENARIO_FILE", scenario.c_str(), 1);
  long long id = f.card("조사해 줘", {{"status", "todo"}});
  f.eng->start();
  EXPECT_TRUE(eventually([&] { return f.row(id)["status"] == "review"; }, 20));
  f.eng->stop();
  Json row = f.row(id);
  EXPECT_EQ(row["bg_resumes"], 2);
  EXPECT_EQ(row["question"], BG_REPEAT_QUESTION);
  EXPECT_EQ(row["result"], "리서처에게 맡겼습니다");
  auto runs = f.starts();
  // One original start and two resumes. The third run delegates again, but bg_resumes has reached
  // 2, so the card goes to review with a question instead of a fourth start.
  ASSERT_EQ(runs.size(), 3u);
  std::string sid = runs[0]["session_id"];
  for (int k : {1, 2}) {
    Args argv = runs[k]["argv"].get<Args>();
    EXPECT_TRUE(text::ends_with(argv[1], BG_RESUME_PROMPT)) << k;
    auto at = std::find(argv.begin(), argv.end(), "--resume");
    ASSERT_NE(at, argv.end());
    EXPECT_EQ(*(at + 1), sid);
  }
  // Three runs at 0.0123 each would add up to 0.0369 if the costs were summed.
  EXPECT_NEAR(row["cost"].get<double>(), 0.0123, 1e-9) << "a resumed run's cost is not added";
}

TEST(CardRun, ForegroundDelegationWithAShortPromiseResumes) {
  EngineFixture f;
  long long id = f.card("@@FAKE:task:writer@@ @@FAKE:result:작성이 완료되면 정리해서 보고드리겠습니다.@@");
  f.run(id);
  Json row = f.row(id);
  EXPECT_EQ(row["status"], "todo");
  EXPECT_EQ(row["resume_input"], BG_RESUME_PROMPT);
  EXPECT_EQ(row["bg_resumes"], 1);
}

// The user's stop wins over a run that is ending.
TEST(CardRun, StopWinsOverTheEndingRun) {
  EngineFixture f;
  long long id = f.card("@@FAKE:sleep:20@@ @@FAKE:result:늦은 결과@@");
  std::thread t([&] { f.run(id); });
  ASSERT_TRUE(eventually([&] { return f.eng->live().has_proc(std::to_string(id)); }, 5));
  // What the stop operation does: status first, then the kill.
  f.update(id, "status='review', result='사용자가 멈춤', finished_at=1");
  // With the order reversed, the run could end while the card still said running and write its own
  // outcome over the user's.
  EXPECT_TRUE(f.eng->kill(id));
  t.join();
  Json row = f.row(id);
  EXPECT_EQ(row["status"], "review");
  EXPECT_EQ(row["result"], "사용자가 멈춤");
  EXPECT_FALSE(f.eng->kill(id)) << "nothing registered after the run";
}

TEST(CardRun, ForceDoneWinsOverANormalEnd) {
  EngineFixture f;
  long long id = f.card("@@FAKE:sleep:1@@ @@FAKE:result:정상 결과@@ @@FAKE:cost:2@@");
  std::thread t([&] { f.run(id); });
  ASSERT_TRUE(eventually([&] { return f.eng->live().has_proc(std::to_string(id)); }, 5));
  // Nothing is killed this time: the run reaches its normal end after the status has changed and
  // must leave the row alone.
  f.update(id, "status='done', result='직접 완료'");
  t.join();
  Json row = f.row(id);
  EXPECT_EQ(row["status"], "done");
  EXPECT_EQ(row["result"], "직접 완료");
  // The fake reports a cost of 2, so 0.0 shows that the late outcome is dropped as a whole and not
  // just its text.
  EXPECT_EQ(row["cost"], 0.0);
}

// A kill sent this early would have found no process to end, so the run itself must notice that
// the card is no longer running.
TEST(CardRun, StopBeforeTheChildWasRegisteredStillEndsIt) {
  EngineFixture f;
  // The card was stopped between the pick and the start: the child is killed at once.
  long long id = f.card("@@FAKE:sleep:30@@", {{"status", "review"}, {"result", "멈춤"}});
  auto t0 = std::chrono::steady_clock::now();
  f.run(id);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 10.0);
  EXPECT_EQ(f.row(id)["status"], "review");
  EXPECT_EQ(f.row(id)["result"], "멈춤");
}

TEST(CardRun, UnsafeArgumentsAreRefused) {
  EngineFixture f;
  // The session id becomes the word after --resume, and a value with a leading dash could be read
  // as an option of its own. The run refuses it before starting anything and quotes the value in
  // the error.
  long long a = f.card("x", {{"resume_sid", "--dangerously-skip-permissions"}, {"resume_input", "go"}});
  f.run(a);
  EXPECT_EQ(f.row(a)["status"], "error");
  EXPECT_EQ(f.row(a)["result"], std::string("[오류] ") + BAD_RESUME_SID + "--dangerously-skip-permissions");
  long long b = f.card("x", {{"agent", "-rf"}});
  f.run(b);
  EXPECT_EQ(f.row(b)["result"], std::string("[오류] ") + BAD_AGENT_NAME + "-rf");
  EXPECT_TRUE(f.starts().empty()) << "the CLI was never started";
}

TEST(CardRun, MentionsAreExpandedIntoThePrompt) {
  EngineFixture f;
  testkit::write_file(f.work / "notes.md", "노트 내용");
  testkit::write_file(f.dir / "secret.txt", "SECRET");
  // The first mention lies in the working folder and is expanded; the second climbs out of it, and
  // its content must not reach the prompt.
  long long id = f.card("@notes.md @../secret.txt 를 보고 @@FAKE:result:ok@@");
  f.run(id);
  std::string prompt = f.last_start()["argv"][1];
  EXPECT_NE(prompt.find("===== 첨부 파일: notes.md =====\n노트 내용"), std::string::npos);
  EXPECT_EQ(prompt.find("SECRET"), std::string::npos);
}

TEST(Dispatch, ConcurrencyLimitOnRealRuns) {
  EngineFixture f(R"({"concurrency":2})");
  std::vector<long long> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(f.card("@@FAKE:sleep:1@@ @@FAKE:result:r@@", {{"status", "todo"}}));
  std::atomic<int> peak{0};
  std::atomic<bool> done{false};
  // Samples the number of running cards every 5 ms. Each run lasts at least a second, so two
  // overlapping runs cannot slip between samples.
  std::thread watch([&] {
    while (!done) {
      int n = f.store->with([](Db& db) {
        return static_cast<int>((*db.one("SELECT COUNT(*) AS n FROM cards WHERE status='running'"))["n"].get<long long>());
      });
      // The separate load and store are enough because this thread is the only writer of peak.
      peak = std::max(peak.load(), n);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  f.eng->start();
  EXPECT_TRUE(eventually([&] {
    for (long long id : ids)
      if (f.row(id)["status"] != "done") return false;
    return true;
  }, 20));
  done = true;
  watch.join();
  f.eng->stop();
  // Equality checks both directions: the limit of 2 is not exceeded, and it is actually used.
  EXPECT_EQ(peak.load(), 2);
  auto runs = f.starts();
  ASSERT_EQ(runs.size(), 3u);
  // The first two cards may start in either order, so only the last start is tied to a card.
  EXPECT_EQ(runs[2]["env"]["FRW_CARD"], std::to_string(ids[2])) << "the third card starts last";
}

TEST(Events, SnapshotDuringARun) {
  EngineFixture f;
  long long id = f.card("@@FAKE:bgtask:researcher@@ @@FAKE:tool:Bash:npm run build && npm test -- --watch=false --coverage@@ "
                        "@@FAKE:sleep:1.5@@ @@FAKE:result:ok@@");
  const std::string key = std::to_string(id);
  std::thread t([&] { f.run(id); });
  // Waiting for n to reach 2 means that both the delegation and the Bash call have been counted;
  // the sleep that follows keeps the run alive for the snapshot.
  ASSERT_TRUE(eventually([&] { return f.eng->live().activity(key).has_value() && (*f.eng->live().activity(key))["n"] == 2; }, 5));
  // The marker is a file named after the card id. It has to be written during the run, because the
  // end of the run removes it.
  testkit::write_file(f.paths.waiting / key, "report.xlsx\n");
  http::Reply r = f.eng->events(http::Request{});
  Json snap = *text::parse(r.body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(snap["live"][key]["tool"], "Bash");
  // Long commands are cut to 40 characters, which here ends in the middle of "false".
  EXPECT_EQ(snap["live"][key]["target"], "npm run build && npm test -- --watch=fal");
  EXPECT_EQ(snap["alive"][key], true);
  EXPECT_EQ(snap["bg"][key]["agent"], "researcher");
  EXPECT_EQ(snap["delegated"][key], (Json::array({"researcher"})));
  // The line feed at the end of the marker file is not part of the reported text.
  EXPECT_EQ(snap["waiting"][key], "report.xlsx");
  EXPECT_EQ(snap["idle"][key], 0);
  t.join();
  snap = *text::parse(f.eng->events(http::Request{}).body);
  EXPECT_TRUE(snap["live"].empty());
  EXPECT_TRUE(snap["waiting"].empty());
  EXPECT_FALSE(fs::exists(f.paths.waiting / key)) << "the marker is removed with the run";
}
