// The application's own updates: the daily check of the version document, the release
// notes, and the two transfers (installation, manual download) with their state.
//
// Transfer state, replaced whole at each step (the download's progress hook alone
// updates `progress` in place):
//   idle → downloading → verifying → installing → restarting (the process is replaced)
//                                               → fallback (a build tree: the archive is
//                                                 left to the user)
//   idle → downloading → verifying → done (the manual download, saved and opened)
//   any step → error; a new request after an error, a fallback or done starts again.
// Nothing is installed without a digest that matches: a document without one is
// refused before any download, and nothing of the installed copy is touched before the
// digest matched and the archive unpacked safely (archive.hpp, swap.hpp).
#pragma once

#include "foundation/clock.hpp"
#include "foundation/json.hpp"
#include "foundation/paths.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace mossdeck {
class Platform;
class Relaunch;
class Settings;
}  // namespace mossdeck

namespace mossdeck::update {

//! Where the maker publishes `/version.json` when `MOSSDECK_UPDATE_URL` is not set.
inline constexpr const char* DEFAULT_UPDATE_URL = "https://updates.mossdeck.app";
inline constexpr const char* VERSION_PATH = "/version.json";
//! The time of the last successful check, in the data directory.
inline constexpr const char* LAST_CHECK_FILE = "frw_last_update_check";
//! The shipped release notes, in the static folder.
inline constexpr const char* NOTES_FILE = "release_notes.json";
//! The installation's staging folder, in the data directory.
inline constexpr const char* STAGING_DIR = "update_staged";
//! The manual download's name in ~/Downloads.
inline constexpr const char* MANUAL_NAME = "Mossdeck.tar.gz";

//! A download's progress at `got` of `total` bytes: the share × `scale`, rounded down, at
//! most `cap` (the steps after the download own the marks above it).
int download_progress(std::uint64_t got, std::uint64_t total, int scale, int cap);

//! What the updater needs from outside; the intervals are the product's, tests shorten them.
struct UpdaterConfig {
  std::string base_url = DEFAULT_UPDATE_URL;
  fs::path data_dir;
  fs::path notes_file;  //!< the release-notes file
  fs::path downloads;   //!< the user's downloads folder
  //! The installed copy that an installation replaces; nothing for a build tree.
  std::optional<fs::path> prefix;
  double first_check = 5;     //!< seconds after start
  double wake = 3600;         //!< the checker's sleep
  double interval = 86400;    //!< at least this between checks
  double check_timeout = 8;   //!< the version document's request
  double download_timeout = 30;  //!< connection and every read of a download
  double restart_delay = 1.0;    //!< "restarting" shows this long before the exec

  //! The product's configuration for this environment and these paths.
  static UpdaterConfig from(const Environment& env, const Paths& paths);
};

class Updater {
 public:
  Updater(UpdaterConfig cfg, Settings& settings, Clock& clock, Platform& platform, Relaunch& relaunch);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  //! Start the background checker: a check after `first_check`, then every `wake` one
  //! when `interval` has passed since the last success or its time cannot be read.
  void start_checker();
  //! One check of the version document. False (nothing changed, no time written) when it
  //! cannot be fetched, answers an HTTP error status or is no JSON object.
  bool check();
  //! The update information, or `available` false before any successful check.
  Json info() const;
  //! The transfer state.
  Json progress() const;
  //! The release-notes payload for `lang` ("" → the setting `language`, else "en").
  Json release_notes(const std::string& lang) const;

  //! How a transfer request was taken.
  enum class Start { started, no_update, busy };
  //! Start the installation in the background: `busy` while a transfer is downloading,
  //! verifying, installing or restarting.
  Start install();
  //! Start the manual download in the background: `busy` while any transfer runs.
  Start download();
  //! Wait for the background transfer to end (tests).
  void wait_transfer();

 private:
  void set_state(Json state);
  void set_error(const std::string& error);
  void set_progress(int progress);
  //! Download `url` into `file` with the progress scaled to `scale`, capped at `cap`; "" or why not.
  std::string fetch(const std::string& url, const fs::path& file, int scale, int cap);
  //! "" when `file`'s digest is `sha256`; the failure text otherwise (state at 95 first).
  std::string verify(const fs::path& file, const std::string& sha256);
  void run_install(Json info);
  void run_download(Json info);
  //! Start `job` on the worker thread; false when a transfer still runs there.
  bool launch(std::function<void()> job);
  void checker_loop();
  std::optional<double> last_check() const;

  UpdaterConfig cfg_;
  Settings& settings_;
  Clock& clock_;
  Platform& platform_;
  Relaunch& relaunch_;

  mutable std::mutex mu_;  //!< guards the information and the state
  Json info_;              //!< null until the first successful check
  Json state_;
  std::mutex check_mu_;    //!< one check at a time

  std::mutex worker_mu_;
  std::thread worker_;
  std::atomic<bool> transferring_{false};  //!< the worker runs a transfer
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread checker_;
};

}  // namespace mossdeck::update
