// The settings file and the process-wide settings derived from it.
//
// One in-memory copy of console_config.json (the settings object) lives here, guarded by
// one mutex. Readers take a snapshot (`runtime()`, `get()`); every change goes through a
// setter or `update()`, which changes the object and writes the whole file atomically
// (temp file created 0600 in the same folder, then rename) under the same mutex, so two
// writers never interleave and the file always holds a complete object.
#pragma once

#include "foundation/paths.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace mossdeck {

using Json = nlohmann::ordered_json;

//! Fixed values of the product.
inline constexpr const char* APP_VERSION = "2.11.0";
inline constexpr int DEFAULT_PORT = 8787;
inline constexpr int MIN_PW_LEN = 10;
inline constexpr std::size_t RECENT_WORKDIRS_MAX = 5;
inline constexpr const char* PERM_ALLOWED_STD =
    "WebSearch,WebFetch,Read,Grep,Glob,Write,Edit,MultiEdit,NotebookEdit,Task,Agent,TodoWrite";

//! The effort levels, in order.
const std::vector<std::string>& efforts();
//! The base model families offered when no model list was fetched.
const std::vector<std::string>& base_models();
//! The language codes the settings accept.
const std::vector<std::string>& language_codes();

//! The process-wide settings as one consistent snapshot.
struct Runtime {
  fs::path workdir;
  fs::path agents_dir;
  bool selfdev = false;
  std::string permmode = "std";
  std::vector<std::string> models;
  std::map<std::string, std::string> model_args;  //!< family → value for --model
  std::string default_model = "sonnet";
  std::string default_effort = "high";
  long long timeout = 0;
  long long concurrency = 0;
  bool pet_enabled = false;
  bool pet_focus = false;
  bool pet_dismissed = false;
  std::set<std::string> hidden_sessions;
  std::set<std::string> chat_session_ids;
};

//! Read the settings file: any failure, non-JSON, or a non-object gives {}.
Json load_config(const fs::path& file);
//! Write a whole file atomically with the given mode; false on failure.
bool write_file_atomic(const fs::path& file, const std::string& content, unsigned mode = 0600);

class Settings {
 public:
  //! Load the settings file and derive the process-wide settings (load-time steps 9–15).
  Settings(const Paths& paths, const Environment& env);

  //! A copy of the derived settings.
  Runtime runtime() const;
  //! A copy of one settings key (null when missing).
  Json get(const std::string& key) const;
  //! A copy of the whole settings object.
  Json snapshot() const;
  //! Change the settings object under the lock and save it; `fn` returns what to hand back.
  Json update(const std::function<Json(Json& cfg)>& fn);

  // Setters: change the variable and the key together, then save.
  void set_workdir(const fs::path& path);
  Json set_permmode(const std::string& mode);
  Json set_default_model(const std::string& model);
  Json set_default_effort(const std::string& effort);
  Json set_timeout(const Json& value);
  Json set_concurrency(const Json& value);
  Json set_selfdev(bool on);
  Json set_pet(bool on);
  Json set_account_confirmed();
  //! Store `lang` when it is one of the codes; false otherwise.
  bool set_language(const std::string& lang);
  //! Replace the model list (families, argument map) and re-derive the defaults.
  void set_models_cache(const Json& cache);
  //! Add session ids to the hidden list (kept sorted); returns how many were new. Empty
  //! ids are dropped, and nothing is written when no id is new.
  std::size_t hide_sessions(const std::vector<std::string>& ids);
  //! Record a session id that the chat created, in chat_sessions.json.
  void mark_chat_session(const std::string& sid);
  //! One-shot pet flags read by the desktop shells.
  void set_pet_focus(bool v);
  void set_pet_dismissed(bool v);

  //! Called after the working folder changed (the lock hooks are installed there).
  void on_workdir_changed(std::function<void(const fs::path&)> hook);

  const Paths& paths() const { return paths_; }

 private:
  void derive_locked();
  void save_locked();

  const Paths& paths_;
  fs::path env_fallback_workdir_;
  mutable std::mutex mu_;
  Json cfg_;
  Runtime rt_;
  std::function<void(const fs::path&)> workdir_hook_;
};

}  // namespace mossdeck
