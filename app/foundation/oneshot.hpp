// The one-shot synchronous CLI call: one prompt in, one answer text out, for the short
// generation jobs of the program (agent files, a working folder's overview).
//
// The command line is exactly `-p <prompt> --output-format json --model <arg>` (plus the
// caller's extra options, for the learning run), started in the working folder with the
// server's own environment and no account profile. A prompt above INLINE_ARG_MAX goes on
// standard input instead, as card runs do, and so does one that starts with `-`. The call never throws and blocks its thread for
// at most its time limit, after which the child's group is killed.
//
// Outcomes: the model's answer (the `result` member of the one JSON object printed), or no
// answer with the reason as a text: the run could not start, timed out, exited non-zero,
// printed no JSON object, printed no or an empty `result`, or marked its answer with
// `is_error` (then the result is the CLI's error message, never the model's answer).
#pragma once

#include "foundation/settings.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mossdeck {

class ChildProcess;
class Cli;

//! The short model name and time limit of a call that names neither.
inline constexpr const char* ONESHOT_MODEL = "sonnet";
inline constexpr double ONESHOT_TIMEOUT = 150;
//! Reasons without an answer; `{s}` is the time limit in whole seconds.
inline constexpr const char* ONESHOT_TIMEOUT_TEXT = "시간 초과({s}s)";
inline constexpr const char* ONESHOT_JSON_TEXT = "JSON 파싱 실패: ";
//! How much of a failing run's output, and of a start failure's message, a reason keeps.
inline constexpr std::size_t ONESHOT_OUTPUT_CHARS = 300;
inline constexpr std::size_t ONESHOT_START_CHARS = 200;

//! One call.
struct OneShotCall {
  std::string prompt;                   //!< NULs are removed before the start
  std::string model = ONESHOT_MODEL;    //!< short name; one not in the model list is the default
  double timeout = ONESHOT_TIMEOUT;     //!< seconds
  fs::path cwd;                         //!< working folder
  std::vector<std::string> extra_args;  //!< after the model argument
  //! Called with the child right after it started, so its owner can end it early.
  std::function<void(const std::shared_ptr<ChildProcess>&)> on_start;
};

//! What a call gave.
struct OneShotAnswer {
  std::optional<std::string> result;  //!< the model's answer, never empty
  std::string error;                  //!< why there is none ("" when nothing says why)
  bool started = false;               //!< the child ran (false: it could not be started)
  bool timed_out = false;             //!< it was killed at the time limit
  int exit_code = -1;                 //!< its exit status once it ended by itself
};

//! Run the call to its end or its limit.
OneShotAnswer run_oneshot(const Cli& cli, const Runtime& rt, const OneShotCall& call);

//! The shared form: the answer of `prompt` run in the working folder, or nothing.
std::optional<std::string> run_claude_sync(const Cli& cli, const Runtime& rt, const std::string& prompt,
                                           const std::string& model = ONESHOT_MODEL,
                                           double timeout = ONESHOT_TIMEOUT);

}  // namespace mossdeck
