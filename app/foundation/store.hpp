// The card store: one SQLite database, one lock.
//
// Every access, reading or writing, holds the database lock for the whole group of
// statements (`Store::with`): take the lock, run the statements in one transaction,
// commit (or roll back on failure), release. The lock is never held while a child runs
// or a network call is made.
//
// A card's status changes only through card_states.hpp, which draws the states and
// names the function of every arrow. The writes of a run that race with the user (its
// outcome, the automatic resume, the session-id capture) are conditioned on
// `status = 'running'`, so a stop or force-done, which changes the status first, wins.
#pragma once

#include "foundation/json.hpp"

#include "foundation/clock.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace mossdeck {

//! The result of a run that was interrupted by a restart.
inline constexpr const char* INTERRUPTED_TEXT =
    "[중단됨] 서버 재시작/끊김으로 작업이 중단됐습니다. 다시 시도하세요.";
//! Title of a task made from an untitled backlog card.
inline constexpr const char* UNTITLED_TASK = "(제목 없음)";

//! One open connection, used only under the database lock.
class Db {
 public:
  explicit Db(sqlite3* handle) : h_(handle) {}
  //! Run statements without parameters; throws on failure.
  void exec(const std::string& sql);
  //! Run one statement and return every row as an object keyed by column name.
  std::vector<Json> query(const std::string& sql, const std::vector<Json>& params = {});
  //! The first row, or nothing.
  std::optional<Json> one(const std::string& sql, const std::vector<Json>& params = {});
  //! Run one statement; returns the number of changed rows.
  long long run(const std::string& sql, const std::vector<Json>& params = {});
  //! Try a statement and report success instead of throwing (for migrations).
  bool try_exec(const std::string& sql);
  //! Id of the last inserted row.
  long long last_id() const;
  //! A stamp of the database's content: it changes with every row written through this
  //! connection and with every commit of another connection, so equal stamps mean equal
  //! content (for answers cached between writes).
  std::pair<long long, long long> stamp();

 private:
  sqlite3* h_;
};

class Store {
 public:
  Store(std::filesystem::path db_path, const Clock& clock);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  //! Run `fn` under the database lock inside one transaction; commits when it returns,
  //! rolls back and rethrows when it throws.
  template <class F>
  auto with(F&& fn) -> decltype(fn(std::declval<Db&>())) {
    std::lock_guard<std::mutex> hold(lock_);
    Db db(open_locked());
    begin_locked();
    try {
      if constexpr (std::is_void_v<decltype(fn(db))>) {
        fn(db);
        commit_locked();
      } else {
        auto r = fn(db);
        commit_locked();
        return r;
      }
    } catch (...) {
      rollback_locked();
      throw;
    }
  }

  //! Create and migrate the schema, retire the backlog, repair interrupted runs
  //! (`card_states::retire_backlog`, `card_states::repair_interrupted`).
  //! `fallback_folder` is $CLAUDE_HOME or the current folder.
  void init_db(const std::string& fallback_folder);
  //! Record the outcome of a run, in one transaction: `card_states::finish_run` (only
  //! while the card is still running), then `card_states::requeue_message` (a message typed
  //! during the run resumes the card's session, whether or not the outcome was recorded).
  //! True when the outcome was recorded; false when the card was no longer running or
  //! does not exist. A `run_seq` other than 0 records only over that run of the card.
  bool finish(long long card_id, const std::string& status, const std::string& result = "",
              double cost = 0, const std::string& session_id = "", const std::string& question = "",
              long long run_seq = 0);

  double now() const { return clock_.now(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  sqlite3* open_locked();
  void begin_locked();
  void commit_locked();
  void rollback_locked();

  std::filesystem::path path_;
  const Clock& clock_;
  std::mutex lock_;
  sqlite3* conn_ = nullptr;
};

}  // namespace mossdeck
