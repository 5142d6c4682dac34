// Schedules: cards that come back by themselves, and the operations on them.
//
// A schedule lives in the table `schedules` of the card store and belongs to the working
// folder it was created in. It is in set-up (`ready` 0) until a run of it prints a final
// prompt (arming.hpp); its runs then carry the ready note and run with full permission.
//
//   state    its runs carry                          leaves it by
//   set-up   SCHED_SETUP_RULES + prompt, default     arming (a done run with a ready block)
//            permission mode
//   ready    SCHED_READY_NOTE + final prompt, full   "resetup"
//
// Independently, `enabled` switches firing on and off ("toggle").
//
// One pass of the scheduler (`pass`) turns every due schedule of every folder into a
// `todo` card. Each schedule of a pass is its own transaction (the card insert and the
// `next_run` update together), so one schedule that cannot be handled never holds back
// the others, and a committed card always comes with its advanced `next_run`: a due time
// fires once, never once per pass. While a schedule's previous card still waits, never
// started, a further due time adds no card (it only moves `next_run` on), so a schedule
// of a folder that is not current waits with one card, not a pile.
#pragma once

#include "foundation/clock.hpp"
#include "foundation/json.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>

namespace mossdeck {
class Db;
class Settings;
class Store;
}  // namespace mossdeck

namespace mossdeck::scheduling {

//! Characters of a last card's result shown in the list.
inline constexpr std::size_t SNIPPET_CHARS = 60;
//! The longest window of future runs asked for at once, in days, and its default.
inline constexpr long long UPCOMING_MAX_DAYS = 62;
//! Most future runs counted per schedule in one window (an interval of a minute over
//! two months stays well within it).
inline constexpr std::size_t UPCOMING_MAX_RUNS = 100000;

//! What the schedules need from other subsystems, handed in by the App.
struct ScheduleHooks {
  //! End a card the way the board's "done" does (marked done, its CLI stopped); the card
  //! belongs to `folder`. Called outside the database lock.
  std::function<void(long long card_id, const std::string& folder)> force_done;
  //! The artifacts of a session, as the artifact cache answers them.
  std::function<Json(const std::string& session_id)> artifacts;
};

//! What one pass did.
struct PassReport {
  int fired = 0;    //!< cards added
  int waiting = 0;  //!< due schedules whose previous card still waits: no card added
  int failed = 0;   //!< schedules that could not be handled (printed)
};

class Schedules {
 public:
  Schedules(Settings& settings, Store& store, const Clock& clock, ScheduleHooks hooks);

  //! The current folder's schedules, newest first, each with `last_card` (its newest run
  //! card, by schedule id, set-up restarts left out): {"id", "status", "snippet", "at"} or
  //! null.
  Json list() const;
  //! {"days": {date: [entries]}, "count": n}: the current folder's run cards by their
  //! day in UTC+9, `from` and `to` ("YYYY-MM-DD", empty: no bound) included.
  Json calendar(const std::string& from, const std::string& to) const;
  //! {"days": {date: [{"id", "title", "kind", "at", "runs"}]}, "count": n}: when the
  //! enabled schedules of the current folder will fire, by day in UTC+9, each schedule
  //! once a day with its first time and number of runs that day. `from` defaults to today,
  //! `to` to the longest window after it.
  Json upcoming(const std::string& from, const std::string& to) const;

  //! Create from the form: {"id", "next_run", "ready"}, or {"error": "prompt required"}
  //! (nothing stored).
  Json add(const Json& form);
  //! Change title, prompt, model, effort, kind and value; `next_run` from now. False when
  //! the id is not a whole number, the prompt is blank or no schedule has that id.
  bool update(const std::string& id, const Json& form);
  //! "toggle", "delete", "run" or "resetup". False for an id that is not a whole number,
  //! any other action, and "run" or "resetup" of a schedule that does not exist.
  bool action(const std::string& id, const std::string& action);

  //! One scheduler pass at the clock's now. A schedule that fails is printed as
  //! "scheduler error: …" and the pass goes on with the next.
  PassReport pass();

 private:
  std::string folder() const;
  bool toggle(long long id);
  //! Insert the card of a run (or of a restarted set-up) and remember it as waiting.
  long long add_card(Db& db, const Json& schedule, double now, bool resetup);
  //! Whether a card of the schedule waits, never started.
  bool has_waiting_card(Db& db, long long sched_id);

  Settings& settings_;
  Store& store_;
  const Clock& clock_;
  ScheduleHooks hooks_;
  //! The cards of each schedule that may still wait, never started (parked ones too, which
  //! may be moved back). Only this service makes such cards (a card that ran and waits
  //! again has a start time), so after one
  //! scan of the store at the first pass that needs it, the check reads these few rows by
  //! their ids instead of every card of the board. Touched only inside `store_.with`, so
  //! the database lock guards it.
  bool waiting_known_ = false;
  std::map<long long, std::set<long long>> waiting_;
};

}  // namespace mossdeck::scheduling
