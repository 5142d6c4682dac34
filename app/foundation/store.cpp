/*
 * Keeps cards, schedules, categories and tasks in a SQLite database and brings an older database
 * up to the current columns. `Store` owns the single connection, opened on first need, and the
 * `_locked` methods use it on the understanding that the caller holds the lock. Work reaches the
 * database as a lambda given to `with`, which receives a `Db` that binds Json values as parameters
 * and hands rows back as Json objects. Failures surface as `std::runtime_error` carrying SQLite's
 * message, except where a result is deliberately ignored. `init_db` has to run before work that
 * needs the tables.
 */
#include "foundation/store.hpp"

#include "foundation/card_states.hpp"
#include "foundation/text.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

namespace mossdeck {

namespace {

// IF NOT EXISTS leaves an existing table untouched, so a column added here would never reach an
// older database. New columns belong in ADDED_COLUMNS, which is also applied to freshly created
// tables.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS cards (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  prompt TEXT NOT NULL,
  model TEXT DEFAULT 'sonnet',
  status TEXT DEFAULT 'todo',
  result TEXT,
  cost REAL DEFAULT 0,
  session_id TEXT,
  created_at REAL,
  started_at REAL,
  finished_at REAL);
CREATE TABLE IF NOT EXISTS schedules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  prompt TEXT NOT NULL,
  model TEXT DEFAULT 'sonnet',
  kind TEXT DEFAULT 'interval',
  value TEXT DEFAULT '60',
  enabled INTEGER DEFAULT 1,
  last_run REAL,
  next_run REAL,
  created_at REAL);
CREATE TABLE IF NOT EXISTS categories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  color TEXT DEFAULT '#94a3b8',
  created_at REAL);
CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  detail TEXT DEFAULT '',
  category_id INTEGER DEFAULT 0,
  status TEXT DEFAULT 'active',
  created_at REAL,
  updated_at REAL);
)sql";

// Columns added to older databases, in the order they were introduced.
constexpr const char* ADDED_COLUMNS[] = {
    "ALTER TABLE cards ADD COLUMN agent TEXT DEFAULT ''",
    "ALTER TABLE cards ADD COLUMN question TEXT DEFAULT ''",
    "ALTER TABLE cards ADD COLUMN resume_sid TEXT DEFAULT ''",
    "ALTER TABLE cards ADD COLUMN resume_input TEXT DEFAULT ''",
    "ALTER TABLE cards ADD COLUMN workdir TEXT DEFAULT ''",
    "ALTER TABLE cards ADD COLUMN permmode TEXT DEFAULT ''",
    "ALTER TABLE cards ADD COLUMN depends_on INTEGER DEFAULT 0",
    "ALTER TABLE cards ADD COLUMN sched_id INTEGER DEFAULT 0",
    "ALTER TABLE cards ADD COLUMN effort TEXT DEFAULT ''",
    "ALTER TABLE cards ADD COLUMN archived INTEGER DEFAULT 0",
    "ALTER TABLE cards ADD COLUMN pending_input TEXT DEFAULT ''",
    "ALTER TABLE cards ADD COLUMN account TEXT DEFAULT ''",
    "ALTER TABLE cards ADD COLUMN task_id INTEGER DEFAULT 0",
    "ALTER TABLE cards ADD COLUMN bg_resumes INTEGER DEFAULT 0",
    "ALTER TABLE cards ADD COLUMN goal TEXT DEFAULT ''",
    "ALTER TABLE cards ADD COLUMN run_seq INTEGER DEFAULT 0",
    "ALTER TABLE schedules ADD COLUMN workdir TEXT DEFAULT ''",
    "ALTER TABLE schedules ADD COLUMN ready INTEGER DEFAULT 0",
    "ALTER TABLE schedules ADD COLUMN effort TEXT DEFAULT ''",
    "ALTER TABLE categories ADD COLUMN workdir TEXT DEFAULT ''",
    "ALTER TABLE tasks ADD COLUMN workdir TEXT DEFAULT ''",
};

