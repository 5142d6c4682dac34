/*
 * Checks the card store against real SQLite files in temporary directories: migration of an old
 * database, the repairs at start, how finish() records a run, and rollback. Tests set rows up and
 * read them back with SQL through Store::with, and call init_db first so that the tables are there
 * and complete. A ManualClock supplies the time, which lets the written time stamps be compared
 * exactly.
 */
#include "foundation/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testlib.hpp"

using namespace mossdeck;
namespace fs = std::filesystem;
using testkit::TempDir;

namespace {

// A database as an old version left it: the first columns only.
void make_old_db(const fs::path& p) {
  // Uses the SQLite C API instead of Store, so nothing of the migration under test has touched the
  // file.
  sqlite3* h = nullptr;
  sqlite3_open(p.c_str(), &h);
  // The rows get ids 1 to 5 in this order, and the migration test looks them up by those ids.
  sqlite3_exec(h, R"sql(
    CREATE TABLE cards (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, prompt TEXT NOT NULL,
      model TEXT DEFAULT 'sonnet', status TEXT DEFAULT 'todo', result TEXT, cost REAL DEFAULT 0,
      session_id TEXT, created_at REAL, started_at REAL, finished_at REAL);
    INSERT INTO cards (title, prompt, status) VALUES ('parked', 'do later', 'backlog');
    INSERT INTO cards (title, prompt, status) VALUES ('', 'untitled idea', 'backlog');
    INSERT INTO cards (title, prompt, status) VALUES ('was running', 'x', 'running');
    INSERT INTO cards (title, prompt, status, result) VALUES ('had result', 'x', 'running', 'partial');
    INSERT INTO cards (title, prompt, status) VALUES ('fine', 'x', 'done');
  )sql", nullptr, nullptr, nullptr);
  sqlite3_close(h);
}

std::vector<std::string> columns(Store& st, const std::string& table) {
  return st.with([&](Db& db) {
    std::vector<std::string> out;
    for (const auto& r : db.query("PRAGMA table_info(" + table + ")")) out.push_back(r["name"]);
    return out;
  });
}

// A snapshot: read the card again after each change. The id must exist, as the result is
// dereferenced unchecked.
Json card(Store& st, long long id) {
  return st.with([&](Db& db) { return *db.one("SELECT * FROM cards WHERE id=?", {id}); });
}

// `extra_sql` needs exactly one placeholder, which receives the new id. It runs in the same with()
// call as the insert, so both are kept or rolled back together.
long long add_card(Store& st, const std::string& status, const std::string& extra_sql = "") {
  return st.with([&](Db& db) {
    db.run("INSERT INTO cards (title, prompt, status, workdir) VALUES ('t', 'p', ?, '/w')", {status});
    long long id = db.last_id();
    if (!extra_sql.empty()) db.run(extra_sql, {id});
    return id;
  });
}

}  // namespace

TEST(Store, OldDatabaseIsMigratedAndRepaired) {
  TempDir dir;
  fs::path p = dir / "console.db";
  make_old_db(p);
  ManualClock clock(5000);
  Store st(p, clock);
  st.init_db("/fallback");
  auto cols = columns(st, "cards");
  for (const char* c : {"agent", "question", "resume_sid", "resume_input", "workdir", "permmode", "depends_on",
                        "sched_id", "effort", "archived", "pending_input", "account", "task_id", "bg_resumes", "goal", "run_seq"})
    EXPECT_NE(std::find(cols.begin(), cols.end(), c), cols.end()) << c;
  // Eleven columns of the old table plus the sixteen named above.
  EXPECT_EQ(cols.size(), 27u);

  // Backlog cards became active tasks in the fallback folder, and left the board.
  auto tasks = st.with([](Db& db) { return db.query("SELECT * FROM tasks ORDER BY id"); });
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]["title"], "parked");
  EXPECT_EQ(tasks[0]["detail"], "do later");
  EXPECT_EQ(tasks[1]["title"], "(제목 없음)");
  EXPECT_EQ(tasks[0]["status"], "active");
  EXPECT_EQ(tasks[0]["workdir"], "/fallback");
  EXPECT_EQ(tasks[0]["created_at"], 5000.0);
  // Only `archived` changes while the status still says backlog, so a later start cannot go by the
  // status alone when it picks cards to convert.
  EXPECT_EQ(card(st, 1)["archived"], 1);
  EXPECT_EQ(card(st, 1)["status"], "backlog");

  // Interrupted runs are errors; an earlier result stays.
  EXPECT_EQ(card(st, 3)["status"], "error");
  // The text fills an empty result only: card 3 had none, card 4 keeps its own.
  EXPECT_EQ(card(st, 3)["result"], INTERRUPTED_TEXT);
  EXPECT_EQ(card(st, 3)["finished_at"], 5000.0);
  EXPECT_EQ(card(st, 4)["result"], "partial");
  EXPECT_EQ(card(st, 5)["status"], "done");
  EXPECT_EQ(card(st, 5)["workdir"], "/fallback");

  // A second start changes nothing but the repairs: no second task, no new columns.
  Store again(p, clock);
  // A different fallback folder, so that overwriting a workdir already filled in would show.
  again.init_db("/other");
  EXPECT_EQ(columns(again, "cards").size(), 27u);
  EXPECT_EQ(again.with([](Db& db) { return db.query("SELECT id FROM tasks"); }).size(), 2u);
  EXPECT_EQ(card(again, 5)["workdir"], "/fallback");
}

