// The scheduler loop: one thread that runs a pass (`Schedules::pass`) at once and then
// after every tick, until it is stopped. Stopping wakes it from its pause, so a shutdown
// never waits for a tick; a pass under way ends first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace mossdeck::scheduling {

class Schedules;

//! Seconds between passes when nothing else is said.
inline constexpr double DEFAULT_TICK = 20.0;
//! The shortest pause between passes, whatever the setting (a tick near 0 would spin).
inline constexpr double MIN_TICK = 0.01;

//! The tick from the text of MOSSDECK_SCHED_TICK: a positive real number of seconds;
//! unset, unreadable or not above 0 gives DEFAULT_TICK.
double parse_tick(const std::string& text);

class Scheduler {
 public:
  Scheduler(Schedules& schedules, double tick = DEFAULT_TICK);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  //! Start the loop on its own thread (once).
  void start();
  //! End the loop and wait for its thread.
  void stop();
  //! Passes run so far (tests wait on it).
  long long passes() const { return passes_.load(); }

 private:
  void loop();

  Schedules& schedules_;
  double tick_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<long long> passes_{0};
  std::mutex wake_mu_;
  std::condition_variable wake_;
};

}  // namespace mossdeck::scheduling
