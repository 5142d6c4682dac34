#include "foundation/oneshot.hpp"

#include "foundation/cli.hpp"
#include "foundation/process.hpp"
#include "foundation/text.hpp"

#include <algorithm>
#include <cmath>

namespace mossdeck {

namespace {

//! How long the pipes are read after the group was killed.
constexpr double DRAIN_GRACE = 0.5;
//! Standard error kept from a failing run (the reason shows only its head).
constexpr std::size_t STDERR_CAP = 64 * 1024;

std::string without_nul(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
  return s;
}

std::string timeout_text(double timeout) {
  return text::replace_all(ONESHOT_TIMEOUT_TEXT, "{s}", std::to_string(std::llround(timeout)));
}

//! The parser's own words for a text that is not one JSON value.
std::string parse_message(const std::string& out) {
  if (Json::accept(out)) return "nesting too deep";
  try {
    Json ignored = Json::parse(out);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "invalid JSON";
}

//! The `result` text of the object a run printed, when it is one.
std::optional<Json> result_object(const std::string& out) {
  auto parsed = text::parse(text::trim(out));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

}  // namespace

OneShotAnswer run_oneshot(const Cli& cli, const Runtime& rt, const OneShotCall& call) {
  OneShotAnswer a;
  std::string prompt = without_nul(call.prompt);
  SpawnOptions o;
  o.argv = {cli.bin(), "-p"};
  // A long prompt does not fit one argument, and one that starts with `-` would be read
  // as an option: both go on standard input, which `-p` without a prompt reads.
  if (prompt.size() > INLINE_ARG_MAX || text::starts_with(prompt, "-"))
    o.stdin_data = std::move(prompt);
  else
    o.argv.push_back(std::move(prompt));
  for (const char* arg : {"--output-format", "json", "--model"}) o.argv.emplace_back(arg);
  o.argv.push_back(model_arg(rt, call.model));
  o.argv.insert(o.argv.end(), call.extra_args.begin(), call.extra_args.end());
  o.cwd = call.cwd;
  o.env_set = {{"PATH", cli.path_value()}};

  std::string why;
  auto child = ChildProcess::spawn(o, why);
  if (!child) {
    a.error = text::head(why, ONESHOT_START_CHARS);
    return a;
  }
  a.started = true;
  if (call.on_start) call.on_start(child);
  std::string out;
  PumpOptions po;
  po.timeout = call.timeout;
  po.stderr_cap = STDERR_CAP;
  po.drain_grace = DRAIN_GRACE;
  ExitInfo info = child->pump([&out](std::string_view line) {
    if (!out.empty()) out.push_back('\n');
    out.append(line);
  }, po);

  if (info.timed_out) {
    a.timed_out = true;
    a.error = timeout_text(call.timeout);
    return a;
  }
  a.exit_code = info.exit_code;
  auto obj = result_object(out);
  if (info.exit_code != 0) {
    // A CLI that refuses (not logged in, a usage limit) prints its reason as the result
    // of an error object and leaves standard error empty.
    std::string err = text::trim(text::valid_utf8(info.err));
    if (err.empty() && obj && (*obj)["result"].is_string()) err = text::trim((*obj)["result"].get<std::string>());
    if (err.empty()) err = text::trim(text::valid_utf8(out));
    a.error = text::trim(text::head(err, ONESHOT_OUTPUT_CHARS));
    return a;
  }
  if (!obj) {
    a.error = ONESHOT_JSON_TEXT + parse_message(text::trim(out));
    return a;
  }
  const Json& result = (*obj)["result"];
  std::string res = result.is_string() ? result.get<std::string>() : "";
  if ((*obj)["is_error"] == true) {
    a.error = text::trim(text::head(res, ONESHOT_OUTPUT_CHARS));
    return a;
  }
  if (!res.empty()) a.result = std::move(res);
  return a;
}

std::optional<std::string> run_claude_sync(const Cli& cli, const Runtime& rt, const std::string& prompt,
                                           const std::string& model, double timeout) {
  OneShotCall call;
  call.prompt = prompt;
  call.model = model;
  call.timeout = timeout;
  call.cwd = rt.workdir;
  return run_oneshot(cli, rt, call).result;
}

}  // namespace mossdeck
