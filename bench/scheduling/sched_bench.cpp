// One scheduler pass over many schedules, most of them not due.
//
//   mossdeck_sched_bench [SCHEDULES [DUE [CARDS [PASSES]]]]   defaults 1000 10 5000 200
//
// A store in a temporary data directory holds SCHEDULES schedules of mixed kinds, DUE of
// them due, and CARDS cards of history (most of them runs of the schedules). Each timed
// pass fires the DUE schedules (one card and one next-time update each, one transaction
// per schedule); between passes, outside the timing, their cards are marked done and
// their next times are moved back into the past. Prints one JSON line: the pass time in
// milliseconds (median, p90, min, max) and, for comparison, a pass with nothing due.
#include "foundation/paths.hpp"
#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "scheduling/schedules.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

using namespace mossdeck;
namespace fs = std::filesystem;

namespace {

using Steady = std::chrono::steady_clock;

double ms_since(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

struct Stats {
  double median, p90, min, max;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10], v.front(), v.back()};
}

long long arg(int argc, char** argv, int i, long long fallback) { return argc > i ? std::atoll(argv[i]) : fallback; }

}  // namespace

int main(int argc, char** argv) {
  const long long n_sched = arg(argc, argv, 1, 1000);
  const long long n_due = arg(argc, argv, 2, 10);
  const long long n_cards = arg(argc, argv, 3, 5000);
  const long long passes = arg(argc, argv, 4, 200);

  char tmpl[] = "/tmp/mossdeck-sched-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path home = tmpl;
  Environment env;
  env.home = home.string();
  env.mossdeck_data = (home / "data").string();
  env.install_dir = home / "base";
  Paths paths = Paths::resolve(env);
  fs::create_directories(paths.data_dir);
  fs::create_directories(home / "work");
  Settings settings(paths, env);
  settings.set_workdir(home / "work");
  ManualClock clock(1.8e9);
  Store store(paths.db, clock);
  store.init_db((home / "work").string());
  scheduling::Schedules sched(settings, store, clock, {});

  const double now = clock.now();
  const char* kinds[] = {"interval", "daily", "weekly"};
  const char* values[] = {"30", "07:30", "0,2,4:18:30"};
  std::mt19937 rng(7);
  store.with([&](Db& db) {
    for (long long i = 0; i < n_sched; ++i) {
      const int k = static_cast<int>(i % 3);
      const bool due = i % (n_sched / std::max(n_due, 1LL)) == 0 && i / (n_sched / std::max(n_due, 1LL)) < n_due;
      db.run(
          "INSERT INTO schedules (title, prompt, model, kind, value, enabled, next_run, created_at, workdir, ready) "
          "VALUES (?, ?, 'sonnet', ?, ?, 1, ?, ?, ?, 1)",
          {"예약 " + std::to_string(i), std::string(400, 'p'), kinds[k], values[k],
           due ? now - 5 : now + 60 + static_cast<double>(rng() % 86400), now - 86400, (home / "work").string()});
    }
    for (long long i = 0; i < n_cards; ++i)
      db.run(
          "INSERT INTO cards (title, prompt, status, result, workdir, created_at, sched_id, archived) "
          "VALUES (?, ?, 'done', ?, ?, ?, ?, 1)",
          {"[예약] 예약 " + std::to_string(i % n_sched), std::string(2000, 'q'), std::string(500, 'r'),
           (home / "work").string(), now - 86400 + i, 1 + static_cast<long long>(i % n_sched)});
  });
  std::vector<Json> due_ids = store.with(
      [&](Db& db) { return db.query("SELECT id FROM schedules WHERE next_run<=? ORDER BY id", {now}); });

  auto rearm = [&] {
    store.with([&](Db& db) {
      db.run("UPDATE cards SET status='done' WHERE status='todo'");
      for (const auto& d : due_ids) db.run("UPDATE schedules SET next_run=? WHERE id=?", {clock.now() - 5, d["id"]});
    });
  };

  std::vector<double> firing, idle;
  int fired_last = 0;
  for (long long p = 0; p < passes; ++p) {
    clock.advance(1);
    rearm();
    auto t0 = Steady::now();
    scheduling::PassReport r = sched.pass();
    firing.push_back(ms_since(t0));
    fired_last = r.fired;
    auto t1 = Steady::now();
    sched.pass();  // nothing is due now
    idle.push_back(ms_since(t1));
  }
  Stats f = stats(firing), i = stats(idle);
  std::printf(
      "{\"schedules\": %lld, \"due\": %zu, \"fired_per_pass\": %d, \"cards\": %lld, \"passes\": %lld, "
      "\"pass_ms\": {\"median\": %.3f, \"p90\": %.3f, \"min\": %.3f, \"max\": %.3f}, "
      "\"idle_pass_ms\": {\"median\": %.3f, \"p90\": %.3f, \"min\": %.3f, \"max\": %.3f}}\n",
      n_sched, due_ids.size(), fired_last, n_cards, passes, f.median, f.p90, f.min, f.max, i.median, i.p90, i.min,
      i.max);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
