#include "engine/runner.hpp"

#include "accounts/profiles.hpp"
#include "agents/agents_args.hpp"
#include "engine/command.hpp"
#include "engine/live.hpp"
#include "engine/outcome.hpp"
#include "engine/prompt.hpp"
#include "engine/stream.hpp"
#include "engine/task_context.hpp"
#include "engine/texts.hpp"
#include "foundation/card_states.hpp"
#include "foundation/cli.hpp"
#include "foundation/paths.hpp"
#include "foundation/platform.hpp"
#include "foundation/process.hpp"
#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"
#include "scheduling/arming.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace mossdeck::engine {

namespace {

//! A value that becomes a CLI argument of its own must not read as an option.
void require_not_option(const std::string& value, const char* what) {
  if (!value.empty() && value[0] == '-') throw std::runtime_error(what + value);
}

std::string strip_nuls(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
  return s;
}

// What goes to standard error when a failure reaches no card.
constexpr const char* LOG_PREFIX = "runner error: card ";
constexpr const char* LOG_ACCOUNT_NOT_STORED = "the account could not be stored: ";
constexpr const char* LOG_SESSION_NOT_STORED = "the session id could not be stored: ";
constexpr const char* LOG_NOT_RECORDED = "not recorded: ";

void log_failure(long long card_id, const std::string& what) {
  // One write per line, so that lines of runs failing at once do not interleave.
  std::cerr << (LOG_PREFIX + std::to_string(card_id) + ": " + what + "\n") << std::flush;
}

}  // namespace

Runner::Runner(Store& store, Settings& settings, Live& live, Cli& cli, Platform& platform, const Paths& paths,
               Timing timing)
    : store_(store),
      settings_(settings),
      live_(live),
      cli_(cli),
      platform_(platform),
      paths_(paths),
      timing_(timing),
      marks_(paths.data_dir.empty() ? fs::path() : paths.data_dir / RUN_MARKS_DIR) {}

struct Runner::Plan {
  std::string prompt;      //!< what the CLI is told
  std::string resume_sid;  //!< the session to resume; "" for a first run
  std::string goal;        //!< the completion condition in goal mode, else ""
  bool compact = false;    //!< a compaction of the resumed session
  bool goal_mode() const { return !goal.empty(); }
};

struct Runner::Ended {
  RunEnd end;              //!< what the classification looks at, from the child and its stream
  std::string session_id;  //!< the result's session id, or the first one seen without a result
  std::string first_sid;   //!< the first session id the stream named
};

// The run's number is read once, as it was claimed: every write of this run is guarded by
// it, so a run that ends late (stopped, the card answered and claimed again meanwhile)
// leaves the later run's record and live entries alone.
void Runner::run_card(long long card_id) {
  long long seq = 0;
  try {
    seq = store_.with([&](Db& db) { return card_states::run_seq(db, card_id); });
    run(card_id, seq);
  } catch (const std::exception& e) {
    record_failure(card_id, seq, e.what());
  } catch (...) {
    record_failure(card_id, seq, "unknown failure");
  }
  live_.clear_live(std::to_string(card_id), paths_.waiting, seq);
}

void Runner::record_failure(long long card_id, long long seq, const std::string& what) {
  const std::string result = std::string(START_FAILED_PREFIX) + what;
  try {
    if (store_.finish(card_id, "error", result, 0, "", "", seq)) return;
    // The card was stopped, marked done, deleted or already filed: no card shows this.
    log_failure(card_id, what);
  } catch (const std::exception& e) {
    log_failure(card_id, what + " (" + LOG_NOT_RECORDED + e.what() + ")");
  }
}

void Runner::run(long long id, long long seq) {
  const Runtime rt = settings_.runtime();
  auto card = store_.with([&](Db& db) { return db.one("SELECT * FROM cards WHERE id=?", {id}); });
  if (!card) return;  // deleted meanwhile: nothing to record
  const std::string account = take_account(id, *card);
  const Plan plan = make_plan(id, *card, rt);
  const Ended ended = launch(id, seq, *card, rt, plan, account);
  record(id, seq, *card, plan, ended);
}

std::string Runner::take_account(long long id, const Json& card) {
  std::string account = text::str(card, "account");
  const bool profiles = accounts::ma_enabled(settings_);
  if (profiles && account.empty()) {
    std::string active = text::str(settings_.snapshot(), "ma_active");
    account = active.empty() ? "main" : active;
    try {
      store_.with([&](Db& db) { db.run("UPDATE cards SET account=? WHERE id=?", {account, id}); });
    } catch (const std::exception& e) {
      log_failure(id, std::string(LOG_ACCOUNT_NOT_STORED) + e.what());  // the run goes on under it
    }
  }
  if (profiles && (account.empty() || account == "main")) accounts::ma_link_main_projects(settings_);
  return account;
}

Runner::Plan Runner::make_plan(long long id, const Json& card, const Runtime& rt) {
  Plan p;
  p.resume_sid = text::str(card, "resume_sid");
  const std::string resume_input = text::str(card, "resume_input");
  std::string goal = text::str(card, "goal");
  const bool resuming = !p.resume_sid.empty();
  if (resuming && !goal.empty()) {
    // A goal applies to a card's first run only.
    store_.with([&](Db& db) { db.run("UPDATE cards SET goal='' WHERE id=?", {id}); });
    goal.clear();
  }
  if (!text::is_blank(goal) && !resuming) p.goal = goal;
  p.compact = resuming && text::trim(resume_input) == "/compact";

  PromptEnv env{paths_.home, rt.workdir, paths_.uploads, &store_};
  const std::string head = prompt_head(rt.selfdev, paths_.base);
  if (p.compact) {
    p.prompt = "/compact";
  } else if (resuming) {
    p.prompt = head + expand(env, resume_input);
  } else {
    std::string body = head + task_context(env, card["task_id"]) + expand(env, text::str(card, "prompt"));
    p.prompt = p.goal_mode() ? "/goal " + text::collapse_space(p.goal) + "\n\n" + body : body;
  }
  return p;
}

