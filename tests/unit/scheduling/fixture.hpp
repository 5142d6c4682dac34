// Schedules over a temporary home: settings, a real card store, a hand-moved clock, and
// hooks that record which cards the schedules ask to end and answer set artifacts.
#pragma once

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"
#include "scheduling/schedules.hpp"
#include "temp_home.hpp"

namespace mossdeck::schedtest {

//! TZ for the life of the object (the C library's local time follows it).
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

//! Seconds since the epoch of a UTC wall-clock time.
inline double utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return static_cast<double>(timegm(&t));
}

struct ended {
  long long id;
  std::string folder;
  bool operator==(const ended& o) const { return id == o.id && folder == o.folder; }
};

struct SchedFixture : testkit::TempHome {
  ManualClock clock{utc(2026, 12, 16, 10, 0)};
  std::unique_ptr<Settings> settings;
  std::unique_ptr<Store> store;
  fs::path wd, other_wd;
  std::vector<ended> ended_cards;
  std::map<std::string, Json> artifacts;  //!< session id → what the artifact cache answers
  std::unique_ptr<scheduling::Schedules> sched;

  SchedFixture() {
    wd = work;
    other_wd = dir / "other";
    fs::create_directories(other_wd);
    settings = std::make_unique<Settings>(paths, env);
    settings->set_workdir(wd);
    store = std::make_unique<Store>(paths.db, clock);
    store->init_db(wd.string());
    scheduling::ScheduleHooks hooks;
    hooks.force_done = [this](long long id, const std::string& folder) { ended_cards.push_back({id, folder}); };
    hooks.artifacts = [this](const std::string& sid) {
      auto it = artifacts.find(sid);
      return it == artifacts.end() ? Json::array() : it->second;
    };
    sched = std::make_unique<scheduling::Schedules>(*settings, *store, clock, std::move(hooks));
  }

  long long insert(const char* table, Json cols) {
    std::string names, marks;
    std::vector<Json> vals;
    for (auto& [k, v] : cols.items()) {
      names += (names.empty() ? "" : ",") + k;
      marks += marks.empty() ? "?" : ",?";
      vals.push_back(v);
    }
    return store->with([&](Db& db) {
      db.run(std::string("INSERT INTO ") + table + " (" + names + ") VALUES (" + marks + ")", vals);
      return db.last_id();
    });
  }
  //! A schedule row as a stored file may hold it; due now unless `next_run` is given.
  long long schedule(Json cols) {
    Json base{{"title", "보고"}, {"prompt", "보고서를 써라"}, {"model", "sonnet"}, {"kind", "interval"},
              {"value", "60"},  {"enabled", 1},              {"next_run", clock.now() - 1},
              {"created_at", 1}, {"workdir", wd.string()},   {"ready", 0}, {"effort", ""}};
    for (auto& [k, v] : cols.items()) base[k] = v;
    return insert("schedules", base);
  }
  long long card(Json cols) {
    Json base{{"title", "t"}, {"prompt", "p"}, {"workdir", wd.string()}, {"status", "done"}, {"created_at", clock.now()}};
    for (auto& [k, v] : cols.items()) base[k] = v;
    return insert("cards", base);
  }
  Json row(long long id, const char* table = "schedules") {
    auto r = store->with([&](Db& db) { return db.one(std::string("SELECT * FROM ") + table + " WHERE id=?", {id}); });
    return r ? *r : Json();
  }
  std::vector<Json> cards_of(long long sched_id) {
    return store->with([&](Db& db) { return db.query("SELECT * FROM cards WHERE sched_id=? ORDER BY id", {sched_id}); });
  }
  long long count(const std::string& table) {
    return store->with([&](Db& db) { return (*db.one("SELECT COUNT(*) AS n FROM " + table))["n"].get<long long>(); });
  }
};

}  // namespace mossdeck::schedtest
