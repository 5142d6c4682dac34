// One run of one card: account, prompt, launch, record.
//
// A run goes: read the card → account (an unassigned card takes the active account) →
// prompt (the resume, goal and compact cases) → launch (command line, the CLI child in
// its own process group with FRW_CARD, registered; the stream followed: session id onto
// the card at once, live activity, goal widget, result; the child exits, the time limit
// fires, or a stop kills it; the group is killed, whatever the run left behind ends with
// it) → record (classify and write the outcome) → clear the live entries. While the child
// runs, its group is marked in the data directory (run_marks.hpp), so that a start after a
// crash of the server can end it.
//
// Outcomes are written only while the card is still `running` (card_states.hpp), so a
// stop or force-done by the user always wins over a run that is ending. Any failure
// before or while starting the CLI records `error` with "[오류] " and the reason. A
// failure that no card shows (a write that failed, a failure after the outcome was
// recorded) goes to standard error with the card id. The live entries are cleared in
// every case.
#pragma once

#include "foundation/json.hpp"

#include "engine/run_marks.hpp"
#include "foundation/clock.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace mossdeck {
class ChildProcess;
class Cli;
class Platform;
class Settings;
class Store;
struct Paths;
struct Runtime;
}

namespace mossdeck::engine {

class Launch;
class Live;

class Runner {
 public:
  Runner(Store& store, Settings& settings, Live& live, Cli& cli, Platform& platform, const Paths& paths,
         Timing timing = {});

  //! Run the card to its outcome. Never throws.
  void run_card(long long card_id);
  //! The marks of the running CLI children (start-up ends what a crash left behind).
  RunMarks& marks() { return marks_; }

 private:
  struct Plan;
  struct Ended;

  //! The four steps in order; throws on any failure before the outcome is recorded.
  void run(long long card_id, long long seq);
  //! Account step: the card's account; an unassigned card takes the active account when
  //! profiles are on, and keeps it (a failed write is logged, the run goes on). Links the
  //! main account's sessions when the run is on it.
  std::string take_account(long long id, const Json& card);
  //! Prompt step: what the CLI is told and how (a resume, a compaction, goal mode). A
  //! resuming card loses its goal, on the card too.
  Plan make_plan(long long id, const Json& card, const Runtime& rt);
  //! Launch step: the CLI started for the plan, registered and followed to its end, its
  //! group killed and its mark removed however the step ends. Throws when a value would
  //! read as an option or the CLI cannot be started; nothing runs then.
  Ended launch(long long id, long long seq, const Json& card, const Runtime& rt, const Plan& plan, const std::string& account);
  //! The command line for the plan, a large prompt or roster moved off it. A roster file
  //! lives as long as the returned value, which must outlive the child.
  Launch command_line(const Json& card, const Runtime& rt, const Plan& plan) const;
  //! Read the child's stream until it has exited (or the time limit fired).
  Ended follow(long long id, long long seq, ChildProcess& child, const Runtime& rt, const Plan& plan, const std::string& agent);
  //! Record step: classify the end and write it (finish, or the automatic resume; then
  //! the schedule hook). Writes nothing over a card that is no longer running.
  void record(long long id, long long seq, const Json& card, const Plan& plan, const Ended& ended);
  //! Record `error` with the start-failure prefix and `what`; logged when it reached no card.
  void record_failure(long long card_id, long long seq, const std::string& what);

  Store& store_;
  Settings& settings_;
  Live& live_;
  Cli& cli_;
  Platform& platform_;
  const Paths& paths_;
  Timing timing_;
  RunMarks marks_;
};

}  // namespace mossdeck::engine
