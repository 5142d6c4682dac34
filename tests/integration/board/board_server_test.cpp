// The board over the real server with the fake CLI: the review loop end to end, messages
// queued while a card runs, stop against a run that is ending, compaction, the task
// context in the prompt, the mends (stop before purge, cycles, folder scoping) and the
// answers of every card route to bad input.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "temp_home.hpp"

using namespace mossdeck::testkit;
namespace fs = std::filesystem;

namespace {

// The prompt that the server sends when a card with a session is retried with an empty text.
constexpr const char* CONTINUE_INPUT = "이어서 계속 진행해줘.";
constexpr const char* STOPPED_QUESTION = "[사용자가 정지했습니다. 이어서 지시하거나 그냥 닫으세요.]";
// Replaces the card's result after a compaction; the question it was waiting on is put back beside
// it.
constexpr const char* COMPACT_DONE_TEXT =
    "🗜 대화를 압축했습니다. 같은 흐름 그대로 이어서 답변하시면 됩니다.";

// `home` comes first because `work` is initialised from it, and because members are destroyed in
// reverse: the server goes before the directory it runs in. The constructor writes the config
// before it starts the process.
struct Board {
  TempHome home;
  fs::path work = home.work;
  std::unique_ptr<ServerProcess> server;

  Board() {
    set_workdir(work);
    start();
  }
  void set_workdir(const fs::path& wd) {
    home.write_config(Json{{"workdir", wd.string()}});
  }
  void start() {
    ServerProcess::Options o;
    o.home = home.path();
    server = std::make_unique<ServerProcess>(o);
  }
  // Moves the board to another work folder under the same home, so cards of the former folder stay
  // stored and can be reached again by going back. The old process is stopped and released before
  // the config changes, so two servers do not run on one home.
  void restart_in(const fs::path& wd) {
    server->stop();
    server.reset();
    fs::create_directories(wd);
    set_workdir(wd);
    start();
  }
  Client client() const { return server->client(); }
  Response post(const std::string& path, const Json& body = Json::object()) { return client().post_json(path, body); }
  Json card(long long id) { return client().get("/api/cards/" + std::to_string(id)).json(); }
  // A refused creation is recorded as a failure but does not end the test; the id is then 0, and
  // the waits that follow report that card.
  long long create(const Json& form) {
    Response r = post("/api/cards", form);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("id", 0LL);
  }
  //! Polls the card until `pred` holds; fails the test and answers the last state on timeout.
  Json wait(long long id, const std::function<bool(const Json&)>& pred, double timeout_s = 20) {
    // The timeout is a floating-point number of seconds, so fractions work, and the steady clock
    // is not moved by changes of the system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    Json c;
    while (std::chrono::steady_clock::now() < deadline) {
      c = card(id);
      if (pred(c)) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "card " << id << " never reached the state; last: " << c.dump();
    return c;
  }
  // `value` with a default reads a missing status as "", so a card that is gone, which the server
  // answers with an empty object, counts as not there yet.
  Json wait_status(long long id, const std::string& status) {
    return wait(id, [&](const Json& c) { return c.value("status", "") == status; });
  }
  // The tests index this list by launch order: entry 0 is the first run, and the size tells how
  // many runs there have been on the board, not on one card.
  std::vector<Json> starts() const { return server->card_runs(); }
};

// The size test guards the subtraction, which is unsigned and would wrap around for a text shorter
// than the tail.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool process_gone(int pid, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    // Signal 0 delivers nothing and just asks whether the pid exists. An exited process still
    // exists until its parent reaps it, so true also means that it has been collected.
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

TEST(BoardServer, ReviewLoopQuestionAnswerResumeDoneAndContinue) {
  Board b;
  long long id = b.create(Json{{"prompt", "보고서 작성 @@FAKE:ask:어느 형식으로 할까요?@@"}});
  Json c = b.wait_status(id, "review");
  EXPECT_EQ(c["question"], "어느 형식으로 할까요?");
  const std::string sid = c.value("session_id", "");
  ASSERT_FALSE(sid.empty());

  // The spaces around the answer are there to be trimmed: the resumed prompt below must end with
  // the bare text.
  Response r = b.post("/api/cards/" + std::to_string(id) + "/answer", Json{{"text", "  CSV로 해줘 "}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), (Json{{"ok", true}}));
  // Answered twice in quick succession: queued once.
  EXPECT_EQ(b.post("/api/cards/" + std::to_string(id) + "/answer", Json{{"text", "again"}}).status, 400);
  c = b.wait_status(id, "done");
  EXPECT_EQ(c["question"], "");
  EXPECT_EQ(c["session_id"], sid);

  // Continue a finished card: the same session again.
  EXPECT_EQ(b.post("/api/cards/" + std::to_string(id) + "/answer", Json{{"text", "열을 하나 더"}}).status, 200);
  // The card was already done before this answer, so the status alone could be the old one; the
  // third run shows that the new answer was taken up.
  b.wait(id, [&](const Json& x) { return x["status"] == "done" && b.starts().size() == 3; });

  auto st = b.starts();
  ASSERT_EQ(st.size(), 3u);
  // `arg_after` gives "" here because the first run has no --resume; the two later runs name the
  // session of the first.
  EXPECT_EQ(arg_after(st[0], "--resume"), "");
  EXPECT_EQ(arg_after(st[1], "--resume"), sid);
  EXPECT_EQ(arg_after(st[2], "--resume"), sid);
  EXPECT_TRUE(ends_with(st[1]["prompt"], "CSV로 해줘")) << st[1]["prompt"];
  // The resumed prompt carries the answer but not the card's first prompt, whose directive would
  // make the fake CLI ask again.
  EXPECT_EQ(st[1]["prompt"].get<std::string>().find("@@FAKE"), std::string::npos);
  EXPECT_TRUE(ends_with(st[2]["prompt"], "열을 하나 더"));
  EXPECT_EQ(st[1]["env"]["FRW_CARD"], std::to_string(id));
}

TEST(BoardServer, RetryAfterErrorWithAndWithoutASession) {
  Board b;
  // A crash after the CLI named its session: an empty retry continues that session.
  long long with_sid = b.create(Json{{"prompt", "@@FAKE:crash@@"}});
  Json c = b.wait_status(with_sid, "error");
  const std::string sid = c.value("session_id", "");
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(b.post("/api/cards/" + std::to_string(with_sid) + "/answer", Json{{"text", ""}}).status, 200);
  b.wait(with_sid, [&](const Json& x) { return x["status"] == "done"; });
  auto st = b.starts();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(arg_after(st[1], "--resume"), sid);
  EXPECT_TRUE(ends_with(st[1]["prompt"], CONTINUE_INPUT)) << st[1]["prompt"];

  // A failure before any session: the retry is the card's own first prompt again.
  long long no_sid = b.create(Json{{"prompt", "첫 지시 @@FAKE:nosid@@ @@FAKE:crash@@"}, {"goal", "표가 완성될 것"}});
  c = b.wait_status(no_sid, "error");
  // This run crashed before it named a session, so the field is a JSON null, and the retry has
  // nothing to resume.
  EXPECT_EQ(c["session_id"], nullptr);
  EXPECT_EQ(b.post("/api/cards/" + std::to_string(no_sid) + "/answer", Json{{"text", ""}}).status, 200);
  // Waits for the launch and not for a status: the retry sends the first prompt again, crash
  // directive included, so the card would not reach done. Two runs of the first card and two of
  // this one make four.
  b.wait(no_sid, [&](const Json&) { return b.starts().size() == 4; });
  st = b.starts();
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(arg_after(st[3], "--resume"), "");
  EXPECT_NE(st[3]["prompt"].get<std::string>().find("첫 지시"), std::string::npos);
  // With start position 0, `rfind` can match only at the very beginning, so a result of 0 means
  // that the prompt opens with "/goal ".
  EXPECT_EQ(st[3]["prompt"].get<std::string>().rfind("/goal ", 0), 0u);  // the goal stays for a fresh run
}

TEST(BoardServer, AMessageSentWhileRunningBecomesTheNextResume) {
  Board b;
  long long id = b.create(Json{{"prompt", "긴 작업 @@FAKE:sleep:3@@"}});
  // The session id arrives some time after the status turns to running. Both are awaited because
  // the id is compared with the resumed run below.
  Json c = b.wait(id, [](const Json& x) { return x["status"] == "running" && x["session_id"].is_string(); });
  const std::string sid = c["session_id"];
  const std::string path = "/api/cards/" + std::to_string(id) + "/chat";
  EXPECT_EQ(b.post(path, Json{{"text", "첫 메시지"}}).json(), (Json{{"ok", true}}));
  EXPECT_EQ(b.post(path, Json{{"text", "  두 번째 메시지 "}}).status, 200);
  // One message is held at a time: the second replaces the first instead of being added to it, and
  // it is stored trimmed.
  EXPECT_EQ(b.card(id)["pending_input"], "두 번째 메시지");
  b.wait(id, [&](const Json& x) { return x["status"] == "done" && b.starts().size() == 2; });
  auto st = b.starts();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(arg_after(st[1], "--resume"), sid);
  EXPECT_TRUE(ends_with(st[1]["prompt"], "두 번째 메시지")) << st[1]["prompt"];
  // The slot is emptied once the message has been delivered; if it stayed filled, the same text
  // could be sent again.
  EXPECT_EQ(b.card(id)["pending_input"], "");
  // Once it no longer runs, a message is refused.
  Response r = b.post(path, Json{{"text", "late"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), (Json{{"ok", false}, {"reason", "not running"}}));
}

TEST(BoardServer, StopAgainstARunThatIsEnding) {
  Board b;
  // The CLI has written its result and lingers before exiting: the run is ending.
  long long id = b.create(Json{{"prompt", "@@FAKE:linger:4@@"}});
  b.wait(id, [](const Json& x) { return x["status"] == "running" && x["session_id"].is_string(); });
  // Gives the CLI time to write its result and begin to linger, so that the stop arrives between
  // the result and the exit.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Response r = b.post("/api/cards/" + std::to_string(id) + "/stop");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), (Json{{"ok", true}}));
  auto st = b.starts();
  ASSERT_EQ(st.size(), 1u);
  // The 2.5 seconds allowed are fewer than the 4 given to linger, so an exit in time comes from
  // the stop and not from the CLI finishing by itself.
  EXPECT_TRUE(process_gone(st[0]["pid"].get<int>(), 2.5)) << "the CLI outlived its stop";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the runner records its outcome
  Json c = b.card(id);
  EXPECT_EQ(c["status"], "review");
  EXPECT_EQ(c["question"], STOPPED_QUESTION);
  // The CLI had already written a successful result, but the stop wins: the card goes to review
  // with the stop notice, and that result is not kept.
  EXPECT_NE(c["result"], "작업을 마쳤습니다.");
  EXPECT_EQ(b.post("/api/cards/" + std::to_string(id) + "/stop").json(),
            (Json{{"ok", false}, {"reason", "not running"}}));
  // A stopped card is answered like any question.
  EXPECT_EQ(b.post("/api/cards/" + std::to_string(id) + "/answer", Json{{"text", "계속"}}).status, 200);
  b.wait_status(id, "done");
}

TEST(BoardServer, CompactionWritesTheSnapshotSendsCompactAloneAndRestoresTheQuestion) {
  Board b;
  long long id = b.create(Json{{"title", "분기 보고"}, {"prompt", "매출 표 @@FAKE:ask:단위는?@@"}});
  Json c = b.wait_status(id, "review");
  const std::string sid = c["session_id"];
  // What the CLI said before its question, as the conversation shows it.
  std::string said = c["result"];
  // Drops the question by cutting at the last marker; the loop below then trims the whitespace
  // left before it. Without a marker `rfind` gives npos and the whole text would stay.
  said = said.substr(0, said.rfind("@@ASK@@"));
  while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) said.pop_back();
  ASSERT_FALSE(said.empty());
  Response r = b.post("/api/cards/" + std::to_string(id) + "/compact");
  const std::string rel = "진행상황/카드" + std::to_string(id) + ".md";
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), (Json{{"ok", true}, {"saved", rel}}));

