// One run of one card: prompt, command line, the CLI child, its stream, its outcome.
//
// A run goes: read the card → account → prompt → command line → start the child (its own
// process group, working folder, FRW_CARD) → register it → follow the stream (session id
// onto the card at once, live activity, goal widget, result) → the child exits, the time
// limit fires, or a stop kills it → the group is killed (whatever the run left behind
// ends with it) → classify and record → clear the live entries. While the child runs,
// its group is marked in the data directory (run_marks.hpp), so that a start after a
// crash of the server can end it.
//
// Outcomes are written only while the card is still `running`, so a stop or force-done
// by the user always wins over a run that is ending. Any failure before or while starting
// the CLI records `error` with "[오류] " and the reason. The live entries are cleared in
// every case.
#pragma once

#include "engine/run_marks.hpp"
#include "foundation/clock.hpp"

namespace mossdeck {
class Cli;
class Platform;
class Settings;
class Store;
struct Paths;
}

namespace mossdeck::engine {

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
  void run(long long card_id);
  void record_failure(long long card_id, const std::string& what);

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
