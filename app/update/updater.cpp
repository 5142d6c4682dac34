/*
 * Checks for a newer release on one background thread and runs a requested installation or manual
 * download on another. A check stores its result in `info_`; a request copies it, and launch()
 * gives that copy to the worker, so a later check cannot change a transfer under way. The worker
 * reports through `state_`, which progress() reads under the same mutex. A download lands in the
 * data directory and must match its digest before it is unpacked or offered to the user. The
 * destructor wakes the sleeping threads through `stop_cv_` and joins them.
 */
#include "update/updater.hpp"

#include "foundation/filemode.hpp"
#include "foundation/platform.hpp"
#include "foundation/relaunch.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "http/client.hpp"
#include "update/archive.hpp"
#include "update/document.hpp"
#include "update/swap.hpp"
#include "update/texts.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace mossdeck::update {

namespace {

constexpr const char* USER_AGENT_PREFIX = "Mossdeck/";
//! The archive's name in the data directory: "update_" + version + this.
constexpr const char* ARCHIVE_SUFFIX = ".tar.gz";
//! Progress marks of the installation and of the manual download.
constexpr int INSTALL_SCALE = 95, INSTALL_CAP = 94, VERIFY_MARK = 95, INSTALL_MARK = 97, DONE_MARK = 100;
// Each cap is one below its scale, so a complete download never shows the mark of the step that
// follows.
constexpr int MANUAL_SCALE = 100, MANUAL_CAP = 99;
//! The largest release we take.
constexpr std::size_t MAX_RELEASE = 1024ull * 1024 * 1024;

Json state_of(const char* status, int progress) { return Json{{"status", status}, {"progress", progress}}; }

//! The version as part of a file name: digits and dots only (it comes from outside).
std::string version_of(const Json& info) {
  std::string v = text::str(info, "latest");
  // "1.4.2" stays as it is, while "1.4/x" or an empty version gives "new"; no path separator can
  // reach the file name.
  return v.empty() || v.find_first_not_of("0123456789.") != std::string::npos ? "new" : v;
}

}  // namespace

int download_progress(std::uint64_t got, std::uint64_t total, int scale, int cap) {
  // A total of 0 stands for an unknown length and would otherwise divide by zero.
  if (total == 0) return 0;
  // Multiplied before dividing, to keep the fraction: 50 of 200 at scale 95 is 4750 / 200 = 23. A
  // complete download gives 95, held to the cap 94.
  return static_cast<int>(std::min<std::uint64_t>(got * static_cast<std::uint64_t>(scale) / total, cap));
}

UpdaterConfig UpdaterConfig::from(const Environment& env, const Paths& paths) {
  UpdaterConfig c;
  // An empty setting keeps the default address. Trailing slashes are cut next because VERSION_PATH
  // begins with one.
  if (!env.update_url.empty()) c.base_url = env.update_url;
  while (!c.base_url.empty() && c.base_url.back() == '/') c.base_url.pop_back();
  c.data_dir = paths.data_dir;
  c.notes_file = paths.static_dir / NOTES_FILE;
  c.downloads = paths.home / "Downloads";
  c.prefix = installed_prefix(env.program, env.packaged, env.install_dir);
  return c;
}

Updater::Updater(UpdaterConfig cfg, Settings& settings, Clock& clock, Platform& platform, Relaunch& relaunch)
    : cfg_(std::move(cfg)), settings_(settings), clock_(clock), platform_(platform), relaunch_(relaunch),
      state_(state_of("idle", 0)) {}