  // The expected head of the snapshot names the title and the id, then quotes the user's prompt
  // word for word, directive included.
  const std::string want = "# 진행상황 백업 — 분기 보고 (카드 #" + std::to_string(id) +
                           ")\n\n> 대화 압축 직전 자동 저장본입니다. 압축 후 흐름이 끊긴 것 같으면 이 파일을 "
                           "claude에게 읽혀(@진행상황/카드" +
                           std::to_string(id) + ".md) 이어가게 하세요.\n\n## 나\n매출 표 @@FAKE:ask:단위는?@@\n";
  // One block per assistant record with text (the question itself is left out).
  std::string transcript;
  // Looks for the transcript by session id anywhere below projects, so the test does not depend on
  // how the folder for the work directory is named.
  for (const auto& e : fs::recursive_directory_iterator(b.home / ".claude" / "projects"))
    if (e.path().filename() == sid + ".jsonl") transcript = read_file(e.path());
  std::size_t answers = 0;
  // Counts text records by their raw JSON marker. `++at` steps past the start of each match;
  // without it the search would find the same one forever.
  for (std::size_t at = 0; (at = transcript.find("\"type\":\"text\"", at)) != std::string::npos; ++at) ++answers;
  ASSERT_GE(answers, 1u);
  std::string want_all = want;
  // The records are expected to carry the same text, so two of them give two equal "## Claude"
  // blocks.
  for (std::size_t i = 0; i < answers; ++i) want_all += "\n## Claude\n" + said + "\n";
  EXPECT_EQ(read_file(b.work / rel), want_all);

