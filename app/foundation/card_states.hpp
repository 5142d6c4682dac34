// The states of a card and every change between them.
//
// A card's `status` changes only here (cards are created `todo` by the board, the
// schedules and session continuations). Each function below is one arrow of the picture:
// an UPDATE whose WHERE clause is the arrow's guard, so the test and the change are a
// single step and an arrow that no longer applies changes nothing. The functions run
// inside the caller's `Store::with` (the database lock is held), so an operation may read
// the card before or after its arrow in the same transaction; none of them starts a
// process or waits. The process kills of stop and force-done come after the transaction,
// in the caller: the status changed first, so the ending run records nothing over it.
//
//                       (created)
//                        │
//                        ▼
//    ┌────────────────▶ todo ─── park ───▶ backlog ── retire_backlog ──▶ archived
//    │                   │ ◀─── unpark ────┘          (at start, made a task)
//    │                   │ claim
//    │                   ▼
//    ├── bg_resume ◀── running ── finish_run ──────────▶ done | review | error
//    │                   ├── stop ────────────────▶ review
//    │                   └── repair_interrupted ──▶ error      (at start)
//    │
//    ├── resume_session ◀── review | error | done   (with a session)
//    ├── retry_fresh ◀───── error                   (without a session)
//    ├── queue_compact ◀─── review | error | done   (with a session)
//    └── requeue_message ◀─ any status but running  (with a queued message)
//
//    force_done:  any status but done ──▶ done
//
//   arrow               from → to                     guard (the WHERE clause)
//   claim               todo → running                of the folder, oldest first, within the
//                                                     free slots; a dependency on a card of
//                                                     the folder waits until it is done
//   finish_run          running → done|review|error   still running: a stop or force-done
//                                                     that came first wins
//   bg_resume           running → todo                still running, a session id, fewer
//                                                     automatic resumes than the cap
//   requeue_message     not running → todo            a queued message and a session id
//   repair_interrupted  running → error               every running card: no run survives
//                                                     a restart
//   retire_backlog      backlog → archived backlog    not archived yet
//   stop                running → review              of the folder, still running
//   force_done          not done → done               of the folder
//   park                todo → backlog                of the folder
//   unpark              backlog → todo                of the folder
//   resume_session      review|done → todo            of the folder, a session, an answer
//                       error → todo                  of the folder, a session
//   retry_fresh         error → todo                  of the folder, no session
//   queue_compact       review|error|done → todo      of the folder, still the same session
//
// Two writes keep the status but are guarded the same way: `note_session` (the CLI's
// session id onto a running card) and `queue_message` (a message for a running card).
#pragma once

#include "foundation/store.hpp"

#include <string>
#include <vector>

