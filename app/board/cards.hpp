// The user's operations on cards: create, list, and everything done to a card afterwards.
//
// Each operation changes the card store under the database lock and leaves the work to
// the dispatcher: an operation that continues a card (answer, retry, continue, compact)
// puts it back to `todo` with `resume_sid` and `resume_input`, and the next tick runs it
// as a resume of the card's own CLI session. Every operation sees only cards of the
// current working folder; a card of another folder is treated like a missing one.
//
// Process kills (stop, force-done, and purge or remove of a card whose CLI still runs)
// happen after the database lock is released, and always after the status change, so a
// run that is ending finds its card no longer `running` and records nothing over it.
//
// Every status change is an arrow of card_states.hpp:
//
//   answer    review | error | done ──▶ todo   resume_session, or retry_fresh without a session
//   compact   review | error | done ──▶ todo   queue_compact
//   stop      running ──▶ review               stop           (chat: queue_message)
//   done      any but done ──▶ done            force_done
//   move      todo ◀──▶ backlog                park, unpark
//   approve   review | error | done ──▶ todo   resume_session, after the approved work (approvals.hpp)
#pragma once

#include "foundation/json.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/clock.hpp"

namespace mossdeck {
class Settings;
class Store;
}  // namespace mossdeck

namespace mossdeck::board {

//! Account profiles as the review loop needs them. While profiles are off (the default
//! here) `enabled` answers false and nothing else is called.
struct AccountSeam {
  std::function<bool()> enabled = [] { return false; };
  //! True for "main" or an existing profile id.
  std::function<bool(const std::string&)> exists;
  //! The account whose session folder holds the transcript ("main", a profile id or "").
  std::function<std::string(const std::string&)> owner_of_session;
  //! Copy the session's transcript to the account; false when the copy failed.
  std::function<bool(const std::string& sid, const std::string& account)> migrate;
  //! The active account (setting `ma_active`, "main" when empty).
  std::function<std::string()> active;
};

//! What the card operations need from other subsystems, handed in by the route table.
struct CardHooks {
  //! Forced kill of the process group registered for the card; false when none is.
  std::function<bool(long long card_id)> kill_card;
  //! The card's conversation as messages with `role`, `text` and `name` (the snapshot
  //! reads them). Must take the database lock itself.
  std::function<Json(long long card_id)> conversation;
  //! Session ids the board's session list shows now, dismissed ones left out.
  std::function<std::vector<std::string>()> listed_sessions;
  AccountSeam accounts;
};

//! `answer_card`'s optional replacements; empty means "keep the card's own".
struct AnswerArgs {
  std::string text, model, perm, effort, account;
};

class Cards {
 public:
  Cards(Settings& settings, Store& store, const Clock& clock, CardHooks hooks);

  //! The board: every card of the current folder that is not archived, newest first.
  Json list() const;
  //! The same as JSON text. The board is asked for far more often than it changes, so
  //! the text is kept until the database or the working folder changes.
  std::shared_ptr<const std::string> list_text() const;
  //! The card of the current folder with that id, or {} when there is none.
  Json get(long long id) const;
  //! Create a card from the form. `{"id": n}`, or `{"error": …}` (nothing stored) when the
  //! prompt is empty, the task is not one of the current folder, or the dependency would
  //! close a cycle.
  Json create(const Json& form);

  //! The review loop: answer a question, retry a failure, continue a finished card.
  bool answer(long long id, const AnswerArgs& a);
  //! `{"ok": true}` or `{"ok": false, "reason": "not running"}`.
  Json stop(long long id);
  //! Queue a message for a running card: `{"ok": true}` or reason "empty" / "not running".
  Json chat(long long id, const std::string& text);
  //! Mark done whatever the status; false only for a card that does not exist.
  bool force_done(long long id);
  //! Only `todo` ↔ `backlog`.
  bool move(long long id, const std::string& status);
  //! `{"ok": true, "depends_on": n}`; `{"ok": false, "reason": …}` for an unknown card or a
  //! dependency that would close a cycle.
  Json set_depends(long long id, const Json& dep);
  //! Attach to a task of the current folder (0 detaches).
  Json set_task(long long id, const Json& task_id);
  //! `{"ok": <title not empty>, "title": …}`, or reason "not found".
  Json rename(long long id, const std::string& title);
  //! A `done` card leaves the board: archived when it has a schedule or task, else deleted.
  Json remove(long long id);
  //! Any card of the current folder is deleted; a running CLI is stopped first.
  Json purge(long long id);
  //! `{"ok": true, "deleted": n, "hidden": m}`.
  Json clear_done();
  //! Snapshot the conversation, then queue `/compact`.
  Json compact(long long id);
  //! Write 진행상황/카드<id>.md; its path relative to the working folder, or "".
  std::string save_progress_snapshot(long long id);

  //! Carry out the file operations of the card's apply blocks, then continue its session
  //! with what was done. `{"ok": <every operation succeeded>, "results": [message, …]}`;
  //! `ok` false with a single message for a card of another folder, a missing card, or one
  //! whose result holds no operation.
  Json apply_fs(long long id);
  //! After an approval was carried out: resume the card's own session with `answer_text`.
  //! True when queued; false, changing nothing, for a card without a session, of another
  //! folder, or not in review, error or done (running, or already continued).
  bool continue_after_approval(long long id, const std::string& answer_text);

 private:
  std::string folder() const;
  void kill(long long id) const;
  std::size_t hide(const std::vector<std::string>& sids) const;

  Settings& settings_;
  Store& store_;
  const Clock& clock_;
  CardHooks hooks_;

  //! The last board text, the folder and database stamp it was made from.
  struct ListCache {
    std::string folder;
    std::pair<long long, long long> stamp{-1, -1};
    std::shared_ptr<const std::string> text;
  };
  mutable std::mutex list_mu_;
  mutable ListCache list_cache_;
  //! Held for a whole file-operation approval.
  std::mutex apply_mu_;
};

//! The snapshot text for a title, card id and conversation messages.
std::string snapshot_text(const std::string& title, long long id, const Json& msgs);

}  // namespace mossdeck::board
