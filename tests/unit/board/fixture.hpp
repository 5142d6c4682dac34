// A board over a temporary home: settings, a real card store, a hand-moved clock, and
// hooks that record what the operations ask of the engine and the session list.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "board/cards.hpp"
#include "board/tasks.hpp"
#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"
#include "temp_home.hpp"

namespace mossdeck::boardtest {

struct BoardFixture : testkit::TempHome {
  ManualClock clock{1.7e9};
  std::unique_ptr<Settings> settings;
  std::unique_ptr<Store> store;
  fs::path wd, other_wd;
  std::vector<long long> killed;
  std::vector<std::string> listed;  //!< what the session list "shows"
  Json convo = Json::array();       //!< what the conversation hook answers
  std::unique_ptr<board::Cards> cards;
  std::unique_ptr<board::Tasks> tasks;

  BoardFixture() {
    wd = work;
    other_wd = dir / "other";
    fs::create_directories(other_wd);
    settings = std::make_unique<Settings>(paths, env);
    settings->set_workdir(wd);
    store = std::make_unique<Store>(paths.db, clock);
    store->init_db(wd.string());
    board::CardHooks hooks;
    hooks.kill_card = [this](long long id) {
      killed.push_back(id);
      return true;
    };
    hooks.listed_sessions = [this] { return listed; };
    hooks.conversation = [this](long long) { return convo; };
    cards = std::make_unique<board::Cards>(*settings, *store, clock, std::move(hooks));
    tasks = std::make_unique<board::Tasks>(*settings, *store, clock);
  }

  //! Insert a card row directly with the given columns (workdir defaults to the current one).
  long long card(Json cols) {
    if (!cols.contains("title")) cols["title"] = "t";
    if (!cols.contains("prompt")) cols["prompt"] = "p";
    if (!cols.contains("workdir")) cols["workdir"] = wd.string();
    std::string names, marks;
    std::vector<Json> vals;
    for (auto& [k, v] : cols.items()) {
      names += (names.empty() ? "" : ",") + k;
      marks += marks.empty() ? "?" : ",?";
      vals.push_back(v);
    }
    return store->with([&](Db& db) {
      db.run("INSERT INTO cards (" + names + ") VALUES (" + marks + ")", vals);
      return db.last_id();
    });
  }
  //! The whole row, whatever its folder; null when it does not exist.
  Json row(long long id, const char* table = "cards") {
    auto r = store->with([&](Db& db) { return db.one(std::string("SELECT * FROM ") + table + " WHERE id=?", {id}); });
    return r ? *r : Json();
  }
  long long count(const std::string& table) {
    return store->with([&](Db& db) { return (*db.one("SELECT COUNT(*) AS n FROM " + table))["n"].get<long long>(); });
  }
  long long task(const std::string& title, const fs::path& folder, const std::string& status = "active",
                 long long category = 0) {
    return store->with([&](Db& db) {
      db.run(
          "INSERT INTO tasks (title, detail, category_id, status, created_at, updated_at, workdir) "
          "VALUES (?, '', ?, ?, 1, 1, ?)",
          {title, category, status, folder.string()});
      return db.last_id();
    });
  }
};

}  // namespace mossdeck::boardtest
