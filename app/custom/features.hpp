// Custom feature modules: the folders of the custom features folder, their descriptors,
// the page-script bundle, linking of chat sessions, and the plug-ins behind /api/x/.
//
// A feature is a sub-folder of the custom features folder, named by its id, holding
// `meta.json` (its descriptor), `feature.js` (a page script) and `backend.py` (a plug-in),
// each optional. Every id that comes from outside must be one path component (no
// separator, no `..`, no NUL) and name a folder whose real path lies inside the folder's
// real path; any other id is "not found", and nothing outside the folder is ever read,
// written, loaded or removed. The same holds for the files of a feature: a link that
// leads out of the folder counts as no file.
//
// A disabled feature (`enabled` false in its descriptor) is left out of the bundle, and
// its plug-in is never loaded and never called: every call looks at the descriptor first.
//
// Plug-ins are cached per feature id under one lock, which is held only to look up, to
// insert or to drop an entry and while linking writes descriptors, never during a load
// or a call. A first call loads the plug-in outside the lock; calls for the same feature
// that come meanwhile wait for that load and share its outcome, so concurrent first calls
// load it exactly once. A failed load is not kept: the next call tries again. A toggle or
// delete drops the entry; a load that was still running then is used by its own call but
// not kept.
#pragma once

#include "custom/python_host.hpp"
#include "foundation/json.hpp"
#include "foundation/paths.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mossdeck::custom {

//! Most linked sessions a descriptor keeps.
inline constexpr std::size_t MAX_LINKED_SESSIONS = 50;
//! Characters of a linked session's preview.
inline constexpr std::size_t PREVIEW_CHARS = 80;

//! What linking needs from the session index.
struct LinkHooks {
  //! The transcript of a session (the first of the lookup's matches), or nothing.
  std::function<std::optional<fs::path>(const std::string& session_id)> find_transcript;
  //! The session's first user text as the session list shows it ("" when it has none).
  std::function<std::string(const fs::path& transcript)> first_user_text;
};

//! An operation's answer: its object, and the HTTP status it goes with.
struct Answer {
  Json body;
  int status = 200;
};

class Features {
 public:
  //! Over `paths.custom`, created by the start-up before this is built.
  explicit Features(const Paths& paths, LinkHooks hooks = {});
  ~Features();
  Features(const Features&) = delete;
  Features& operator=(const Features&) = delete;

  //! Called after "multiaccount" was switched on (the account profiles pin the main
  //! account); its failures are its own.
  void set_multiaccount_hook(std::function<void()> on) { multiaccount_on_ = std::move(on); }

  //! The descriptor of a feature: nothing when the id is not a feature's, or the file is
  //! missing, unreadable or not a JSON object.
  std::optional<Json> meta(const std::string& id) const;
  //! One object per feature folder, ascending id: id, name, desc, enabled, frontend,
  //! backend, sessions.
  Json list() const;
  //! Records the session on every feature its transcript names; `linked` lists them.
  Json link_session(const std::string& session_id);
  //! Switches a feature on or off: {ok, id, enabled}, {"error": "not found"}, or status
  //! 500 with the reason when the descriptor could not be written.
  Answer toggle(const std::string& id);
  //! Removes a feature's folder: {ok, id} or {"error": "not found"}.
  Json remove(const std::string& id);
  //! The page-script bundle.
  std::string bundle_js() const;
  //! Calls the feature's plug-in. Nothing when it has no reachable plug-in (not a
  //! feature, disabled, no backend.py, a failed load, no `handle`).
  std::optional<CallResult> dispatch(const std::string& id, const std::string& method, const std::string& subpath,
                                     const std::string& payload, const std::string& query);
  //! The account profiles' switch: multiaccount's descriptor exists and says enabled.
  bool multiaccount_on() const;
  //! Whether a plug-in is loaded for the feature now (for tests).
  bool loaded(const std::string& id) const;

 private:
  struct Attempt;
  struct Slot {
    std::shared_ptr<Plugin> plugin;    //!< loaded
    std::shared_ptr<Attempt> loading;  //!< a load in progress
  };
  //! The feature's folder, resolved, when `id` names one inside the features folder.
  std::optional<fs::path> feature_dir(const std::string& id) const;
  //! The plug-in of a feature, loaded once (see above); null when it cannot be loaded.
  std::shared_ptr<Plugin> plugin(const std::string& id, const fs::path& dir);
  void drop(const std::string& id);

  fs::path folder_;
  LinkHooks hooks_;
  std::function<void()> multiaccount_on_;
  mutable std::mutex mu_;  //!< the plug-in cache, and descriptor writes of linking
  std::condition_variable loaded_cv_;
  std::map<std::string, Slot> slots_;
};

//! Whether a descriptor says enabled: absent counts as on.
bool enabled(const Json& meta);

}  // namespace mossdeck::custom