Launch Runner::command_line(const Json& card, const Runtime& rt, const Plan& plan) const {
  CommandSpec spec;
  spec.bin = cli_.bin();
  spec.prompt = strip_nuls(plan.prompt);
  spec.workdir = rt.workdir;
  spec.uploads = paths_.uploads;
  spec.claude_dir = paths_.home / ".claude";
  spec.install_dir = paths_.base;
  spec.selfdev = rt.selfdev;
  spec.perm_args = perm_args(rt, text::str(card, "permmode"));
  spec.effort_args = effort_args(rt, text::str(card, "effort"));
  spec.resume_sid = plan.resume_sid;
  spec.agent = text::str(card, "agent");
  spec.model = model_arg(rt, text::str(card, "model"));
  spec.agents_args = agents::agents_args(settings_);
  return prepare_launch(build_command(spec), fs::temp_directory_path());
}

Runner::Ended Runner::launch(long long id, long long seq, const Json& card, const Runtime& rt, const Plan& plan,
                             const std::string& account) {
  const std::string agent = text::str(card, "agent");
  require_not_option(plan.resume_sid, BAD_RESUME_SID);
  require_not_option(agent, BAD_AGENT_NAME);
  const Launch command = command_line(card, rt, plan);  // its roster file lives until the run ends
  SpawnOptions opts;
  opts.argv = command.argv;
  opts.cwd = rt.workdir;
  opts.env_set = {{"PATH", cli_.path_value()}, {"FRW_CARD", std::to_string(id)}};
  for (auto& kv : accounts::ma_env(settings_, account)) opts.env_set.push_back(kv);
  opts.stdin_data = command.stdin_data;
  opts.new_group = true;
  std::string start_error;
  auto child = platform_.start(opts, start_error);
  if (!child) throw std::runtime_error(start_error.empty() ? "the CLI could not be started" : start_error);
  const int pgid = child->pid();
  marks_.add(id, pgid);
  // However the run ends (a failure below included), nothing of its group outlives it.
  struct EndGroup {
    ChildProcess& child;
    const RunMarks& marks;
    long long id;
    int pgid;
    ~EndGroup() {
      child.kill_group();
      marks.remove(id, pgid);
    }
  } end_group{*child, marks_, id, pgid};

  live_.register_proc(std::to_string(id), child, seq);
  // A stop that came before the child was registered found nothing to kill; it must
  // still win, so the child is ended at once.
  if (!store_.with([&](Db& db) { return card_states::is_running(db, id, seq); })) child->kill_group();
  return follow(id, seq, *child, rt, plan, agent);
}

Runner::Ended Runner::follow(long long id, long long seq, ChildProcess& child, const Runtime& rt, const Plan& plan,
                             const std::string& agent) {
  const std::string key = std::to_string(id);
  if (plan.goal_mode()) live_.set_goal_live(key, plan.goal, 0, std::string());
  StreamReader reader(live_, key, agent, plan.goal_mode() ? std::optional<std::string>(plan.goal) : std::nullopt,
                      [&](const std::string& sid) {
                        try {
                          store_.with([&](Db& db) { card_states::note_session(db, id, sid, seq); });
                        } catch (const std::exception& e) {
                          log_failure(id, std::string(LOG_SESSION_NOT_STORED) + e.what());
                        }
                      });

  PumpOptions po;
  po.timeout = (rt.timeout > 0 && !plan.goal_mode()) ? static_cast<double>(rt.timeout) : 0;
  po.drain_grace = timing_.drain_grace;
  po.on_chunk = [&] { reader.flush(); };
  ExitInfo info = child.pump([&](std::string_view line) { reader.feed(line); }, po);
  reader.flush();      // a last line without a line feed
  child.kill_group();  // already done by the pump; a no-op once the child is reaped

  const StreamFacts& f = reader.facts();
  Ended e;
  e.end.timed_out = info.timed_out;
  e.end.timeout_seconds = rt.timeout;
  e.end.exit_code = info.exit_code;
  e.end.failed = f.failed;
  e.end.result = f.result;
  e.end.error_text = text::head(text::valid_utf8(info.err), ERROR_TEXT_CHARS);
  e.end.cost = f.cost;
  e.session_id = f.saw_result ? f.result_sid : f.first_sid;
  e.first_sid = f.first_sid;
  return e;
}

void Runner::record(long long id, long long seq, const Json& card, const Plan& plan, const Ended& ended) {
  const std::string key = std::to_string(id);
  RunEnd end = ended.end;
  end.compact = plan.compact;
  end.prior_question = text::str(card, "question");
  const std::string& sid = ended.session_id;

  Outcome o = classify(end, [&](const std::string& result) { return live_.is_bg_punt(key, result); });
  if (o.kind == Outcome::Kind::bg_resume) {
    if (!bg_resume(store_, id, sid.empty() ? ended.first_sid : sid, o.result, seq))
      store_.finish(id, o.refused_status, o.result, o.cost, sid, o.refused_question, seq);
    return;
  }
  store_.finish(id, o.status, o.result, o.cost, sid, o.question, seq);
  if (o.arm_schedule)
    scheduling::arm_schedule_if_ready(store_, id, text::to_int(card["sched_id"]).value_or(0), o.result);
}

}  // namespace mossdeck::engine
