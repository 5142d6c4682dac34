/*
 * Checks how queued cards are chosen and how the dispatcher runs them, against a real database in
 * a temporary folder. pick_cards selects and claims in one go: the cards it returns are already
 * marked running, so the next call counts them against the limit and does not return them again.
 * The Dispatcher test goes through the whole path, from a queued row over the tick to the runner
 * callback and the orderly stop.
 */
#include "engine/dispatcher.hpp"
#include "foundation/settings.hpp"
#include "foundation/store.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "temp_home.hpp"

using namespace mossdeck;
using namespace mossdeck::engine;
using testkit::TempDir;
using Ids = std::vector<long long>;

namespace {

// The folder and clock are declared before the store because it is built from them. The runtime's
// folder must equal the default of add(), or no card would be picked.
struct Board {
  TempDir dir;
  ManualClock clock{2000};
  Store store{dir / "console.db", clock};
  Runtime rt;
  Board() {
    store.init_db("/here");
    rt.workdir = "/here";
  }
  // A depends_on of 0 means that the card waits for nothing.
  long long add(const std::string& status, long long depends_on = 0, const std::string& workdir = "/here") {
    return store.with([&](Db& db) {
      db.run("INSERT INTO cards (title, prompt, status, depends_on, workdir) VALUES ('t','p',?,?,?)",
             {status, depends_on, workdir});
      return db.last_id();
    });
  }
  std::string status(long long id) {
    return store.with([&](Db& db) { return (*db.one("SELECT status FROM cards WHERE id=?", {id}))["status"].get<std::string>(); });
  }
  void set(long long id, const std::string& status) {
    store.with([&](Db& db) { db.run("UPDATE cards SET status=? WHERE id=?", {status, id}); });
  }
};

}  // namespace

TEST(PickCards, ConcurrencyCountsEveryFolderAndTakesTheOldest) {
  Board b;
  b.rt.concurrency = 2;
  long long r1 = b.add("running");
  // This card lies in another folder but still uses a slot: two running against a limit of 2
  // leaves none free.
  b.add("running", 0, "/other");
  long long w1 = b.add("todo"), w2 = b.add("todo"), w3 = b.add("todo");
  EXPECT_EQ(pick_cards(b.store, b.rt), Ids{});
  // One slot opens for three waiting cards, and the oldest, w1, gets it.
  b.set(r1, "done");
  EXPECT_EQ(pick_cards(b.store, b.rt), Ids{w1});
  EXPECT_EQ(b.status(w1), "running");
  EXPECT_EQ(b.status(w2), "todo");
  EXPECT_EQ(pick_cards(b.store, b.rt), Ids{});
  b.rt.concurrency = 0;  // unlimited
  // w1 is still running, yet without a limit both remaining cards start, in id order.
  EXPECT_EQ(pick_cards(b.store, b.rt), (Ids{w2, w3}));
  double started = b.store.with([&](Db& db) { return (*db.one("SELECT started_at FROM cards WHERE id=?", {w3}))["started_at"].get<double>(); });
  // The start time comes from the board's manual clock, which stands at 2000.
  EXPECT_EQ(started, 2000.0);
}

TEST(PickCards, DependenciesAndFolders) {
  Board b;
  long long failed = b.add("error");
  long long done = b.add("done");
  long long elsewhere = b.add("todo", 0, "/other");
  // A dependency that ended in error keeps holding its card back; it is released below, once that
  // status becomes done.
  long long waits = b.add("todo", failed);
  long long free1 = b.add("todo", done);
  long long free2 = b.add("todo", 9999);       // deleted or never existed
  long long free3 = b.add("todo", elsewhere);  // a card of another folder does not block
  EXPECT_EQ(pick_cards(b.store, b.rt), (Ids{free1, free2, free3}));
  EXPECT_EQ(b.status(waits), "todo");
  EXPECT_EQ(b.status(elsewhere), "todo");
  b.set(failed, "done");
  EXPECT_EQ(pick_cards(b.store, b.rt), Ids{waits});
  b.rt.workdir = "/other";
  EXPECT_EQ(pick_cards(b.store, b.rt), Ids{elsewhere});
}

TEST(Dispatcher, TicksStartRunnersAndStopWaitsForThem) {
  testkit::TempHome home;
  home.env.claude_home = "/here";
  Settings settings(home.paths, home.env);
  ManualClock clock(1);
  Store store(home.paths.db, clock);
  store.init_db("/here");
  long long a = store.with([&](Db& db) {
    // The status is left to the column's default. The folder has to match the one in the settings,
    // since cards of other folders are not picked.
    db.run("INSERT INTO cards (title, prompt, workdir) VALUES ('a','p','/here')");
    return db.last_id();
  });

  std::mutex mu;
  // Filled by the runner while the test's thread polls it, hence the mutex around each access.
  std::set<long long> ran;
  Timing fast;
  fast.dispatch_tick = 0.02;
  Dispatcher d(store, settings, [&](long long id) {
    std::lock_guard<std::mutex> hold(mu);
    ran.insert(id);
  }, fast);
  d.start();
  // Polls for about two seconds at most, 200 rounds of 10 ms, against a tick of 20 ms.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> hold(mu);
      if (ran.count(a)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The id is inserted before the runner returns, so seeing it proves only a start; this waits for
  // the end.
  EXPECT_TRUE(d.wait_idle(5));
  d.stop();
  std::lock_guard<std::mutex> hold(mu);
  EXPECT_EQ(ran, std::set<long long>{a});
}
