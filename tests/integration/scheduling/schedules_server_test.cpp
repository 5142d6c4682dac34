// Schedules over the real server with the fake CLI: the set-up dialogue through the review
// loop until the final prompt arms the schedule, the scheduler loop firing due schedules
// (made due by writing a past next_run into the store) once and not once per pass, also
// for another folder, and the answers of every schedule route to bad input.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "temp_home.hpp"

using namespace mossdeck::testkit;
namespace fs = std::filesystem;

namespace {

// Runs the server as a separate process with the fake CLI and follows schedules from the route
// that creates them to the cards their runs leave. Served owns the home and the server; its
// helpers reach the routes through get() and post() and the server's database through sql(), where
// a test can backdate a schedule or add one for another folder. Marks of the form @@FAKE:...@@ in
// a prompt or answer tell the fake CLI what to do. Cards finish in their own time, so the tests
// wait for a status before they read a result.
constexpr const char* SETUP_HEAD = "[예약 작업 — 설정 모드]";
constexpr const char* READY_HEAD = "[예약 자동 실행]";
constexpr const char* ARMED_NOTICE = "✅ 이 예약이 '준비됨'으로 전환됐습니다. 다음 발동부터 질문 없이 자동 실행됩니다.";

struct Served {
  TempHome home;
  std::unique_ptr<ServerProcess> server;