  // The card was in review before the compaction too, so the status alone would be met at once;
  // the second run shows that the command was really launched.
  c = b.wait(id, [&](const Json& x) { return x["status"] == "review" && b.starts().size() == 2; });
  auto st = b.starts();
  ASSERT_EQ(st.size(), 2u);
  // Compared as a whole, not by its end: the command must reach the CLI with nothing in front of
  // it.
  EXPECT_EQ(st[1]["prompt"], "/compact");
  EXPECT_EQ(arg_after(st[1], "--resume"), sid);
  EXPECT_EQ(c["question"], "단위는?");
  EXPECT_EQ(c["result"], COMPACT_DONE_TEXT);
  // Compacting needs a settled card with a session.
  long long fresh = b.create(Json{{"prompt", "@@FAKE:sleep:3@@"}});
  b.wait_status(fresh, "running");
  EXPECT_EQ(b.post("/api/cards/" + std::to_string(fresh) + "/compact").status, 400);
}

TEST(BoardServer, TaskContextGoesBeforeANewRunsPromptOnly) {
  Board b;
  Json cat = b.post("/api/categories", Json{{"name", "리서치"}}).json();
  // The request named no colour, so this is the one assigned by default.
  ASSERT_EQ(cat["color"], "#d97757");
  Json task = b.post("/api/tasks", Json{{"title", "시장 조사"}, {"category_id", "리서치"}}).json();
  // The task was created with the category's name in `category_id`, and the server resolved it to
  // the numeric id.
  ASSERT_EQ(task["category_id"], cat["id"]);
  long long id = b.create(Json{{"prompt", "경쟁사 목록 @@FAKE:ask@@"}, {"task_id", task["id"]}});
  b.wait_status(id, "review");
  EXPECT_EQ(b.post("/api/cards/" + std::to_string(id) + "/answer", Json{{"text", "좋아"}}).status, 200);
  b.wait(id, [&](const Json& x) { return x["status"] == "done" && b.starts().size() == 2; });
  auto st = b.starts();
  ASSERT_EQ(st.size(), 2u);
  const std::string block = "[업무 맥락] 이 작업은 일감 「[리서치] 시장 조사」의 일부입니다.\n---\n";
  // The context stands directly before the card's prompt. Only the end is compared because other
  // text may precede the block.
  EXPECT_TRUE(ends_with(st[0]["prompt"], block + "경쟁사 목록 @@FAKE:ask@@")) << st[0]["prompt"];
  // The second run resumes the session that already received the context, so it is not repeated.
  EXPECT_EQ(st[1]["prompt"].get<std::string>().find("[업무 맥락]"), std::string::npos);

  Json tasks = b.client().get("/api/tasks").json();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["card_count"], 1);
  Json tl = b.client().get("/api/timeline?days=500").json();
  // The requested 500 days are cut to 120, and the answer reports the value actually used.
  EXPECT_EQ(tl["days"], 120);
  ASSERT_EQ(tl["cards"].size(), 1u);
  EXPECT_EQ(tl["cards"][0]["id"], id);
  // The category is held by its active task.
  EXPECT_EQ(b.post("/api/categories/" + std::to_string(cat["id"].get<long long>()) + "/delete").json(),
            (Json{{"error", "not empty"}, {"count", 1}}));
}

