/*
 * Wires live activity, runner and dispatcher together, so that each picked card goes to the
 * runner.
 */
#include "engine/engine.hpp"

#include "foundation/paths.hpp"

namespace mossdeck::engine {

Engine::Engine(Store& store, Settings& settings, Cli& cli, Platform& platform, const Paths& paths,
               const Clock& clock, Timing timing)
    : paths_(paths),
      live_(clock),
      runner_(store, settings, live_, cli, platform, paths, timing),
      dispatcher_(store, settings, [this](long long id) { runner_.run_card(id); }, timing) {}

Engine::~Engine() { stop(); }

void Engine::stop() {
  // Killing comes first because dispatcher_.stop() joins runner threads, which could otherwise
  // wait on their children.
  live_.kill_all();
  dispatcher_.stop();
}

http::Reply Engine::events(const http::Request&) const { return events_reply(live_, paths_.waiting); }

}  // namespace mossdeck::engine
