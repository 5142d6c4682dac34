// The dispatcher: every tick, waiting cards of the current working folder become
// `running` within the concurrency limit, oldest first, and each gets a runner thread.
//
// The whole pick (count, select, update) happens in one hold of the database lock, so two
// ticks, or a tick and a user's operation, never pick or change the same card at once.
// Runner threads start only after the lock is released. A failing tick prints
// "worker error:" and its reason; the next tick tries again.
#pragma once

#include "foundation/clock.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mossdeck {
class Settings;
class Store;
struct Runtime;
}

namespace mossdeck::engine {

//! Free slots when nothing limits concurrency.
inline constexpr long long UNLIMITED_SLOTS = 9999;

//! One pick: the ids of the cards set to `running` (`card_states::claim`), oldest first.
//! Running cards of every folder count against the limit; a card waits while its
//! dependency is a card of the current folder that is not `done`.
std::vector<long long> pick_cards(Store& store, const Runtime& rt);

class Dispatcher {
 public:
  using RunFn = std::function<void(long long card_id)>;

  //! `run` is called on a new thread for every picked card.
  Dispatcher(Store& store, Settings& settings, RunFn run, Timing timing = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  //! Start the loop on its own thread (once).
  void start();
  //! End the loop and wait for every runner thread. Callers that must not wait for the
  //! CLI kill the runs first (`Live::kill_all`).
  void stop();
  //! One tick now: pick, then start the runners. Returns the ids picked.
  std::vector<long long> tick();
  //! Number of runner threads that have not finished.
  std::size_t active_runs() const;
  //! Wait until every runner thread has finished (tests); false on timeout.
  bool wait_idle(double timeout_seconds);

 private:
  struct Run;
  void loop();
  void reap_finished();

  Store& store_;
  Settings& settings_;
  RunFn run_;
  Timing timing_;
  std::thread loop_;
  std::atomic<bool> stopping_{false};
  std::mutex wake_mu_;
  std::condition_variable wake_;
  mutable std::mutex runs_mu_;
  std::condition_variable runs_cv_;
  std::list<std::unique_ptr<Run>> runs_;
};

}  // namespace mossdeck::engine