TEST(BoardServer, PurgingARunningCardStopsItsCli) {
  Board b;
  long long id = b.create(Json{{"prompt", "@@FAKE:sleep:60@@"}});
  // The session id shows that the CLI is up and talking, so its pid can be read below and the
  // purge meets a live process.
  b.wait(id, [](const Json& x) { return x["status"] == "running" && x["session_id"].is_string(); });
  auto st = b.starts();
  ASSERT_EQ(st.size(), 1u);
  Response r = b.post("/api/cards/" + std::to_string(id) + "/purge");
  EXPECT_EQ(r.json(), (Json{{"ok", true}}));
  // The route answers an empty object for a card that is gone.
  EXPECT_EQ(b.card(id), Json::object());
  // The directive asks for a sleep of 60, so leaving within 3 seconds cannot be a normal end.
  EXPECT_TRUE(process_gone(st[0]["pid"].get<int>(), 3)) << "the purged card's CLI kept running";
  std::this_thread::sleep_for(std::chrono::seconds(2));  // a tick or so: nothing starts again
  EXPECT_EQ(b.starts().size(), 1u);
  EXPECT_EQ(b.client().get("/api/cards").json(), Json::array());
}

TEST(BoardServer, ClearingTheDoneColumnHidesTheBoardsSessions) {
  Board b;
  long long id = b.create(Json{{"prompt", "한 번에 끝"}});
  const std::string sid = b.wait_status(id, "done").value("session_id", "");
  ASSERT_FALSE(sid.empty());
  // Collects the session ids in the order the server lists them, so the comparisons below also
  // fail on an extra entry.
  auto listed = [&](const std::string& q) {
    std::vector<std::string> ids;
    for (const auto& e : b.client().get("/api/sessions" + q).json()) ids.push_back(e.value("id", ""));
    return ids;
  };
  ASSERT_EQ(listed("?kanban=1"), std::vector<std::string>{sid});
  Response r = b.post("/api/cards/clear-done");
  // `deleted` counts cards and `hidden` counts sessions; this card had one of each.
  EXPECT_EQ(r.json(), (Json{{"ok", true}, {"deleted", 1}, {"hidden", 1}}));
  EXPECT_EQ(b.card(id), Json::object());
  EXPECT_TRUE(listed("?kanban=1").empty());
  EXPECT_EQ(listed(""), std::vector<std::string>{sid});  // the transcript itself stays
  EXPECT_EQ(b.post("/api/cards/clear-done").json(), (Json{{"ok", true}, {"deleted", 0}, {"hidden", 0}}));
}

