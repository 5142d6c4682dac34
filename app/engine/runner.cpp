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

void Runner::run_card(long long card_id) {
  try {
    run(card_id);
  } catch (const std::exception& e) {
    record_failure(card_id, e.what());
  } catch (...) {
    record_failure(card_id, "unknown failure");
  }
  live_.clear_live(std::to_string(card_id), paths_.waiting);
}

void Runner::record_failure(long long card_id, const std::string& what) {
  try {
    store_.finish(card_id, "error", std::string(START_FAILED_PREFIX) + what);
  } catch (const std::exception& e) {
    std::cout << "runner error: " << e.what() << std::endl;
  }
}

void Runner::run(long long id) {
  const std::string key = std::to_string(id);
  const Runtime rt = settings_.runtime();
  auto card = store_.with([&](Db& db) { return db.one("SELECT * FROM cards WHERE id=?", {id}); });
  if (!card) return;  // deleted meanwhile: nothing to record

  // Account: an unassigned card runs under the active account and keeps it.
  std::string account = text::str(*card, "account");
  bool profiles = accounts::ma_enabled(settings_);
  if (profiles && account.empty()) {
    std::string active = text::str(settings_.snapshot(), "ma_active");
    account = active.empty() ? "main" : active;
    try {
      store_.with([&](Db& db) { db.run("UPDATE cards SET account=? WHERE id=?", {account, id}); });
    } catch (const std::exception&) {
    }
  }
  if (profiles && (account.empty() || account == "main")) accounts::ma_link_main_projects(settings_);

  long long sched_id = text::to_int((*card)["sched_id"]).value_or(0);
  std::string resume_sid = text::str(*card, "resume_sid");
  std::string resume_input = text::str(*card, "resume_input");
  std::string goal = text::str(*card, "goal");
  const bool resuming = !resume_sid.empty();
  if (resuming && !goal.empty()) {
    // A goal applies to a card's first run only.
    store_.with([&](Db& db) { db.run("UPDATE cards SET goal='' WHERE id=?", {id}); });
    goal.clear();
  }
  const bool goal_mode = !text::is_blank(goal) && !resuming;
  const bool compact = resuming && text::trim(resume_input) == "/compact";

  PromptEnv env{paths_.home, rt.workdir, paths_.uploads, &store_};
  const std::string head = prompt_head(rt.selfdev, paths_.base);
  std::string prompt;
  if (compact) {
    prompt = "/compact";
  } else if (resuming) {
    prompt = head + expand(env, resume_input);
  } else {
    std::string body = head + task_context(env, (*card)["task_id"]) + expand(env, text::str(*card, "prompt"));
    prompt = goal_mode ? "/goal " + text::collapse_space(goal) + "\n\n" + body : body;
  }

  require_not_option(resume_sid, BAD_RESUME_SID);
  std::string agent = text::str(*card, "agent");
  require_not_option(agent, BAD_AGENT_NAME);

  CommandSpec spec;
  spec.bin = cli_.bin();
  spec.prompt = strip_nuls(std::move(prompt));
  spec.workdir = rt.workdir;
  spec.uploads = paths_.uploads;
  spec.claude_dir = paths_.home / ".claude";
  spec.install_dir = paths_.base;
  spec.selfdev = rt.selfdev;
  spec.perm_args = perm_args(rt, text::str(*card, "permmode"));
  spec.effort_args = effort_args(rt, text::str(*card, "effort"));
  spec.resume_sid = resume_sid;
  spec.agent = agent;
  spec.model = model_arg(rt, text::str(*card, "model"));
  spec.agents_args = agents::agents_args(settings_);
  Launch launch = prepare_launch(build_command(spec), fs::temp_directory_path());

  SpawnOptions opts;
  opts.argv = launch.argv;
  opts.cwd = rt.workdir;
  opts.env_set = {{"PATH", cli_.path_value()}, {"FRW_CARD", key}};
  for (auto& kv : accounts::ma_env(settings_, account)) opts.env_set.push_back(kv);
  opts.stdin_data = launch.stdin_data;
  opts.new_group = true;
  std::string start_error;
  auto child = platform_.start(opts, start_error);
  if (!child) throw std::runtime_error(start_error.empty() ? "the CLI could not be started" : start_error);
  marks_.add(id, child->pid());
  // However the run ends (a failure below included), nothing of its group outlives it.
  struct EndGroup {
    ChildProcess& child;
    const RunMarks& marks;
    long long id;
    ~EndGroup() {
      child.kill_group();
      marks.remove(id);
    }
  } end_group{*child, marks_, id};

  live_.register_proc(key, child);
  // A stop that came before the child was registered found nothing to kill; it must
  // still win, so the child is ended at once.
  bool still_running = store_.with([&](Db& db) {
    auto row = db.one("SELECT status FROM cards WHERE id=?", {id});
    return row && text::str(*row, "status") == "running";
  });
  if (!still_running) child->kill_group();

  if (goal_mode) live_.set_goal_live(key, goal, 0, std::string());
  StreamReader reader(live_, key, agent, goal_mode ? std::optional<std::string>(goal) : std::nullopt,
                      [&](const std::string& sid) {
                        try {
                          store_.with([&](Db& db) {
                            db.run("UPDATE cards SET session_id=? WHERE id=? AND status='running'", {sid, id});
                          });
                        } catch (const std::exception&) {
                        }
                      });

  PumpOptions po;
  po.timeout = (rt.timeout > 0 && !goal_mode) ? static_cast<double>(rt.timeout) : 0;
  po.drain_grace = timing_.drain_grace;
  po.on_chunk = [&] { reader.flush(); };
  ExitInfo info = child->pump([&](std::string_view line) { reader.feed(line); }, po);
  reader.flush();  // a last line without a line feed
  child->kill_group();  // already done by the pump; a no-op once the child is reaped

  const StreamFacts& f = reader.facts();
  RunEnd end;
  end.timed_out = info.timed_out;
  end.timeout_seconds = rt.timeout;
  end.exit_code = info.exit_code;
  end.failed = f.failed;
  end.result = f.result;
  end.error_text = text::head(text::valid_utf8(info.err), ERROR_TEXT_CHARS);
  end.cost = f.cost;
  end.compact = compact;
  end.prior_question = text::str(*card, "question");
  const std::string sid = f.saw_result ? f.result_sid : f.first_sid;

  Outcome o = classify(end, [&](const std::string& result) { return live_.is_bg_punt(key, result); });
  if (o.kind == Outcome::Kind::bg_resume) {
    if (!bg_resume(store_, id, sid.empty() ? f.first_sid : sid, o.result))
      store_.finish(id, o.refused_status, o.result, o.cost, sid, o.refused_question);
    return;
  }
  store_.finish(id, o.status, o.result, o.cost, sid, o.question);
  if (o.arm_schedule) scheduling::arm_schedule_if_ready(store_, id, sched_id, o.result);
}

}  // namespace mossdeck::engine