TEST(Store, FinishRecordsOnlyWhileRunningAndAccumulatesCost) {
  TempDir dir;
  ManualClock clock(100);
  Store st(dir / "c.db", clock);
  st.init_db("/w");
  long long id = add_card(st, "running", "UPDATE cards SET session_id='s1', resume_sid='s1', resume_input='go' WHERE id=?");
  st.finish(id, "review", "asked", 0.5, "", "which?");
  Json c = card(st, id);
  EXPECT_EQ(c["status"], "review");
  EXPECT_EQ(c["session_id"], "s1");  // empty session id keeps the earlier one
  EXPECT_EQ(c["question"], "which?");
  EXPECT_EQ(c["resume_sid"], "");
  EXPECT_EQ(c["resume_input"], "");
  EXPECT_EQ(c["finished_at"], 100.0);

  // finish() records a result only for a running card, hence the reset before the second turn.
  st.with([&](Db& db) { db.run("UPDATE cards SET status='running' WHERE id=?", {id}); });
  st.finish(id, "done", "all good", 0.25, "s2", "");
  c = card(st, id);
  EXPECT_DOUBLE_EQ(c["cost"].get<double>(), 0.75);
  EXPECT_EQ(c["session_id"], "s2");
  EXPECT_EQ(c["question"], "");  // a finished run clears the old question
}

TEST(Store, StoppedCardKeepsItsStateButAQueuedMessageIsResumed) {
  TempDir dir;
  ManualClock clock;
  Store st(dir / "c.db", clock);
  st.init_db("/w");
  long long stopped = add_card(st, "review", "UPDATE cards SET session_id='s9', result='stopped', pending_input='and also this' WHERE id=?");
  st.finish(stopped, "done", "late result", 1.0, "s10", "");
  Json c = card(st, stopped);
  EXPECT_EQ(c["result"], "stopped");
  EXPECT_DOUBLE_EQ(c["cost"].get<double>(), 0.0);
  EXPECT_EQ(c["status"], "todo");
  EXPECT_EQ(c["resume_sid"], "s9");
  EXPECT_EQ(c["resume_input"], "and also this");
  EXPECT_EQ(c["pending_input"], "");

  long long no_session = add_card(st, "running", "UPDATE cards SET pending_input='hello' WHERE id=?");
  st.finish(no_session, "done", "r", 0, "", "");
  EXPECT_EQ(card(st, no_session)["status"], "done");  // nothing to resume without a session
  EXPECT_EQ(card(st, no_session)["pending_input"], "hello");

  st.finish(424242, "done");  // a card that no longer exists: nothing happens
}

TEST(Store, IdsAreNotReused) {
  TempDir dir;
  ManualClock clock;
  Store st(dir / "c.db", clock);
  st.init_db("/w");
  long long a = add_card(st, "todo");
  long long b = add_card(st, "todo");
  // `b` is the highest id. Without AUTOINCREMENT, SQLite would hand out the highest remaining id
  // plus one, which is `b` again.
  st.with([&](Db& db) { db.run("DELETE FROM cards WHERE id=?", {b}); });
  EXPECT_GT(add_card(st, "todo"), b);
  EXPECT_LT(a, b);
}

TEST(Store, FailedOperationRollsBackAndReleasesTheLock) {
  TempDir dir;
  ManualClock clock;
  Store st(dir / "c.db", clock);
  st.init_db("/w");
  EXPECT_THROW(st.with([](Db& db) {
    db.run("INSERT INTO cards (title, prompt) VALUES ('half', 'x')");
    db.run("INSERT INTO no_such_table VALUES (1)");
  }), std::exception);
  // This call could not proceed if the failed one still held the lock, and zero rows show that its
  // first insert was undone.
  auto n = st.with([](Db& db) { return db.query("SELECT id FROM cards").size(); });
  EXPECT_EQ(n, 0u);
}