TEST(BoardServer, DependencyCyclesAreRefusedInKorean) {
  Board b;
  // This card keeps running, so the two cards chained behind it keep waiting and start no runs of
  // their own during the test.
  long long a = b.create(Json{{"prompt", "a @@FAKE:sleep:30@@"}});
  long long c2 = b.create(Json{{"prompt", "b"}, {"depends_on", a}});
  long long c3 = b.create(Json{{"prompt", "c"}, {"depends_on", c2}});
  // The third card waits on the second and the second on the first, so making the first wait on
  // the third would close the ring.
  Response r = b.post("/api/cards/" + std::to_string(a) + "/depends", Json{{"depends_on", c3}});
  EXPECT_EQ(r.status, 400);
  Json j = r.json();
  EXPECT_EQ(j["ok"], false);
  // The chain begins at the card being changed and follows the dependencies back to it: for ids 1,
  // 2 and 3 it reads "#1 → #3 → #2 → #1".
  std::string chain =
      "#" + std::to_string(a) + " → #" + std::to_string(c3) + " → #" + std::to_string(c2) + " → #" + std::to_string(a);
  EXPECT_NE(j.value("reason", "").find(chain), std::string::npos) << r.body;
  // The refused change must not be stored; 0 means no dependency.
  EXPECT_EQ(b.card(a)["depends_on"], 0);
  // A card that names itself is not treated as a cycle: the request succeeds and clears the
  // dependency it had.
  r = b.post("/api/cards/" + std::to_string(c3) + "/depends", Json{{"depends_on", c3}});
  EXPECT_EQ(r.json(), (Json{{"ok", true}, {"depends_on", 0}}));
  // Ends the sleeping run, since purging a running card stops its CLI.
  b.post("/api/cards/" + std::to_string(a) + "/purge");
}