Updater::~Updater() {
  {
    // The flag changes under the waiters' mutex; otherwise the notification could fall between a
    // waiter's test and its sleep and be lost.
    std::lock_guard<std::mutex> g(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // Both threads use the members and must end before these are destroyed. Stopping cuts short the
  // checker's sleep and the restart delay; a request or download under way is waited for.
  if (checker_.joinable()) checker_.join();
  std::lock_guard<std::mutex> g(worker_mu_);
  if (worker_.joinable()) worker_.join();
}

// ---- the check

bool Updater::check() {
  // Held over the whole request, whereas `mu_` is taken only to store the result, so info() and
  // progress() do not wait for the network.
  std::lock_guard<std::mutex> one(check_mu_);
  http::OutRequest rq;
  rq.url = cfg_.base_url + VERSION_PATH;
  rq.headers = {{"User-Agent", std::string(USER_AGENT_PREFIX) + APP_VERSION}};
  rq.timeout = cfg_.check_timeout;
  http::OutResult res = http::send(rq);
  if (!res.ok()) return false;
  std::optional<Json> doc = text::parse(res.body);
  if (!doc || !doc->is_object()) return false;
  {
    std::lock_guard<std::mutex> g(mu_);
    info_ = apply_document(*doc, info_, APP_VERSION);
  }
  char now[32];
  // Reached only after a success: a due check that failed leaves the old time and is still due at
  // the next wake.
  std::snprintf(now, sizeof now, "%.0f", std::floor(clock_.now()));
  write_file_atomic(cfg_.data_dir / LAST_CHECK_FILE, now);
  return true;
}

std::optional<double> Updater::last_check() const {
  auto raw = read_whole_file(cfg_.data_dir / LAST_CHECK_FILE);
  if (!raw) return std::nullopt;
  try {
    std::size_t used = 0;
    std::string t = text::trim(*raw);
    double v = std::stod(t, &used);
    // The whole text must be the number: "170x" stops after 3 of 4 characters and is refused.
    // Empty or out-of-range text makes stod throw and ends the same way.
    if (used != t.size()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Updater::start_checker() {
  if (checker_.joinable()) return;
  checker_ = std::thread([this] { checker_loop(); });
}

void Updater::checker_loop() {
  auto sleep_for = [this](double seconds) {
    std::unique_lock<std::mutex> g(stop_mu_);
    // True when the time ran out, false once stopping is set. With the flag as predicate, a
    // spurious wake-up does not end the sleep.
    return !stop_cv_.wait_for(g, std::chrono::duration<double>(seconds), [this] { return stopping_; });
  };
  // An exception leaving a thread's function would terminate the process.
  try {
    if (!sleep_for(cfg_.first_check)) return;
    check();
    while (sleep_for(cfg_.wake)) {
      auto last = last_check();
      // With the default values, a success 82800 s ago is too recent; at the wake an hour later
      // 86400 s have passed and the check runs.
      if (!last || clock_.now() - *last >= cfg_.interval) check();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "update checker stopped: %s\n", e.what());
  }
}

Json Updater::info() const {
  std::lock_guard<std::mutex> g(mu_);
  return info_.is_object() ? info_ : Json{{"available", false}};
}

Json Updater::release_notes(const std::string& lang) const {
  std::string l = lang;
  if (l.empty()) l = text::str(settings_.snapshot(), "language");
  if (l.empty()) l = "en";
  Json file;
  if (auto raw = read_whole_file(cfg_.notes_file))
    if (auto parsed = text::parse(*raw)) file = std::move(*parsed);
  // Qualified because the member function hides the free one of the same name. A `file` that is
  // still null gives an empty version list.
  return update::release_notes(file, l, APP_VERSION, info());
}

// ---- the transfer state

Json Updater::progress() const {
  std::lock_guard<std::mutex> g(mu_);
  return state_;
}

void Updater::set_state(Json state) {
  std::lock_guard<std::mutex> g(mu_);
  state_ = std::move(state);
}

void Updater::set_error(const std::string& error) {
  Json s = state_of("error", 0);
  s["error"] = error;
  set_state(std::move(s));
}

void Updater::set_progress(int progress) {
  std::lock_guard<std::mutex> g(mu_);
  // Changes the figure alone, so the status set by launch() stays during the download.
  state_["progress"] = progress;
}

Updater::Start Updater::install() {
  Json info = this->info();
  if (!info.value("available", false)) return Start::no_update;
  const std::string status = text::str(progress(), "status");
  // The flag covers a running worker; the status also covers a "restarting" left behind after the
  // worker has returned.
  if (transferring_ || status == "downloading" || status == "verifying" || status == "installing" ||
      status == "restarting")
    return Start::busy;
  return launch([this, info] { run_install(info); }) ? Start::started : Start::busy;
}

Updater::Start Updater::download() {
  Json info = this->info();
  if (!info.value("available", false)) return Start::no_update;
  if (transferring_ || text::str(progress(), "status") == "downloading") return Start::busy;
  return launch([this, info] { run_download(info); }) ? Start::started : Start::busy;
}

bool Updater::launch(std::function<void()> job) {
  std::lock_guard<std::mutex> g(worker_mu_);
  // Two requests at once: the second finds the first one's transfer running.
  if (transferring_) return false;
  // Assigning to `worker_` while it is still joinable would terminate the process.
  if (worker_.joinable()) worker_.join();  // it has ended
  transferring_ = true;
  // The first state is set here, so that a second request right after this one is busy.
  set_state(state_of("downloading", 0));
  try {
    worker_ = std::thread([this, job = std::move(job)] {
      try {
        job();
      } catch (const std::exception& e) {
        set_error(e.what());
      } catch (...) {
        set_error("update failed");
      }
      // Cleared last, after the final state is set: from here on a new request may join this
      // thread and replace that state.
      transferring_ = false;
    });
  } catch (const std::exception& e) {
    // No thread for it: the request is answered, the transfer has failed.
    set_error(e.what());
    transferring_ = false;
  }
  // True even when the thread could not start; the caller then learns of the failure from the
  // error state.
  return true;
}

void Updater::wait_transfer() {
  // Keeps the mutex while waiting, so a new request blocks in launch() until the transfer has
  // ended.
  std::lock_guard<std::mutex> g(worker_mu_);
  if (worker_.joinable()) worker_.join();
}

std::string Updater::fetch(const std::string& url, const fs::path& file, int scale, int cap) {
  http::OutRequest rq;
  rq.url = url;
  rq.headers = {{"User-Agent", std::string(USER_AGENT_PREFIX) + APP_VERSION}};
  rq.timeout = cfg_.download_timeout;
  rq.max_body = MAX_RELEASE;
  http::OutResult res = http::download(rq, file, [this, scale, cap](std::uint64_t got, std::uint64_t total) {
    // Without a known total the figure stays where it was.
    if (total > 0) set_progress(download_progress(got, total, scale, cap));
  });
  if (res.ok()) return "";
  if (!res.error.empty()) return res.error;
  return "HTTP " + std::to_string(res.status);
}

std::string Updater::verify(const fs::path& file, const std::string& sha256) {
  set_state(state_of("verifying", VERIFY_MARK));
  // `sha256` must not be empty: file_sha256 gives "" for an unreadable file, and the two would
  // match. run_install refuses an empty digest beforehand.
  return file_sha256(file) == sha256 ? "" : MSG_VERIFY_FAILED;
}

void Updater::run_install(Json info) {
  const std::string url = text::str(info, "url");
  if (url.empty()) return set_error(MSG_NO_URL);
  const std::string sha256 = text::str(info, "sha256");
  // Without a digest nothing could tell this file from another: refused before it is fetched.
  if (sha256.empty()) return set_error(MSG_VERIFY_FAILED);
  const fs::path archive = cfg_.data_dir / ("update_" + version_of(info) + ARCHIVE_SUFFIX);
  if (std::string err = fetch(url, archive, INSTALL_SCALE, INSTALL_CAP); !err.empty()) return set_error(err);
  if (std::string err = verify(archive, sha256); !err.empty()) return set_error(err);
  set_state(state_of("installing", INSTALL_MARK));
  // Decided only after the digest matched, so the path given to the user names a verified archive.
  if (!cfg_.prefix) {
    Json s = state_of("fallback", DONE_MARK);
    s["path"] = archive.string();
    s["message"] = MSG_BUILD_TREE;
    return set_state(std::move(s));
  }
  const fs::path staging = cfg_.data_dir / STAGING_DIR;
  if (std::string err = unpack_release(archive, staging); !err.empty()) return set_error(err);
  std::string err = swap_install(staging, *cfg_.prefix);
  std::error_code ec;
  // swap_install copies out of the staging folder, so it can go whatever the outcome; `err` is
  // looked at after this cleanup.
  fs::remove_all(staging, ec);
  if (!err.empty()) return set_error(err);
  set_state(state_of("restarting", DONE_MARK));
  {
    std::unique_lock<std::mutex> g(stop_mu_);
    // A stop during the delay leaves the new copy installed and skips the restart.
    if (stop_cv_.wait_for(g, std::chrono::duration<double>(cfg_.restart_delay), [this] { return stopping_; })) return;
  }
  // The new program by its path: /proc/self/exe is the old, replaced file.
  if (!relaunch_.request(*cfg_.prefix / TREE_PROGRAM, err)) set_error(fill(MSG_RESTART_REFUSED, err));
}

void Updater::run_download(Json info) {
  const std::string url = text::str(info, "url");
  if (url.empty()) return set_error(MSG_NO_DOWNLOAD_URL);
  const std::string sha256 = text::str(info, "sha256");
  if (sha256.empty()) return set_error(MSG_VERIFY_FAILED);
  // Fetched and checked in the data directory; only a file that matches reaches the user.
  const fs::path archive = cfg_.data_dir / ("update_" + version_of(info) + ARCHIVE_SUFFIX);
  if (std::string err = fetch(url, archive, MANUAL_SCALE, MANUAL_CAP); !err.empty()) return set_error(err);
  if (file_sha256(archive) != sha256) return set_error(MSG_VERIFY_FAILED);
  std::error_code ec;
  if (!create_user_dirs(cfg_.downloads, ec)) return set_error("cannot create " + cfg_.downloads.string() + ": " + ec.message());
  const fs::path dest = cfg_.downloads / MANUAL_NAME;
  const fs::path part = dest.string() + ".part";
  // Copied rather than moved, since the two folders may lie on different file systems. The rename
  // inside the downloads folder then shows `dest` only once it is complete.
  fs::copy_file(archive, part, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(part, dest, ec);
  if (ec) {
    fs::remove(part, ec);
    return set_error("cannot save " + dest.string() + ": " + ec.message());
  }
  Json s = state_of("done", DONE_MARK);
  s["path"] = dest.string();
  set_state(std::move(s));
  std::string err;
  // The file is already saved here; a failed opening replaces "done" with the error but leaves the
  // file in place.
  if (!platform_.open_path(dest.string(), err)) set_error(err);
}

}  // namespace mossdeck::update
