/*
 * Turns HTTP requests into calls on the updater and shapes what comes back as JSON. The two calls
 * that begin a transfer share one mapping from start result to reply, while the restart route
 * checks the program first and leaves the relaunch to a detached thread.
 */
#include "update/api.hpp"

#include "foundation/relaunch.hpp"
#include "update/texts.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

namespace mossdeck::update::api {

namespace {

//! The restart answers first; the page gets its answer before the server goes.
constexpr std::chrono::milliseconds RESTART_DELAY{400};

http::Reply started_or(Updater::Start s, const Json& started) {
  switch (s) {
    case Updater::Start::no_update:
      return http::json_reply(Json{{"error", ERR_NO_UPDATE}}, 400);
    case Updater::Start::busy:
      return http::json_reply(Json{{"status", STATUS_ALREADY}});
    case Updater::Start::started:
      return http::json_reply(started);
  }
  return http::json_reply(started);
}

}  // namespace

// Any non-empty `force` counts, even "0"; the check comes before `info()` is read for the reply.
http::Reply status(Updater& u, const http::Request& rq) {
  if (!rq.q("force").empty()) u.check();
  return http::json_reply(u.info());
}

http::Reply progress(Updater& u, const http::Request&) { return http::json_reply(u.progress()); }

http::Reply release_notes(Updater& u, const http::Request& rq) { return http::json_reply(u.release_notes(rq.q("lang"))); }

http::Reply install(Updater& u, const http::Request&) { return started_or(u.install(), Json{{"ok", true}}); }

http::Reply download(Updater& u, const http::Request&) {
  return started_or(u.download(), Json{{"status", STATUS_STARTED}});
}

http::Reply restart(Relaunch& relaunch, const http::Request&) {
  // Checked before the reply, since a later failure in the thread can only reach stderr.
  std::string why = Relaunch::check_program(relaunch.self());
  if (!why.empty()) return http::json_reply(Json{{"error", fill(MSG_RESTART_REFUSED, why)}}, 400);
  try {
    // The detached thread holds `relaunch` by reference, so that object must outlive the delay and
    // the request.
    std::thread([&relaunch] {
      std::this_thread::sleep_for(RESTART_DELAY);
      std::string err;
      if (!relaunch.request(relaunch.self(), err)) std::fprintf(stderr, "restart failed: %s\n", err.c_str());
    }).detach();
  } catch (const std::exception& e) {
    // Reached when the thread cannot be started.
    return http::json_reply(Json{{"error", fill(MSG_RESTART_REFUSED, e.what())}}, 400);
  }
  return http::json_reply(Json{{"ok", true}});
}

}  // namespace mossdeck::update::api