TEST(BoardServer, AnotherFoldersCardsAreOutOfReach) {
  Board b;
  long long review = b.create(Json{{"prompt", "@@FAKE:ask@@"}});
  b.wait_status(review, "review");
  // A second card, parked in the backlog, makes the empty list below cover more than the card in
  // review.
  long long parked = b.create(Json{{"prompt", "later"}});
  b.post("/api/cards/" + std::to_string(parked) + "/move", Json{{"status", "backlog"}});
  b.restart_in(b.home / "elsewhere");
  EXPECT_EQ(b.client().get("/api/cards").json(), Json::array());
  const std::string p = "/api/cards/" + std::to_string(review);
  // From another folder the card looks as if it did not exist: reading gives an empty object, and
  // the changes below are refused.
  EXPECT_EQ(b.card(review), Json::object());
  EXPECT_EQ(b.post(p + "/answer", Json{{"text", "x"}}).status, 400);
  EXPECT_EQ(b.post(p + "/compact").status, 400);
  EXPECT_EQ(b.post(p + "/done").status, 400);
  EXPECT_EQ(b.post(p + "/rename", Json{{"title", "hijack"}}).status, 400);
  EXPECT_EQ(b.post(p + "/purge").json(), (Json{{"ok", false}}));
  // Going back to the first folder is what proves the refusals: the card is still in review, has
  // kept its title, and the attempted answer started no run.
  b.restart_in(b.work);
  Json c = b.card(review);
  EXPECT_EQ(c["status"], "review");
  EXPECT_NE(c["title"], "hijack");
  EXPECT_EQ(b.starts().size(), 1u);
}

