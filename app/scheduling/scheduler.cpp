/*
 * Runs scheduling passes on a background thread with a pause between them. start launches the
 * loop, and stop sets a flag, wakes the pause and joins the thread; the destructor calls stop too,
 * so the referenced Schedules must outlive this object.
 */
#include "scheduling/scheduler.hpp"

#include "scheduling/schedules.hpp"
#include "scheduling/texts.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>

namespace mossdeck::scheduling {

double parse_tick(const std::string& text) {
  if (text.empty()) return DEFAULT_TICK;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  // Trailing text makes the whole setting unreadable: "5s" gives the default, not 5.
  if (end == text.c_str() || (end && *end != '\0') || !std::isfinite(v) || !(v > 0)) return DEFAULT_TICK;
  return std::max(v, MIN_TICK);
}

Scheduler::Scheduler(Schedules& schedules, double tick) : schedules_(schedules), tick_(std::max(tick, MIN_TICK)) {}

Scheduler::~Scheduler() { stop(); }

void Scheduler::start() {
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
}

void Scheduler::stop() {
  {
    // The flag changes under the mutex the pause waits with. Without it the notification could
    // fall between the loop's check and its sleep, and the join would last a full tick.
    std::lock_guard<std::mutex> hold(wake_mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Scheduler::loop() {
  while (!stopping_) {
    // A pass prints its own failures; anything else that escapes must not end the thread.
    try {
      schedules_.pass();
    } catch (const std::exception& e) {
      std::cout << SCHEDULER_ERROR << " " << e.what() << std::endl;
    } catch (...) {
      std::cout << SCHEDULER_ERROR << " unknown failure" << std::endl;
    }
    ++passes_;
    std::unique_lock<std::mutex> hold(wake_mu_);
    wake_.wait_for(hold, std::chrono::duration<double>(tick_), [this] { return stopping_.load(); });
  }
}

}  // namespace mossdeck::scheduling