// Finalizes the statement on every way out of `query`, exceptions included; finalizing null does
// nothing, so a failed prepare is covered. It must not be copied, since both copies would finalize
// the same handle.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// The message belongs to the latest call on the connection, so call this before anything else uses
// the handle.
[[noreturn]] void fail(sqlite3* h, const std::string& what) {
  throw std::runtime_error(what + ": " + sqlite3_errmsg(h));
}

void bind(sqlite3* h, sqlite3_stmt* s, const std::vector<Json>& params) {
  // SQLite numbers parameters from 1, so params[0] fills the first `?`.
  int i = 1;
  for (const auto& p : params) {
    int rc;
    if (p.is_null()) rc = sqlite3_bind_null(s, i);
    else if (p.is_boolean()) rc = sqlite3_bind_int64(s, i, p.get<bool>() ? 1 : 0);
    else if (p.is_number_integer() || p.is_number_unsigned()) rc = sqlite3_bind_int64(s, i, p.get<long long>());
    else if (p.is_number_float()) rc = sqlite3_bind_double(s, i, p.get<double>());
    else if (p.is_string()) {
      const auto& t = p.get_ref<const std::string&>();
      // SQLITE_TRANSIENT makes SQLite copy the bytes. The dumped text below needs this, because it
      // is destroyed before the statement is stepped.
      rc = sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    } else {
      // Arrays and objects are stored as their JSON text, and `column` returns them as a string,
      // not parsed again.
      std::string t = text::dump(p);
      rc = sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) fail(h, "bind");
    ++i;
  }
}

Json column(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER: return Json(static_cast<long long>(sqlite3_column_int64(s, i)));
    case SQLITE_FLOAT: return Json(sqlite3_column_double(s, i));
    case SQLITE_NULL: return Json();
    default: {
      // The text is fetched before its length because this call may convert the value, and the
      // byte count must describe the converted form. Blobs take this path too; an empty one gives
      // a null pointer, replaced by "" below.
      const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      int n = sqlite3_column_bytes(s, i);
      // Text written by older versions or other tools may hold bad bytes; never trust them.
      return Json(text::valid_utf8(std::string_view(t ? t : "", static_cast<std::size_t>(n))));
    }
  }
}

}  // namespace

void Db::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "exec failed";
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