namespace mossdeck::card_states {

//! What a finished run records.
struct RunOutcome {
  std::string status;      //!< done, review or error
  std::string result;      //!< the run's final text, or the error or notice text
  double cost = 0;         //!< US dollars, added to the card's total
  std::string session_id;  //!< "" keeps the card's session id
  std::string question;    //!< what the card asks in review ("" clears an old one)
  long long run_seq = 0;   //!< the run this outcome is of (see `claim`); 0 for any run
};

//! Choices an answer may replace for the next run; an empty one keeps the card's own.
struct RunChoices {
  std::string model, permmode, effort;
};

//! How `force_done` went.
enum class ForceDone { missing, already_done, done };

// ---- the dispatcher and the runner

//! todo → running for the oldest cards of `folder` that are ready, at most `slots` of
//! them, `started_at` = now, `run_seq` raised by one. The run's number tells its writes
//! apart from those of a later run of the same card: a stopped run may still be ending
//! when the card, answered meanwhile, is claimed again. Returns their ids, oldest first; none when `slots` ≤ 0 or no
//! card is ready. A card is ready while its dependency is not a card of `folder` that is
//! not `done` (a dependency that is gone or of another folder does not block). Cards of
//! other folders and in any other status are never claimed.
std::vector<long long> claim(Db& db, const std::string& folder, long long slots, double now);

//! running → done | review | error: status, result, question as given; cost added;
//! session id replaced when given; resume fields emptied; `finished_at` = now. True when
//! recorded. False, changing nothing, when the card is no longer `running` (the user's
//! stop or force-done came first), does not exist, or `o.status` is not one of the three,
//! or when `o.run_seq` is given and a later run of the card has been claimed since.
bool finish_run(Db& db, long long id, const RunOutcome& o, double now);

//! running → todo as a resume of `session_id` with `prompt`, the run's `result` shown
//! meanwhile, the count of automatic resumes raised by one, `finished_at` = now, the cost
//! not added. True when queued. False, changing nothing, without a session id, when the
//! card is no longer `running`, or once it had `cap` automatic resumes.
bool bg_resume(Db& db, long long id, const std::string& session_id, const std::string& result,
               const std::string& prompt, long long cap, double now, long long run_seq = 0);

//! → todo as a resume of the card's own session with its queued message, which is then
//! emptied. True when queued. False, changing nothing, when there is no queued message,
//! no session id, or the card is `running` (the message waits for the run's end).
bool requeue_message(Db& db, long long id);

//! running → error at start, `finished_at` = now, the result kept or, when empty,
//! INTERRUPTED_TEXT. Returns the number of cards repaired (0 when none was running).
long long repair_interrupted(Db& db, double now);

//! Every unarchived backlog card becomes an active task (its title, or UNTITLED_TASK, and
//! its prompt; timestamps now; no category; the card's own folder) and is archived; its
//! status stays `backlog`. A card without a folder leaves the task's folder empty for the
//! start-up's folder pass. Returns the number of cards retired.
long long retire_backlog(Db& db, double now);

//! The card of that id is `running` now (in its run `run_seq`, when given).
bool is_running(Db& db, long long id, long long run_seq = 0);

//! The number of the card's latest claimed run; 0 for no such card or none claimed.
long long run_seq(Db& db, long long id);

//! Store the CLI's session id on a running card. False, changing nothing, when the card
//! is no longer `running` (or, with `run_seq` given, runs a later run).
bool note_session(Db& db, long long id, const std::string& session_id, long long run_seq = 0);

// ---- the user's operations (every one only on cards of `folder`)

//! running → review with `question`, `finished_at` = now. False, changing nothing, when
//! the card is not `running` or not of the folder.
bool stop(Db& db, long long id, const std::string& folder, const std::string& question, double now);

//! Replace the message queued for a running card. False, changing nothing, when the card
//! is not `running` or not of the folder.
bool queue_message(Db& db, long long id, const std::string& folder, const std::string& text);

//! Any status but done → done, `finished_at` = now, the result kept or, when empty,
//! `result_if_empty`. `done` when changed; `already_done`, changing nothing, for a done
//! card; `missing` for no card of the folder.
ForceDone force_done(Db& db, long long id, const std::string& folder, const std::string& result_if_empty,
                     double now);

//! todo → backlog. False, changing nothing, for any other status or folder.
bool park(Db& db, long long id, const std::string& folder);
//! backlog → todo. False, changing nothing, for any other status or folder.
bool unpark(Db& db, long long id, const std::string& folder);

//! review | done | error → todo, resuming the card's session: `resume_input` = `answer`,
//! or `continue_input` when the answer is empty; question, goal and queued message
//! emptied; `choices` applied. True when queued. False, changing nothing, when the card
//! has no session, is in another status or folder, or is not `error` and the answer is
//! empty.
bool resume_session(Db& db, long long id, const std::string& folder, const std::string& answer,
                    const std::string& continue_input, const RunChoices& choices);

//! error → todo without a session: the next run starts from the card's own prompt (and
//! goal, and queued message); question emptied; `choices` applied. True when queued.
//! False, changing nothing, when the card has a session, is not `error`, or not of the
//! folder.
bool retry_fresh(Db& db, long long id, const std::string& folder, const RunChoices& choices);

//! review | error | done → todo, resuming `session_id` with `input`; the question stays,
//! so the card returns to review with it. True when queued. False, changing nothing,
//! when the card is in another status or folder, or its session is no longer
//! `session_id` (answered or continued meanwhile).
bool queue_compact(Db& db, long long id, const std::string& folder, const std::string& session_id,
                   const std::string& input);

}  // namespace mossdeck::card_states
