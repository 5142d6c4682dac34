/*
 * Builds replies whose body is written while the connection stays open. `streamed` makes the
 * reply, and the functions after it supply the callback that writes. For a heartbeat, a detached
 * worker runs the operation and passes its result through a shared `Outcome`, while the connection
 * thread sends empty lines. A failed write is how a departed client is noticed.
 */
#include "http/streams.hpp"

#include "foundation/text.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace mossdeck::http {

bool NdjsonWriter::line(const Json& obj) {
  // The first failed write sets `gone_` for good, so later calls return false without writing.
  if (gone_) return false;
  if (!write_(text::dump(obj) + "\n")) gone_ = true;
  return !gone_;
}

bool NdjsonWriter::keepalive() {
  if (gone_) return false;
  if (!write_("\n")) gone_ = true;
  return !gone_;
}

namespace {

// Shared between the connection thread and the worker, which may outlive the connection.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Json result;
};

Reply streamed(std::function<void(const StreamWrite&)> fn) {
  Reply r;
  r.content_type = NDJSON_TYPE;
  r.headers.emplace_back("Connection", "close");
  r.headers.emplace_back("Cache-Control", "no-store");  // live progress, never worth keeping
  r.stream = std::move(fn);
  return r;
}

}  // namespace

Reply heartbeat_stream(std::function<Json()> op, double interval) {
  return streamed([op = std::move(op), interval](const StreamWrite& write) {
    auto out = std::make_shared<Outcome>();
    // The thread holds its own copies of `op` and `out`, since this callback may return while it
    // still runs.
    std::thread([op, out] {
      Json res;
      try {
        res = op();
        if (res.is_null() || (res.is_object() && res.empty()) || (res.is_string() && res.get<std::string>().empty()))
          res = Json{{"error", "no result"}};
      } catch (const std::exception& e) {
        res = Json{{"error", e.what()}};
      } catch (...) {
        res = Json{{"error", "unknown failure"}};
      }
      std::lock_guard<std::mutex> hold(out->mu);
      out->result = std::move(res);
      out->done = true;
      out->cv.notify_all();
    }).detach();
    NdjsonWriter w(write);
    std::unique_lock<std::mutex> lk(out->mu);
    auto slice = std::chrono::duration<double>(interval);
    // With `interval` 2 and an operation of 5 seconds, empty lines go out at about 2 and 4 and the
    // result at 5. The write happens unlocked so a slow client cannot hold up the worker; the
    // predicate is tested before waiting, so a result stored meanwhile is not missed.
    while (!out->cv.wait_for(lk, slice, [&] { return out->done; })) {
      lk.unlock();
      bool alive = w.keepalive();
      lk.lock();
      if (!alive) return;  // the client left; the operation finishes on its own
    }
    Json res = out->result;
    lk.unlock();
    w.line(res);
  });
}

Reply ndjson_stream(std::function<void(NdjsonWriter&)> body) {
  return streamed([body = std::move(body)](const StreamWrite& write) {
    NdjsonWriter w(write);
    body(w);
  });
}

Reply ndjson_lines(std::function<void(const StreamWrite&)> body) { return streamed(std::move(body)); }

}  // namespace mossdeck::http
