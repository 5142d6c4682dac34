// Time as a service, so that lock-outs, ticks and idle times can be tested without waiting.
#pragma once

#include <atomic>
#include <chrono>

namespace mossdeck {

//! Wall-clock seconds since the epoch as a real number.
class Clock {
 public:
  virtual ~Clock() = default;
  //! Now, in seconds since the epoch.
  virtual double now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
};

//! A clock that tests move by hand.
class ManualClock : public Clock {
 public:
  explicit ManualClock(double start = 1.7e9) : t_(start) {}
  double now() const override { return t_.load(); }
  void advance(double seconds) { t_.store(t_.load() + seconds); }
  void set(double t) { t_.store(t); }

 private:
  std::atomic<double> t_;
};

//! The intervals of the background loops and streams.
struct Timing {
  double dispatch_tick = 1.5;  //!< pause between dispatcher ticks, seconds
  double heartbeat = 15.0;     //!< blank-line interval of the heartbeat stream
  double drain_grace = 2.0;    //!< how long pipes are read after the child's group was killed
};

}  // namespace mossdeck