TEST(BoardServer, StatusCodesAndRefusals) {
  Board b;
  long long todo = b.create(Json{{"prompt", "@@FAKE:sleep:30@@"}});
  // Parked in the backlog straight after its creation, which gives the table a card that is not
  // running beside one that sleeps.
  long long parked = b.create(Json{{"prompt", "p"}});
  ASSERT_EQ(b.post("/api/cards/" + std::to_string(parked) + "/move", Json{{"status", "backlog"}}).status, 200);
  const std::string t = "/api/cards/" + std::to_string(todo);
  const std::string q = "/api/cards/" + std::to_string(parked);
  const std::string none = "/api/cards/99999";
  struct Case {
    std::string path;
    Json body;
    // The status alone does not tell success: several refusals, such as removing an unknown card
    // or editing a category with a bad id, answer 200 and report it in the body. Wrongly typed
    // values are often read as empty: a `depends_on` of "soon" becomes 0, and a title that is an
    // object becomes "". A title of 130 characters is cut to 120.
    int status;
    Json want;  // null: only the status is checked
  } cases[] = {
      {"/api/cards", Json::object(), 400, Json{{"error", "prompt required"}}},
      {"/api/cards", Json{{"prompt", Json::array({"x"})}}, 400, Json{{"error", "prompt required"}}},
      {"/api/cards", Json{{"prompt", "x"}, {"task_id", 4242}}, 400, Json{{"error", "task not found"}}},
      {none + "/stop", Json::object(), 400, Json{{"ok", false}, {"reason", "not running"}}},
      {"/api/cards/abc/stop", Json::object(), 400, Json{{"ok", false}, {"reason", "not running"}}},
      {none + "/chat", Json{{"text", "x"}}, 400, Json{{"ok", false}, {"reason", "not running"}}},
      {t + "/chat", Json{{"text", Json::array({"x"})}}, 400, Json{{"ok", false}, {"reason", "empty"}}},
      {t + "/chat", Json{{"text", nullptr}}, 400, Json{{"ok", false}, {"reason", "empty"}}},
      {none + "/done", Json::object(), 400, Json{{"ok", false}}},
      {none + "/move", Json{{"status", "backlog"}}, 400, Json{{"ok", false}}},
      {q + "/move", Json{{"status", "review"}}, 400, Json{{"ok", false}}},
      {q + "/move", Json{{"status", 1}}, 400, Json{{"ok", false}}},
      {q + "/answer", Json{{"text", "x"}}, 400, Json{{"ok", false}}},
      {none + "/answer", Json{{"text", "x"}}, 400, Json{{"ok", false}}},
      {q + "/compact", Json::object(), 400, Json{{"ok", false}}},
      {none + "/remove", Json::object(), 200, Json{{"ok", false}}},
      {q + "/remove", Json::object(), 200, Json{{"ok", false}}},
      {none + "/purge", Json::object(), 200, Json{{"ok", false}}},
      {none + "/rename", Json{{"title", "x"}}, 400, Json{{"ok", false}, {"reason", "not found"}}},
      {q + "/rename", Json{{"title", Json::object()}}, 200, Json{{"ok", false}, {"title", ""}}},
      {q + "/rename", Json{{"title", std::string(130, 'z')}}, 200,
       Json{{"ok", true}, {"title", std::string(120, 'z')}}},
      {none + "/depends", Json{{"depends_on", 1}}, 400, Json{{"ok", false}, {"reason", "not found"}}},
      {q + "/depends", Json{{"depends_on", "soon"}}, 200, Json{{"ok", true}, {"depends_on", 0}}},
      {q + "/depends", Json{{"depends_on", Json::array({todo})}}, 200, Json{{"ok", true}, {"depends_on", 0}}},
      {none + "/task", Json{{"task_id", 0}}, 400, Json{{"ok", false}, {"reason", "not found"}}},
      {q + "/task", Json{{"task_id", 777}}, 400, Json{{"ok", false}, {"reason", "task not found"}}},
      {q + "/task", Json{{"task_id", "x"}}, 200, Json{{"ok", true}}},
      {"/api/cards/clear-done", Json::object(), 200, Json{{"ok", true}, {"deleted", 0}, {"hidden", 0}}},
      {"/api/categories", Json{{"name", nullptr}}, 200, Json{{"error", "name required"}}},
      {"/api/categories/abc/edit", Json{{"name", "n"}}, 200, Json{{"error", "bad id"}}},
      {"/api/categories/1/edit", Json::object(), 200, Json{{"error", "nothing to update"}}},
      {"/api/categories/x/delete", Json::object(), 200, Json{{"error", "bad id"}}},
      {"/api/tasks", Json{{"title", "  "}}, 200, Json{{"error", "title required"}}},
      {"/api/tasks/1.5/delete", Json::object(), 200, Json{{"error", "bad id"}}},
      {"/api/tasks/7/complete", Json::object(), 200, Json{{"ok", true}}},
      {"/api/tasks/abc/reopen", Json::object(), 200, Json{{"error", "bad id"}}},
      {"/api/tasks/9/edit", Json::object(), 200, Json{{"error", "nothing to update"}}},
      {q + "/move", Json{{"status", "todo"}}, 200, Json{{"ok", true}}},
      {q + "/done", Json::object(), 200, Json{{"ok", true}}},
      {t + "/done", Json::object(), 200, Json{{"ok", true}}},
      {t + "/stop", Json::object(), 400, Json{{"ok", false}, {"reason", "not running"}}},
  };
  // The checks do not end the test, so each row is tried and reported with its path and body even
  // after an earlier one has failed.
  for (const auto& c : cases) {
    Response r = b.post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump() << " → " << r.body;
    if (!c.want.is_null()) EXPECT_EQ(r.json(), c.want) << c.path << " " << c.body.dump();
  }
  EXPECT_EQ(b.client().get("/api/cards/99999").json(), Json::object());
  // A number of days that cannot be parsed falls back to 7.
  EXPECT_EQ(b.client().get("/api/timeline?days=abc").json()["days"], 7);
  // A body that is not JSON reads as empty fields.
  EXPECT_EQ(b.client().post("/api/cards", "prompt=x").status, 400);
  // Nothing half-written: only the two cards made above exist.
  EXPECT_EQ(b.client().get("/api/cards").json().size(), 2u);
}
