/*
 * Claims waiting cards from the store and runs each one on a thread of its own. The loop thread
 * repeats tick(), which joins ended runs, picks cards and starts a Run for each. The list of runs
 * and their finished flags change under runs_mu_, while wake_mu_ serves the loop's sleep.
 */
#include "engine/dispatcher.hpp"

#include "foundation/card_states.hpp"
#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"

#include <chrono>
#include <iostream>

namespace mossdeck::engine {

std::vector<long long> pick_cards(Store& store, const Runtime& rt) {
  const std::string workdir = rt.workdir.string();
  return store.with([&](Db& db) {
    auto count = db.one("SELECT COUNT(*) AS n FROM cards WHERE status='running'");
    long long running = count ? text::to_int((*count)["n"]).value_or(0) : 0;
    // With a limit of 3 and 2 cards running, 1 slot is left; a limit of 0 or less means no limit.
    long long slots = rt.concurrency > 0 ? rt.concurrency - running : UNLIMITED_SLOTS;
    return card_states::claim(db, workdir, slots, store.now());
  });
}

struct Dispatcher::Run {
  std::thread thread;
  std::atomic<bool> finished{false};
};

Dispatcher::Dispatcher(Store& store, Settings& settings, RunFn run, Timing timing)
    : store_(store), settings_(settings), run_(std::move(run)), timing_(timing) {}

Dispatcher::~Dispatcher() { stop(); }

void Dispatcher::start() {
  if (loop_.joinable()) return;
  stopping_ = false;
  loop_ = std::thread([this] { loop(); });
}

void Dispatcher::stop() {
  {
    // Setting the flag under wake_mu_ keeps the loop from missing the notify between its check and
    // its sleep.
    std::lock_guard<std::mutex> hold(wake_mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The loop ends first, so its ticks can add no run after the list is taken below.
  if (loop_.joinable()) loop_.join();
  std::list<std::unique_ptr<Run>> all;
  {
    std::lock_guard<std::mutex> hold(runs_mu_);
    // Runners need runs_mu_ to finish, so joining them while holding it would deadlock.
    all.swap(runs_);
  }
  for (auto& r : all)
    if (r->thread.joinable()) r->thread.join();
}

std::vector<long long> Dispatcher::tick() {
  reap_finished();
  std::vector<long long> picked = pick_cards(store_, settings_.runtime());
  for (long long id : picked) {
    auto run = std::make_unique<Run>();
    Run* raw = run.get();
    {
      std::lock_guard<std::mutex> hold(runs_mu_);
      runs_.push_back(std::move(run));
      // The thread handle is stored under runs_mu_, which the new thread needs before it can set
      // finished, so reap_finished never meets a finished run without its handle.
      raw->thread = std::thread([this, raw, id] {
        run_(id);
        {
          std::lock_guard<std::mutex> h(runs_mu_);
          raw->finished = true;
        }
        runs_cv_.notify_all();
      });
    }
  }
  return picked;
}

void Dispatcher::loop() {
  using namespace std::chrono;
  while (!stopping_) {
    try {
      tick();
    } catch (const std::exception& e) {
      std::cout << "worker error: " << e.what() << std::endl;
    } catch (...) {
      std::cout << "worker error: unknown failure" << std::endl;
    }
    std::unique_lock<std::mutex> hold(wake_mu_);
    wake_.wait_for(hold, duration<double>(timing_.dispatch_tick), [this] { return stopping_.load(); });
  }
}

void Dispatcher::reap_finished() {
  std::list<std::unique_ptr<Run>> done;
  {
    std::lock_guard<std::mutex> hold(runs_mu_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      if ((*it)->finished) {
        done.push_back(std::move(*it));
        it = runs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock, since a thread may still be on its way out.
  for (auto& r : done)
    if (r->thread.joinable()) r->thread.join();
}

std::size_t Dispatcher::active_runs() const {
  std::lock_guard<std::mutex> hold(runs_mu_);
  std::size_t n = 0;
  for (const auto& r : runs_)
    if (!r->finished) ++n;
  return n;
}

bool Dispatcher::wait_idle(double timeout_seconds) {
  std::unique_lock<std::mutex> hold(runs_mu_);
  return runs_cv_.wait_for(hold, std::chrono::duration<double>(timeout_seconds), [this] {
    for (const auto& r : runs_)
      if (!r->finished) return false;
    return true;
  });
}

}  // namespace mossdeck::engine