bool Db::try_exec(const std::string& sql) {
  return sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Compiles only the first statement in `sql`; text after it is ignored. Stepping continues until
// SQLITE_DONE, so statements without rows also run to completion and return an empty vector.
std::vector<Json> Db::query(const std::string& sql, const std::vector<Json>& params) {
  Stmt st;
  if (sqlite3_prepare_v2(h_, sql.c_str(), static_cast<int>(sql.size()), &st.s, nullptr) != SQLITE_OK)
    fail(h_, "prepare");
  bind(h_, st.s, params);
  std::vector<Json> rows;
  const int cols = sqlite3_column_count(st.s);
  // Names once per statement. Rows are built member by member in column order; only a
  // statement that names a column twice (the later value wins) needs the keyed insert.
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(cols));
  for (int i = 0; i < cols; ++i) names.emplace_back(sqlite3_column_name(st.s, i));
  // Sorting a copy puts equal names side by side while `names` keeps the column order: id, title,
  // id sorts to id, id, title, so `unique` is false.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  const bool unique = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
  while (true) {
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(h_, "step");
    Json row = Json::object();
    if (unique) {
      // Appending directly skips the search for an existing key that a keyed insert makes, which
      // is sound only because the names are known to differ.
      auto& members = row.get_ref<Json::object_t&>();
      members.reserve(static_cast<std::size_t>(cols));
      for (int i = 0; i < cols; ++i) members.emplace_back(names[static_cast<std::size_t>(i)], column(st.s, i));
    } else {
      for (int i = 0; i < cols; ++i) row[names[static_cast<std::size_t>(i)]] = column(st.s, i);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Every matching row is read before the first is kept, so a broad query costs its full result.
std::optional<Json> Db::one(const std::string& sql, const std::vector<Json>& params) {
  auto rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// The count is that of the latest INSERT, UPDATE or DELETE on the connection; another kind of
// statement leaves the earlier number standing.
long long Db::run(const std::string& sql, const std::vector<Json>& params) {
  query(sql, params);
  return sqlite3_changes(h_);
}

long long Db::last_id() const { return sqlite3_last_insert_rowid(h_); }

// Two stamps differ when data changed in between: the first number counts rows changed through
// this connection, the second moves when another connection commits. Both are comparable only
// within the same connection.
std::pair<long long, long long> Db::stamp() {
  auto version = one("PRAGMA data_version");
  long long v = version ? version->begin()->get<long long>() : 0;
  return {static_cast<long long>(sqlite3_total_changes64(h_)), v};
}

Store::Store(std::filesystem::path db_path, const Clock& clock) : path_(std::move(db_path)), clock_(clock) {}

Store::~Store() {
  if (conn_) sqlite3_close_v2(conn_);
}

sqlite3* Store::open_locked() {
  if (conn_) return conn_;
  // One connection, used only under the lock: opening per operation buys nothing when
  // every access is serialised anyway.
  sqlite3* h = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path_.c_str(), &h, flags, nullptr) != SQLITE_OK) {
    std::string msg = h ? sqlite3_errmsg(h) : "cannot open database";
    // SQLite usually supplies a handle even when opening fails, and it must still be closed.
    // `conn_` stays null, so the next call tries again.
    sqlite3_close_v2(h);
    throw std::runtime_error(msg);
  }
  // Waits up to 5000 ms for another connection's lock before reporting busy.
  sqlite3_busy_timeout(h, 5000);
  // WAL survives a killed process intact and keeps commits cheap.
  sqlite3_exec(h, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  conn_ = h;
  return conn_;
}

void Store::begin_locked() {
  // IMMEDIATE takes the write lock up front, so contention shows here and not at a write halfway
  // through the work.
  if (sqlite3_exec(conn_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail(conn_, "begin");
}

void Store::commit_locked() {
  if (sqlite3_exec(conn_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // Copied first, because the ROLLBACK replaces the connection's message.
    std::string msg = sqlite3_errmsg(conn_);
    sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw std::runtime_error("commit: " + msg);
  }
}

void Store::rollback_locked() {
  // Autocommit is on when no transaction is open, for instance after SQLite rolled back by itself
  // or `commit_locked` already did; a ROLLBACK would then be an error.
  if (conn_ && !sqlite3_get_autocommit(conn_)) sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Runs on old and new databases alike. The order matters: tables, then columns, then the updates
// that fill the `workdir` column just added.
void Store::init_db(const std::string& fallback_folder) {
  with([&](Db& db) {
    db.exec(SCHEMA);
    for (const char* stmt : ADDED_COLUMNS) db.try_exec(stmt);  // fails when the column exists
    db.run("UPDATE cards SET workdir=? WHERE workdir IS NULL OR workdir=''", {fallback_folder});
    db.run("UPDATE schedules SET workdir=? WHERE workdir IS NULL OR workdir=''", {fallback_folder});
    const double now = clock_.now();
    card_states::retire_backlog(db, now);
    db.run("UPDATE categories SET workdir=? WHERE workdir IS NULL OR workdir=''", {fallback_folder});
    db.run("UPDATE tasks SET workdir=? WHERE workdir IS NULL OR workdir=''", {fallback_folder});
    card_states::repair_interrupted(db, now);
  });
}

bool Store::finish(long long card_id, const std::string& status, const std::string& result, double cost,
                   const std::string& session_id, const std::string& question, long long run_seq) {
  return with([&](Db& db) {
    bool recorded =
        card_states::finish_run(db, card_id, {status, result, cost, session_id, question, run_seq}, clock_.now());
    // Runs whether or not the result was recorded; the caller learns only about the recording.
    card_states::requeue_message(db, card_id);
    return recorded;
  });
}

}  // namespace mossdeck
