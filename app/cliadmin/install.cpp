/*
 * Downloads the install script, runs it in a shell and turns its output into a stream of log, tick
 * and done objects. Each write to the page also tells whether the page is still there. Once the
 * installer runs, a lost page hands the child and its script to a background thread, so the
 * install can finish. Success is judged by finding the CLI afterwards.
 */
#include "cliadmin/install.hpp"

#include "foundation/cli.hpp"
#include "foundation/platform.hpp"
#include "foundation/process.hpp"
#include "foundation/text.hpp"
#include "http/client.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace mossdeck::cliadmin {

namespace {

constexpr double DOWNLOAD_TIMEOUT = 120;
constexpr std::size_t SCRIPT_MAX = 8 * 1024 * 1024;

using Steady = std::chrono::steady_clock;

Json log_line(const std::string& line) { return Json{{"type", "log"}, {"line", line}}; }
Json done(bool ok) { return Json{{"type", "done"}, {"ok", ok}}; }
Json failed(const std::string& error) { return Json{{"type", "done"}, {"ok", false}, {"error", error}}; }

//! A private folder holding the downloaded script, removed with it.
struct ScriptFile {
  std::string dir, path;
  // The file goes first, since rmdir removes only an empty folder. An empty name means that step
  // was not reached.
  ~ScriptFile() {
    if (!path.empty()) ::unlink(path.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
  bool write(const std::string& body, std::string& error) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/mossdeck-install-XXXXXX";
    // mkdtemp fills in the X characters in place and creates the folder for this user only.
    if (!::mkdtemp(tmpl.data())) {
      error = "cannot make a folder for the install script";
      return false;
    }
    dir = tmpl;
    path = dir + "/install.sh";
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << body;
    // Closing before the check flushes the buffer, so a full disk shows up as an error here.
    f.close();
    if (!f) {
      error = "cannot write the install script";
      return false;
    }
    return true;
  }
};

std::string shell() { return which("bash", "/bin:/usr/bin").empty() ? "/bin/sh" : "bash"; }

//! Read what a child still writes after the page left, so it never blocks on a full pipe,
//! and reap it.
void drain_in_background(std::shared_ptr<ChildProcess> proc, std::shared_ptr<ScriptFile> script) {
  // The thread owns copies of both pointers: the script must stay on disk while the shell may
  // still read it.
  std::thread([proc, script] {
    std::string sink;
    while (proc->read_output(1.0, sink) != ChildProcess::Read::end) {
      sink.clear();
      // Something the installer started can hold the pipe open after it exited, and then the end
      // would not come.
      if (proc->exited()) break;
    }
    proc->wait();
  }).detach();
}

}  // namespace

// Takes a whole line, so a character split between two reads is joined before the UTF-8 repair.
std::string install_log_text(std::string_view line) {
  std::string t = text::rtrim(text::valid_utf8(line));
  return text::head(t, INSTALL_LINE_MAX);
}

// Failures go out as a `done` line with `error`, exceptions included. A page that leaves before
// the download just ends the call.
void run_install(const InstallJob& job, http::NdjsonWriter& w) {
  try {
    if (!w.line(log_line(MSG_INSTALL_DOWNLOADING))) return;
    http::OutRequest rq;
    rq.url = job.script_url;
    rq.timeout = DOWNLOAD_TIMEOUT;
    rq.max_body = SCRIPT_MAX;
    http::OutResult got = http::send(rq);
    if (!got.done) {
      w.line(failed("download failed: " + got.error));
      return;
    }
    if (!got.ok()) {
      w.line(failed("download failed: HTTP " + std::to_string(got.status)));
      return;
    }
    if (got.body.empty()) {
      w.line(failed("download failed: empty script"));
      return;
    }
    auto script = std::make_shared<ScriptFile>();
    std::string error;
    if (!script->write(got.body, error)) {
      w.line(failed(error));
      return;
    }
    SpawnOptions o;
    o.argv = {shell(), script->path};
    o.env_set = {{"PATH", job.cli->path_value()}};
    o.merge_stderr = true;
    auto proc = job.cli->platform().start(o, error);
    if (!proc) {
      w.line(failed(error));
      return;
    }
    std::string pending, chunk;
    auto quiet_since = Steady::now();
    const auto tick = std::chrono::duration<double>(job.tick);
    while (true) {
      // Waits only for the rest of the interval: with a tick of 8 and 3 seconds of silence, at
      // most 5 more.
      double left = std::chrono::duration<double>(tick - (Steady::now() - quiet_since)).count();
      chunk.clear();
      auto r = proc->read_output(left > 0 ? left : 0, chunk);
      if (r == ChildProcess::Read::end) break;
      if (r == ChildProcess::Read::idle) {
        if (Steady::now() - quiet_since < tick) continue;
        // The pipe can outlive the installer, so after a full silent interval its exit ends the
        // loop too.
        if (proc->exited()) break;
        if (!w.line(Json{{"type", "tick"}})) return drain_in_background(proc, script);
        quiet_since = Steady::now();
        continue;
      }
      quiet_since = Steady::now();
      pending += chunk;
      std::size_t nl;
      // Every whole line of this read goes out now, none held back for the next wait.
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string t = install_log_text(std::string_view(pending).substr(0, nl));
        // The text was copied out above; erasing makes the view into `pending` invalid.
        pending.erase(0, nl + 1);
        if (!t.empty() && !w.line(log_line(t))) return drain_in_background(proc, script);
      }
    }
    // A last line without a line end is still in `pending`.
    if (std::string t = install_log_text(pending); !t.empty() && !w.line(log_line(t)))
      return drain_in_background(proc, script);
    proc->wait();
    // The exit code is not used: `ok` tells whether the CLI can be found now.
    bool ok = job.rediscover ? job.rediscover() : false;
    w.line(done(ok));
  } catch (const std::exception& e) {
    w.line(failed(e.what()));
  } catch (...) {
    w.line(failed("install failed"));
  }
}

}  // namespace mossdeck::cliadmin
