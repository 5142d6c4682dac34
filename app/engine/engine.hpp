// The card engine as one service: live activity, the runner and the dispatcher, built
// over the foundation's services and handed to `main` and to the route table.
//
//   Engine engine(store, settings, cli, platform, paths, clock, timing);
//   engine.start();                         // the dispatcher loop
//   GET /api/events → engine.events(request)
//   stop / force-done → engine.live().kill(std::to_string(card_id))
//   engine.stop();                          // kills the runs and waits for their threads
#pragma once

#include "engine/dispatcher.hpp"
#include "engine/live.hpp"
#include "engine/runner.hpp"
#include "http/message.hpp"

namespace mossdeck {
class Cli;
class Platform;
class Settings;
class Store;
struct Paths;
}

namespace mossdeck::engine {

class Engine {
 public:
  Engine(Store& store, Settings& settings, Cli& cli, Platform& platform, const Paths& paths, const Clock& clock,
         Timing timing = {});
  ~Engine();

  void start() { dispatcher_.start(); }
  //! Kill every run, end the loop, wait for the runner threads.
  void stop();

  Live& live() { return live_; }
  Runner& runner() { return runner_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  //! Kill a running card's CLI (stop, force-done); false when it has none.
  bool kill(long long card_id) { return live_.kill(std::to_string(card_id)); }
  //! GET /api/events.
  http::Reply events(const http::Request&) const;

 private:
  const Paths& paths_;
  Live live_;
  Runner runner_;
  Dispatcher dispatcher_;
};

}  // namespace mossdeck::engine
