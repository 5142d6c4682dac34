// The CLI's stream-json output as a card run consumes it.
//
// One JSON object per line. Lines that are blank or not JSON objects are skipped. Read:
//   any event     session_id — the first non-empty one is the run's session id
//   assistant     message.content blocks: "text" (a goal turn), "tool_use" name + input
//                 (live activity; Task/Agent with input.subagent_type are delegations,
//                 input.run_in_background marks a background one)
//   user          in goal mode, text blocks starting "Stop hook feedback:" (goal reason)
//   result        result, total_cost_usd, session_id, is_error, subtype; a later result
//                 event replaces an earlier one
// Every other member and event type is ignored. Parsing uses simdjson so that following a
// run costs little next to the CLI's own work.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mossdeck::engine {

class Live;

//! What the stream reported by the end of a run.
struct StreamFacts {
  bool saw_result = false;     //!< a result event arrived
  std::string result;          //!< its result text
  double cost = 0;             //!< its total_cost_usd
  std::string result_sid;      //!< its session_id ("" when missing)
  bool failed = false;         //!< is_error, or a subtype other than "success"
  std::string first_sid;       //!< the first non-empty session id of any event
  long long goal_turns = 0;    //!< assistant messages with text (goal mode)
  std::size_t events = 0;      //!< JSON objects read
  std::size_t skipped = 0;     //!< lines that were not JSON objects
};

//! The prefix of a goal check's report in a user event.
inline constexpr std::string_view GOAL_FEEDBACK_PREFIX = "Stop hook feedback:";

class StreamReader {
 public:
  //! `key` and `agent` label the live activity; `goal` switches goal mode on;
  //! `on_session` is called once, with the first session id.
  StreamReader(Live& live, std::string key, std::string agent, std::optional<std::string> goal,
               std::function<void(const std::string&)> on_session);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  //! Read one line of standard output. Tool calls and delegations are collected and
  //! reach the live activity with `flush`, once per read of the pipe.
  void feed(std::string_view line);
  //! Hand what was collected to the live activity.
  void flush();
  const StreamFacts& facts() const { return facts_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  StreamFacts facts_;
};

}  // namespace mossdeck::engine
