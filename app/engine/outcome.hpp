// How a finished run is filed. The first matching row decides:
//
//   1  the time limit fired                         error   cost 0   TIMEOUT_TEMPLATE
//   2  failed, and an auth-failure keyword          error            AUTH_EXPIRED_TEXT
//   3  failed, and a usage-limit keyword            error            USAGE_LIMIT_TEXT
//   4  compaction that exited 0                     review           COMPACT_DONE_TEXT, the earlier question
//   5  ok (exit 0, not failed, result not blank) with a vault block   review  result, VAULT_QUESTION
//   6  ok with an apply block                       review           result, APPLY_QUESTION
//   7  ok and the result asks (@@ASK@@)             review           result, the question
//   8  ok and the run only delegated to the background  → automatic resume; when refused:
//                                                   review           result, BG_REPEAT_QUESTION
//   9  ok otherwise                                 done             result (then the schedule hook)
//  10  exit 0 otherwise (failed, or no result)      error            result, or NO_RESULT_TEXT
//  11  any other exit                               error            ABORTED_HEAD + the start of stderr
//
// "Failed" is the stream's failure flag or a non-zero exit. Keywords are matched in the
// lower-cased result text and error text joined by a blank. "Not logged in" counts as an
// auth failure: the CLI without a login says only that, on stdout, and exits 1; and row
// 11 quotes the start of the result text when stderr is empty, so that the CLI's own
// complaint always reaches the user.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace mossdeck::engine {

inline constexpr std::size_t ERROR_TEXT_CHARS = 4000;  //!< stderr kept as the error text
inline constexpr std::size_t ABORT_QUOTE_CHARS = 300;  //!< of it, quoted in row 11

//! Keywords, in order.
const std::vector<std::string>& usage_limit_keywords();
const std::vector<std::string>& auth_failure_keywords();

//! Everything the classification looks at.
struct RunEnd {
  bool timed_out = false;
  long long timeout_seconds = 0;  //!< the limit in force (for the row-1 text)
  int exit_code = 0;              //!< -1 when the child was killed by a signal
  bool failed = false;            //!< the stream's failure flag
  std::string result;             //!< the result text ("" without a result event)
  std::string error_text;         //!< the first ERROR_TEXT_CHARS characters of stderr
  double cost = 0;
  bool compact = false;           //!< the run was a compaction
  std::string prior_question;     //!< the card's question when the run started
};

//! The decision.
struct Outcome {
  enum class Kind { finish, bg_resume };
  Kind kind = Kind::finish;
  int row = 0;             //!< the deciding row, 1–11
  std::string status;      //!< done, review or error
  std::string result;
  std::string question;
  double cost = 0;
  //! For row 8: what to record when the automatic resume is refused.
  std::string refused_status, refused_question;
  bool arm_schedule = false;  //!< row 9: call the schedule hook
};

//! The row-1 text for a limit of `timeout_seconds`.
std::string timeout_text(long long timeout_seconds);
//! Classify. `bg_punt` is asked only when rows 1–7 do not apply.
Outcome classify(const RunEnd& end, const std::function<bool(const std::string& result)>& bg_punt);

}  // namespace mossdeck::engine
