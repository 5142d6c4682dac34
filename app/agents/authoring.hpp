// Agent authoring: agents made and refined by the CLI, saved from the editor with a
// backup, deleted softly; and the background learning run.
//
// Creation and refinement each have a direct form (the caller's thread waits for the
// one-shot CLI call) and a card form: a card inserted as `running`, which the dispatcher
// never picks, finished from a worker thread only through the store's conditional finish,
// so a user's stop or removal that came first wins and the worker's answer is dropped (a
// creation stopped meanwhile leaves no agent file behind).
//
// Files: a slug is one safe file name (agent_text.hpp); refine, apply and save all work on
// the file the list shows, the last tier that holds the slug. Every write is atomic (a
// temporary file in the folder, then a rename); a new agent is linked into place, so it
// never replaces a file that appeared meanwhile. A save first writes the `.bak` copy of
// the old text and leaves the file alone when that fails. The model's answer never decides
// a file name, and `name` and `console_created` are always forced to ours.
//
// Workers: every worker thread and every CLI child of this service is tracked; `stop`
// (also run by the destructor) refuses new work, kills the children's groups and joins the
// threads, and waits for direct calls still running on request threads.
#pragma once

#include "foundation/json.hpp"
#include "foundation/settings.hpp"

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace mossdeck {
class ChildProcess;
class Cli;
class Store;
struct OneShotCall;
struct OneShotAnswer;
}  // namespace mossdeck

namespace mossdeck::agents {

//! Time limits of the CLI calls, seconds.
inline constexpr double CREATE_TIMEOUT = 110;
inline constexpr double CARD_TIMEOUT = 150;
inline constexpr double REFINE_TIMEOUT = 150;
inline constexpr double LEARN_TIMEOUT = 600;

//! The fields of the creation form.
struct CreateForm {
  std::string name, role, model, color, shape, scope;
};
//! The form from a request body (missing members are empty).
CreateForm create_form(const Json& body);

//! The file of `slug` as the list shows it: the last agent folder holding `<slug>.md`.
std::optional<fs::path> find_agent_file(const Settings& settings, const std::string& slug);

class Authoring {
 public:
  Authoring(Settings& settings, Store& store, const Cli& cli);
  ~Authoring();
  Authoring(const Authoring&) = delete;
  Authoring& operator=(const Authoring&) = delete;

  //! Direct creation: `{ok, file, label, scope}` or `{error}`. When the CLI gives no
  //! answer the role becomes the body.
  Json create_agent(const CreateForm& f);
  //! Card-form creation: `{ok, card_id}` at once, or `{error}` for a refused form.
  Json create_agent_card(const CreateForm& f);
  //! Direct refinement, a preview: `{ok, raw}` or `{error}`; nothing is written.
  Json refine_agent(const std::string& slug, const std::string& instruction, const std::string& model);
  //! Card-form refinement: `{ok, card_id}`, or `{error}`; the card ends in review with the
  //! proposed text as its result.
  Json refine_agent_card(const std::string& slug, const std::string& instruction, const std::string& model);
  //! Write the proposal of a refinement card: `{ok, file}` or `{error}`.
  Json apply_agent_refine(long long card_id);
  //! Save the editor's text (label, colour and shape patched in) after copying the old
  //! text to `.bak`. False, changing nothing, for a bad slug, a blank text, no file, or a
  //! failed backup or write.
  bool save_agent(const std::string& slug, const std::string& raw, const std::string& label,
                  const std::string& color, const std::string& shape);
  //! Rename the folder's own `<slug>.md` to `<slug>.md.deleted`. False for a bad slug, no
  //! such file in the folder tier, or a failed rename.
  bool delete_agent(const std::string& slug);
  //! Start the learning run in the background; nothing is reported.
  void learn(const std::string& prompt, const std::string& model);

  //! Refuse new work, end the CLI children, join the workers. Idempotent.
  void stop();
  //! Wait until every worker started so far has ended (without refusing new work).
  void drain();

  const Settings& settings() const { return settings_; }

 private:
  //! Counts a call that may start a CLI child, so `stop` waits for it.
  class Busy;
  //! Run `call` as a tracked child; no answer once stopping.
  OneShotAnswer run(OneShotCall call);
  //! Start a tracked worker thread; false once stopping.
  bool start_worker(std::function<void()> job);
  //! Insert an agent card as running; its id.
  long long insert_card(const std::string& title, const std::string& prompt, const std::string& model,
                        const std::string& workdir);
  //! Finish an agent card; false, changing nothing, when it is no longer running.
  bool finish_card(long long id, const std::string& status, const std::string& result,
                   const std::string& question = "");
  //! The card is still running (not stopped or removed by the user).
  bool still_running(long long id);
  //! Join the workers that have ended.
  void reap_locked();

  Settings& settings_;
  Store& store_;
  const Cli& cli_;

  struct Worker {
    std::thread thread;
    bool done = false;
  };
  std::mutex mu_;
  std::condition_variable idle_;
  bool stopping_ = false;
  int busy_ = 0;                                      //!< calls counted by Busy
  std::list<Worker> workers_;                         //!< guarded by mu_
  std::set<std::shared_ptr<ChildProcess>> children_;  //!< guarded by mu_
};

}  // namespace mossdeck::agents
