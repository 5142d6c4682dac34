/*
 * Streams a Homebrew install of the tunnel client to the page as NDJSON. The stream handler looks
 * up `brew`, starts it as a child, and passes its output from a pumping thread to the writing
 * thread through a queue guarded by a mutex. Only the writing thread touches the writer, turning
 * queued lines into `log` entries and silence into ticks. The result is judged by searching for
 * the client again afterwards, not by the installer's exit status.
 */
#include "remote/install.hpp"

#include "foundation/process.hpp"
#include "foundation/text.hpp"
#include "http/streams.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace mossdeck::remote {

namespace {

//! Lines of the installer on their way from the pumping thread to the stream.
struct Feed {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool ended = false;
};

Json done(bool ok, const std::string& error) { return Json{{"type", "done"}, {"ok", ok}, {"error", error}}; }

void run_brew(const std::string& brew, const TunnelConfig& cfg, double tick, http::NdjsonWriter& w) {
  auto log = [&w](const std::string& line) { w.line(Json{{"type", "log"}, {"line", text::head(line, INSTALL_LINE_MAX)}}); };
  log(MSG_BREW_INSTALLING);
  SpawnOptions o;
  o.argv = {brew, "install", BREW_FORMULA};
  o.env_set.emplace_back("PATH", cfg.path_value);
  o.env_set.emplace_back("HOME", cfg.home.string());
  o.merge_stderr = true;
  std::string error;
  auto child = ChildProcess::spawn(o, error);
  if (!child) {
    w.line(done(false, error));
    return;
  }
  Feed feed;
  std::thread pumper([&] {
    try {
      child->pump([&](std::string_view line) {
        std::lock_guard<std::mutex> hold(feed.mu);
        feed.lines.emplace_back(line);
        feed.cv.notify_all();
      });
    } catch (...) {
      // `ended` is set below on this path too; the writing loop has no other exit and would tick
      // forever without it.
      child->kill_group();
    }
    std::lock_guard<std::mutex> hold(feed.mu);
    feed.ended = true;
    feed.cv.notify_all();
  });
  // A client that went away stops the writing, not the installer: it runs to its end.
  std::unique_lock<std::mutex> lk(feed.mu);
  while (true) {
    // The predicate also looks at the queue, so lines that arrived while the lock was released are
    // taken at once, without waiting for a new signal.
    bool ready = feed.cv.wait_for(lk, std::chrono::duration<double>(tick), [&] { return feed.ended || !feed.lines.empty(); });
    if (!ready) {
      lk.unlock();
      w.line(Json{{"type", "tick"}});
      lk.lock();
      continue;
    }
    std::deque<std::string> batch;
    // Taking the whole backlog in one swap keeps the lock short: a slow page delays the writing
    // but not the pump that empties the installer's pipe.
    batch.swap(feed.lines);
    const bool ended = feed.ended;
    lk.unlock();
    for (const auto& raw : batch) {
      std::string line = text::rtrim(raw);
      if (!line.empty()) log(line);
    }
    lk.lock();
    if (ended && feed.lines.empty()) break;
  }
  lk.unlock();
  pumper.join();
  const bool found = !find_client(cfg.path_value, cfg.home, cfg.program_dir).empty();
  w.line(done(found, found ? "" : MSG_NOT_FOUND_AFTER));
}

}  // namespace

std::string find_brew(const std::string& path_value, const fs::path& home) {
  std::string hit = which("brew", path_value);
  if (!hit.empty()) return hit;
  const fs::path prefixes[] = {"/opt/homebrew/bin/brew", "/usr/local/bin/brew", "/home/linuxbrew/.linuxbrew/bin/brew",
                               home / ".linuxbrew/bin/brew"};
  // With a bare search path such as `/usr/bin:/bin`, a Homebrew under `/opt/homebrew/bin` is still
  // found here.
  for (const auto& p : prefixes)
    if (!which(p.string(), "").empty()) return p.string();
  return "";
}

http::Reply install_stream(const TunnelConfig& cfg, double tick) {
  return http::ndjson_stream([cfg, tick](http::NdjsonWriter& w) {
    try {
      const std::string brew = find_brew(cfg.path_value, cfg.home);
      if (brew.empty()) {
        // A client that is already present counts as success even without Homebrew; the stream
        // then ends with `ok` true and an empty error.
        const bool found = !find_client(cfg.path_value, cfg.home, cfg.program_dir).empty();
        w.line(done(found, found ? "" : MSG_NO_BREW));
        return;
      }
      run_brew(brew, cfg, tick, w);
    } catch (const std::exception& e) {
      w.line(done(false, e.what()));
    } catch (...) {
      w.line(done(false, "install failed"));
    }
  });
}

}  // namespace mossdeck::remote