  // The tick sets how many seconds lie between passes of the scheduler loop: 0.1 for the test that
  // wants it to fire, 20 for those that must not be disturbed. The config is written first because
  // the server finds it at start.
  explicit Served(const std::string& tick = "0.1") {
    home.write_config(Json{{"workdir", home.work.string()}});
    ServerProcess::Options o;
    o.home = home.path();
    o.env = {{"MOSSDECK_SCHED_TICK", tick}};
    server = std::make_unique<ServerProcess>(o);
  }
  Response post(const std::string& path, const Json& body = Json::object()) {
    return server->client().post_json(path, body);
  }
  Json get(const std::string& path) { return server->client().get(path).json(); }
  //! Run statements on the server's database, as another program might.
  Json sql(const std::string& stmt) {
    sqlite3* db = nullptr;
    sqlite3_open((server->data() / "console.db").c_str(), &db);
    // The server has the same file open; a lock is waited out for up to 5 seconds instead of
    // failing the statement at once.
    sqlite3_busy_timeout(db, 5000);
    Json rows = Json::array();
    sqlite3_stmt* st = nullptr;
    // If the text does not compile, st stays null: the loop is skipped, finalizing null does
    // nothing, and an empty array comes back beside the failure.
    EXPECT_EQ(sqlite3_prepare_v2(db, stmt.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // INSERT and UPDATE give no row but take effect in the first step, so this condition is what
    // runs them; they return an empty array.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      Json row = Json::object();
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const char* name = sqlite3_column_name(st, i);
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER: row[name] = sqlite3_column_int64(st, i); break;
          case SQLITE_FLOAT: row[name] = sqlite3_column_double(st, i); break;
          case SQLITE_NULL: row[name] = nullptr; break;
          default: row[name] = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        }
      }
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }
  Json cards_of(long long sched_id) {
    return sql("SELECT * FROM cards WHERE sched_id=" + std::to_string(sched_id) + " ORDER BY id");
  }
  // Reads through the route, which lists the current folder only; a schedule that is not listed
  // comes back as null.
  Json schedule(long long id) {
    for (const auto& s : get("/api/schedules"))
      if (s["id"] == id) return s;
    return Json();
  }
  //! Polls until `pred` holds; fails the test on timeout.
  bool wait(const std::function<bool()>& pred, double timeout_s = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "timed out";
    return false;
  }
  // The last card read is kept outside the lambda, so on success it is the very reading that had
  // the wanted status, and after a timeout the latest one.
  Json wait_card(long long id, const std::string& status) {
    Json c;
    wait([&] {
      c = get("/api/cards/" + std::to_string(id));
      return c.value("status", "") == status;
    });
    return c;
  }
  std::vector<Json> starts() const { return server->card_runs(); }
  // Runs are matched by the card id in their environment. A card that was answered may have more
  // than one run; the first is returned.
  Json start_of(long long card_id) const {
    for (const auto& s : starts())
      if (s["env"]["FRW_CARD"] == std::to_string(card_id)) return s;
    return Json();
  }
};

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST(SchedulesServer, SetUpDialogueEndsInAFinalPromptThatArmsTheSchedule) {
  Served s("20");  // no pass of the loop gets in the way after the first
  Response r = s.post("/api/schedules", {{"title", "주간 보고"},
                                         {"prompt", "보고서를 써라 @@FAKE:ask:어느 폴더에 쓸까요?@@"},
                                         {"kind", "weekly"},
                                         {"value", "0:09:00"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const long long sid = r.json()["id"];
  EXPECT_EQ(r.json()["ready"], 0);
  ASSERT_EQ(s.post("/api/schedules/" + std::to_string(sid) + "/run").status, 200);

  // The set-up run asks through the review loop.
  Json cards = s.cards_of(sid);
  ASSERT_EQ(cards.size(), 1u);
  const long long cid = cards[0]["id"];
  Json c = s.wait_card(cid, "review");
  EXPECT_EQ(c["question"], "어느 폴더에 쓸까요?");
  // The set-up prompt reached the CLI as one argument, never through a shell.
  Json first = s.start_of(cid);
  bool one_argument = false;
  for (const auto& a : first["argv"]) {
    std::string t = a.get<std::string>();
    if (has(t, SETUP_HEAD) && has(t, "[설정할 작업]\n보고서를 써라 @@FAKE:ask")) one_argument = true;
  }
  EXPECT_TRUE(one_argument) << first["argv"].dump();
  EXPECT_NE(arg_after(first, "--permission-mode"), "bypassPermissions");
  EXPECT_EQ(s.schedule(sid)["ready"], 0);

  // The answer continues the same session, which ends with the ready block.
  const std::string answer =
      "out 폴더에 써 주세요 @@FAKE:result:준비되었습니다!\\n\\@\\@READY_PROMPT\\@\\@\\n  매주 out/보고.md 를 쓴다  "
      "\\n\\@\\@END_READY\\@\\@ @@";
  // In the answer above \n and \@ are escapes for the fake CLI, which turns them into a line break
  // and an @. Unescaped, the @@ of the ready block would end the mark too early.
  ASSERT_EQ(s.post("/api/cards/" + std::to_string(cid) + "/answer", {{"text", answer}}).status, 200);
  c = s.wait_card(cid, "done");
  const std::string result = c.value("result", "");
  EXPECT_FALSE(has(result, "@@READY_PROMPT@@")) << result;
  // The block is cut out of the result, and the notice and the stored prompt follow. The spaces
  // and line breaks around the prompt inside the block are gone in both copies.
  EXPECT_EQ(result, std::string("준비되었습니다!\n\n") + ARMED_NOTICE + "\n\n[저장된 최종 프롬프트]\n매주 out/보고.md 를 쓴다");
  Json armed = s.schedule(sid);
  EXPECT_EQ(armed["ready"], 1);
  EXPECT_EQ(armed["prompt"], "매주 out/보고.md 를 쓴다");
  EXPECT_EQ(armed["last_card"]["id"], cid);
  EXPECT_EQ(armed["last_card"]["status"], "done");

  // From now on its runs carry the ready note, the final prompt and full permission.
  ASSERT_EQ(s.post("/api/schedules/" + std::to_string(sid) + "/run").status, 200);
  cards = s.cards_of(sid);
  ASSERT_EQ(cards.size(), 2u);
  const long long next = cards[1]["id"];
  s.wait_card(next, "done");
  Json run = s.start_of(next);
  EXPECT_TRUE(has(run.value("prompt", ""), std::string(READY_HEAD))) << run.dump();
  EXPECT_TRUE(has(run.value("prompt", ""), "──────────\n매주 out/보고.md 를 쓴다")) << run.dump();
  EXPECT_EQ(arg_after(run, "--permission-mode"), "bypassPermissions");
}

TEST(SchedulesServer, ASetUpRunWithAnEmptyBlockLeavesTheScheduleInSetUp) {
  Served s("20");
  long long sid = s.post("/api/schedules", {{"prompt", "빈 블록 @@FAKE:result:\\@\\@READY_PROMPT\\@\\@ \\@\\@END_READY\\@\\@ @@"}})
                      .json()["id"];
  ASSERT_EQ(s.post("/api/schedules/" + std::to_string(sid) + "/run").status, 200);
  long long cid = s.cards_of(sid)[0]["id"];
  s.wait_card(cid, "done");
  EXPECT_EQ(s.schedule(sid)["ready"], 0);
  // The prompt keeps its escapes, as it is stored text that only the fake CLI unfolds; the result
  // below holds the real markers because an empty block is not cut out.
  EXPECT_EQ(s.schedule(sid)["prompt"], "빈 블록 @@FAKE:result:\\@\\@READY_PROMPT\\@\\@ \\@\\@END_READY\\@\\@ @@");
  EXPECT_TRUE(has(s.cards_of(sid)[0]["result"].get<std::string>(), "@@END_READY@@"));
}

TEST(SchedulesServer, TheLoopFiresADueScheduleOnceAndAnotherFoldersOnceToo) {
  Served s("0.1");
  long long sid = s.post("/api/schedules", {{"prompt", "점검"}, {"value", "60"}}).json()["id"];
  const fs::path other = s.home.path() / "elsewhere";
  fs::create_directories(other);
  // Inserted directly to get a row with another workdir. A next_run of 1 is one second after the
  // epoch, so it is due at once, and ready 1 spares it the set-up.
  s.sql("INSERT INTO schedules (title, prompt, kind, value, enabled, next_run, created_at, workdir, ready) "
        "VALUES ('밖', '다른 폴더', 'interval', '1', 1, 1, 1, '" + other.string() + "', 1)");
  // Each sql() call opens its own connection, on which last_insert_rowid() would not know the
  // insert, hence MAX(id).
  const long long away = s.sql("SELECT MAX(id) AS id FROM schedules")[0]["id"];
  // Made due by a past next_run.
  s.sql("UPDATE schedules SET next_run=1 WHERE id=" + std::to_string(sid));
  ASSERT_TRUE(s.wait([&] { return s.cards_of(sid).size() == 1 && s.cards_of(away).size() == 1; }));
  // Many passes later: still one card each.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // 1500 ms at a tick of 0.1 s is about 15 passes; next_run has to move on when a schedule fires,
  // or each pass would add a card.
  EXPECT_EQ(s.cards_of(sid).size(), 1u);
  Json here = s.schedule(sid);
  // The value 60 counts minutes: the next run lies about 3600 s after the last, and 3500 leaves
  // some room.
  EXPECT_GT(here["next_run"].get<double>(), here["last_run"].get<double>() + 3500);
  Json there = s.cards_of(away);
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0]["status"], "todo");  // its folder is not current: it waits
  EXPECT_EQ(there[0]["workdir"], other.string());
  EXPECT_EQ(there[0]["permmode"], "full");
  // It is not in the current folder's list or calendar.
  for (const auto& e : s.get("/api/schedules")) EXPECT_NE(e["id"], away);
  // The current folder's run shows in the calendar on its UTC+9 day.
  long long cid = s.cards_of(sid)[0]["id"];
  s.wait_card(cid, "done");
  Json cal = s.get("/api/schedules/calendar");
  EXPECT_EQ(cal["count"], 1) << cal.dump();
}

TEST(SchedulesServer, RoutesAnswerBadInputWithTheirStatuses) {
  Served s("20");
  Response none = s.post("/api/schedules", {{"title", "제목만"}});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.json(), (Json{{"error", "prompt required"}}));
  EXPECT_EQ(s.get("/api/schedules"), Json::array());
  long long id = s.post("/api/schedules", {{"prompt", "p"}}).json()["id"];
  const std::string p = "/api/schedules/" + std::to_string(id);
  // In every row the status and the ok member agree. Toggling an unknown id answers 200 where
  // running, editing or setting it up again gives 400.
  struct {
    std::string path;
    Json body;
    int status;
  } cases[] = {
      {"/api/schedules/abc/run", {}, 400},
      {"/api/schedules/1.5/toggle", {}, 400},
      {p, {}, 400},
      {p + "/", {}, 400},
      {p + "/pause", {}, 400},
      {p + "/run/again", {}, 400},
      {"/api/schedules/999/run", {}, 400},
      {"/api/schedules/999/resetup", {}, 400},
      {p + "/edit", {{"prompt", "  "}}, 400},
      {"/api/schedules/999/edit", {{"prompt", "x"}}, 400},
      {"/api/schedules/x/edit", {{"prompt", "x"}}, 400},
      {p + "/edit", {{"prompt", "고친 일"}, {"kind", "daily"}, {"value", "25:00"}}, 200},
      {p + "/toggle", {}, 200},
      {"/api/schedules/999/toggle", {}, 200},
  };
  for (const auto& c : cases) {
    Response r = s.post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.json(), (Json{{"ok", c.status == 200}})) << c.path;
  }
  Json row = s.schedule(id);
  EXPECT_EQ(row["prompt"], "고친 일");
  EXPECT_EQ(row["value"], "25:00");
  EXPECT_EQ(row["enabled"], 0);
  EXPECT_EQ(s.sql("SELECT COUNT(*) AS n FROM cards")[0]["n"], 0);
  Json cal = s.get("/api/schedules/calendar?from=2020-01-01&to=2020-01-31");
  EXPECT_EQ(cal, (Json{{"days", Json::object()}, {"count", 0}}));
}
