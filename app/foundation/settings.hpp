// The settings file and the process-wide settings derived from it.
//
// One in-memory copy of console_config.json (the settings object) lives here, guarded by
// one mutex. Readers take a snapshot (`runtime()`, `get()`); every change goes through a
// setter or `update()`, which changes a copy of the object and writes the whole file
// atomically (temp file created 0600 in the same folder, then rename) under the same
// mutex, so two writers never interleave and the file always holds a complete object.
// Only a written copy becomes the settings: a change that could not be saved is refused
// with the reason, never kept in memory to vanish at the next start.
//
// A settings file that cannot be read or parsed is never overwritten: it is moved aside
// under a `.broken-<time>` name and the settings start from the defaults, with a warning.
#pragma once

#include "foundation/json.hpp"

#include "foundation/paths.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace mossdeck {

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
  std::set<std::string> hidden_sessions;
  std::set<std::string> chat_session_ids;
};

//! Texts about settings that could not be kept; `{file}`, `{reason}` and `{aside}` are
//! filled in.
inline constexpr const char* MSG_SETTINGS_NOT_SAVED =
    "Settings not saved: {file} could not be written ({reason}). Nothing was changed.";
inline constexpr const char* MSG_SETTINGS_SET_ASIDE =
    "The settings file {file} could not be read ({reason}). It was kept as {aside}, and Mossdeck started "
    "with default settings.";
inline constexpr const char* MSG_SETTINGS_NOT_SET_ASIDE =
    "The settings file {file} could not be read ({reason}) and could not be moved aside ({aside}). It is "
    "left as it is, and no setting can be saved until it is repaired or removed.";
inline constexpr const char* MSG_PLAIN_PASSWORD_KEPT =
    "The access password in {file} is still stored as plain text: it could not be replaced by its hash "
    "({reason}).";
//! Why a settings file was not used.
inline constexpr const char* PROBLEM_NOT_JSON = "not valid JSON";
inline constexpr const char* PROBLEM_NOT_OBJECT = "not a JSON object";
//! A settings file set aside is named `console_config.json.broken-<YYYYMMDD-HHMMSS>`.
inline constexpr const char* BROKEN_SUFFIX = ".broken-";

//! What the settings file held when it was read.
struct ConfigFile {
  enum class State { missing, loaded, broken };
  State state = State::missing;
  Json cfg = Json::object();  //!< the object when loaded, else {}
  std::string problem;        //!< broken: why (a read error, or not a JSON object)
};

//! Read the settings file. Missing, or holding nothing but white space: the defaults.
//! A read error, text that is not JSON, or a value that is not an object: broken.
ConfigFile read_config(const fs::path& file);
//! The settings object in the file; {} for anything but a loaded object.
Json load_config(const fs::path& file);
//! Write a whole file atomically with the given mode; false on failure, and then `error`
//! (when given) holds the system's reason.
bool write_file_atomic(const fs::path& file, const std::string& content, unsigned mode = 0600,
                       std::string* error = nullptr);

//! The outcome of a change of the settings: what the change answers, or, when the settings
//! file could not be written, why; then nothing changed, in memory or on disk.
struct Saved {
  std::string error;  //!< empty when the change was written and took effect
  Json answer;        //!< what the change hands back
  bool ok() const { return error.empty(); }
};

class Settings {
 public:
  //! Load the settings file and derive the process-wide settings from it.
  //! A broken settings file is moved aside first (see `warning()`).
  Settings(const Paths& paths, const Environment& env);

  //! What went wrong with the settings file at start, for the person who reads it; "" when
  //! nothing did.
  const std::string& warning() const { return warning_; }

  //! A copy of the derived settings.
  Runtime runtime() const;
  //! A copy of one settings key (null when missing).
  Json get(const std::string& key) const;
  //! A copy of the whole settings object.
  Json snapshot() const;
  //! Change a copy of the settings object under the lock and save it; the copy becomes the
  //! settings only once written. `fn` returns what to hand back.
  Saved update(const std::function<Json(Json& cfg)>& fn);

  // Setters: change the variable and the key together, then save; each answer is `Saved`.
  Saved set_workdir(const fs::path& path);
  Saved set_permmode(const std::string& mode);
  Saved set_default_model(const std::string& model);
  Saved set_default_effort(const std::string& effort);
  Saved set_timeout(const Json& value);
  Saved set_concurrency(const Json& value);
  Saved set_selfdev(bool on);
  Saved set_pet(bool on);
  Saved set_account_confirmed();
  //! Store `lang` when it is one of the codes; otherwise the answer is
  //! {"ok": false, "error": "bad lang"} and nothing is written.
  Saved set_language(const std::string& lang);
  //! Replace the model list (families, argument map) and re-derive the defaults.
  Saved set_models_cache(const Json& cache);
  //! Add session ids to the hidden list (kept sorted); the answer is how many were new.
  //! Empty ids are dropped, and nothing is written when no id is new.
  Saved hide_sessions(const std::vector<std::string>& ids);
  //! Remove session ids from the hidden list (the rest stays sorted); the answer is how many
  //! were hidden. Nothing is written when none of them was.
  Saved unhide_sessions(const std::vector<std::string>& ids);
  //! Record a session id that the chat created, in chat_sessions.json.
  void mark_chat_session(const std::string& sid);

  //! Called after the working folder changed (the lock hooks are installed there).
  void on_workdir_changed(std::function<void(const fs::path&)> hook);

  const Paths& paths() const { return paths_; }

 private:
  void derive_locked();
  //! Write `next` to the settings file; false with the reason for the person who reads it.
  bool save_locked(const Json& next, std::string& error) const;
  //! Save `next` and only then make it the settings object.
  Saved commit_locked(Json next, Json answer);
  //! Move a broken settings file aside, or, when that fails, refuse every later write.
  void set_aside_locked(const std::string& problem);

  const Paths& paths_;
  fs::path env_fallback_workdir_;
  mutable std::mutex mu_;
  Json cfg_;
  Runtime rt_;
  std::string warning_;        //!< fixed once constructed
  std::string refuse_writes_;  //!< not empty: the file on disk must not be replaced, and why
  std::function<void(const fs::path&)> workdir_hook_;
};

}  // namespace mossdeck
