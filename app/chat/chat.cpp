/*
 * Runs a CLI child process for a chat request and streams its output lines to the page as they
 * arrive. `post` validates the request and returns a streaming reply whose callback calls
 * `prepare`, which builds the arguments, environment and standard input, and then `stream_run`,
 * which spawns the child and forwards its output. Inside `stream_run` a reader thread fills a
 * bounded queue that the connection thread empties, both under the channel's mutex. `stop` finds
 * the live children in `running_`, which the started and ended hooks keep up to date under `mu_`.
 */
#include "chat/chat.hpp"

#include "accounts/profiles.hpp"
#include "agents/agents_args.hpp"
#include "custom/texts.hpp"
#include "engine/command.hpp"
#include "engine/live.hpp"
#include "engine/prompt.hpp"
#include "foundation/cli.hpp"
#include "foundation/paths.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "http/streams.hpp"
#include "transcripts/names.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace mossdeck::chat {

namespace {

//! Bytes of standard error kept: enough for ERR_CHARS characters of any UTF-8 text.
constexpr std::size_t ERR_BYTES = ERR_CHARS * 4;
//! Output lines the reader may be ahead of the page; beyond that the CLI waits for it.
constexpr std::size_t PENDING_LINES = 1024;

// A missing field and one of the wrong type both read as empty, so a malformed request does not
// throw here.
std::string field(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

bool flag(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

//! Lines from the reader thread to the connection thread.
struct Channel {
  // Guards lines, done, closed and exit. Both threads wait on the one condition variable for
  // different conditions, so each wait needs its predicate.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool done = false;    //!< the reader returned; `exit` holds how the child ended
  bool closed = false;  //!< the page left: the reader drops what still comes
  ExitInfo exit;
};

Json error_line(const std::string& message) { return Json{{"type", ERROR_EVENT}, {"error", message}}; }

}  // namespace

// A body that is not an object is read as an empty one; its prompt is then empty and `post`
// answers 400.
ChatRequest parse_request(const Json& body) {
  const Json b = body.is_object() ? body : Json::object();
  ChatRequest rq;
  rq.prompt = text::trim(field(b, "prompt"));
  rq.model = field(b, "model");
  rq.session_id = field(b, "session_id");
  rq.perm = field(b, "perm");
  rq.effort = field(b, "effort");
  rq.account = text::trim(field(b, "account"));
  rq.custom = flag(b, "custom");
  rq.lite = flag(b, "lite");
  return rq;
}

// Lite wins when both flags are set.
Mode mode_of(const ChatRequest& rq) {
  if (rq.lite) return Mode::lite;
  return rq.custom ? Mode::custom : Mode::full;
}

// `prepare` depends on two positions here: the prompt is element 2, and `--resume` with its id,
// when present, is the last pair. Keep both when adding options.
std::vector<std::string> chat_argv(const CommandParts& p, const ChatFolders& f) {
  std::vector<std::string> a{p.bin,       "-p",      p.prompt,  "--output-format", "stream-json",
                             "--include-partial-messages",      "--verbose",       "--model", p.model_arg};
  switch (p.mode) {
    case Mode::lite:
      append(a, {"--no-session-persistence", "--setting-sources", "", "--system-prompt", LITE_CHAT_SYSTEM,
                 "--allowedTools", "WebSearch", "--permission-mode", "acceptEdits"});
      // Returns before the shared options, so a lite chat gets no permission, effort, roster or
      // resume arguments.
      return a;
    case Mode::full:
      append(a, {"--add-dir", f.workdir.string(), "--add-dir", f.uploads.string()});
      break;
    case Mode::custom:
      append(a, {"--add-dir", f.workdir.string(), "--add-dir", f.uploads.string(), "--add-dir", f.program.string(),
                 "--add-dir", f.features.string()});
      break;
  }
  append(a, p.perm_args);
  append(a, p.effort_args);
  if (p.mode == Mode::full) append(a, p.agents_args);
  if (!p.resume_sid.empty()) append(a, {"--resume", p.resume_sid});
  return a;
}

// Blocks until the child has ended and the reader is joined. The set_active and clear_live hooks
// also run when the spawn fails; started and ended run only for a child that exists.
void stream_run(const SpawnOptions& spawn, const http::StreamWrite& write, double keepalive, double drain_grace,
                const StreamHooks& hooks) {
  http::NdjsonWriter out(write);
  if (hooks.set_active) hooks.set_active(true);
  std::string error;
  std::shared_ptr<ChildProcess> child = ChildProcess::spawn(spawn, error);
  if (!child) {
    out.line(error_line(error));
  } else {
    if (hooks.started) hooks.started(child);
    auto ch = std::make_shared<Channel>();
    // The reader drains standard output and standard error together until the child
    // exits, so neither pipe can fill up while the page is served from this thread.
    std::thread reader([child, ch, drain_grace] {
      PumpOptions po;
      po.stderr_cap = ERR_BYTES;
      po.drain_grace = drain_grace;
      ExitInfo info = child->pump(
          [&ch](std::string_view line) {
            std::unique_lock<std::mutex> lk(ch->mu);
            // With 1024 lines waiting, this blocks the pump, which stops reading, so the child is
            // held back once its pipe is full. `closed` is part of the condition so that a blocked
            // reader can get out after the page has left.
            ch->cv.wait(lk, [&] { return ch->closed || ch->lines.size() < PENDING_LINES; });
            if (ch->closed) return;
            // The view does not own its bytes, so the line is copied before it crosses to the
            // other thread.
            ch->lines.emplace_back(line);
            ch->cv.notify_all();
          },
          po);
      std::lock_guard<std::mutex> hold(ch->mu);
      ch->exit = std::move(info);
      ch->done = true;
      ch->cv.notify_all();
    });
    const auto slice = std::chrono::duration<double>(keepalive);
    bool gone = false;
    std::unique_lock<std::mutex> lk(ch->mu);
    while (!gone) {
      // A timeout means that the child was silent for a whole keepalive interval. The lock is
      // dropped for the write, because a slow page would otherwise stall the reader too.
      if (!ch->cv.wait_for(lk, slice, [&] { return ch->done || !ch->lines.empty(); })) {
        lk.unlock();
        gone = !out.keepalive();
        lk.lock();
        continue;
      }
      if (ch->lines.empty()) break;  // done, and every line was sent
      std::deque<std::string> batch;
      // Taking the whole queue at once keeps the lock short and lets the reader queue up to 1024
      // more lines while this batch is being written.
      batch.swap(ch->lines);
      ch->cv.notify_all();
      lk.unlock();
      for (auto& line : batch) {
        // The hook sees the line before the newline is added, and also sees a line whose write
        // then fails.
        if (hooks.on_line) hooks.on_line(line);
        line += '\n';
        if (!write(line)) {
          gone = true;
          break;
        }
      }
      lk.lock();
    }
    if (gone) {
      // Must be set before the join: a reader waiting on a full queue would never wake, and the
      // join would hang.
      ch->closed = true;
      ch->cv.notify_all();
    }
    lk.unlock();
    // Nobody reads the output any more, so the child is ended rather than left to finish its
    // answer; the reader drops what still comes.
    if (gone) child->kill_group();
    reader.join();
    if (hooks.ended) hooks.ended(child);
    // Read without the lock, which is fine once the reader is joined.
    const ExitInfo& info = ch->exit;
    // After the page has left, the exit status may only reflect the kill above, and there is no
    // one to tell.
    if (!gone && (info.exit_code != 0 || info.signal != 0)) {
      // The byte cap can cut a character in half, so the text is made valid UTF-8 before its
      // characters are counted.
      std::string err = text::head(text::valid_utf8(info.err), ERR_CHARS);
      out.line(error_line(text::is_blank(err) ? ERR_LAUNCH_FAILED : err));
    }
  }
  if (hooks.set_active) hooks.set_active(false);
  if (hooks.clear_live) hooks.clear_live();
}

Chat::Chat(const Paths& paths, Settings& settings, const Cli& cli, engine::Live& live, Store& store, double keepalive,
           double drain_grace)
    : paths_(paths),
      settings_(settings),
      cli_(cli),
      live_(live),
      store_(store),
      keepalive_(keepalive),
      drain_grace_(drain_grace) {}

Chat::PreparedRun Chat::prepare(const ChatRequest& rq) const {
  const Runtime rt = settings_.runtime();
  const ChatFolders folders{paths_.chat, rt.workdir, paths_.uploads, paths_.base, paths_.custom};
  CommandParts parts;
  parts.bin = cli_.bin();
  parts.mode = mode_of(rq);
  parts.model_arg = model_arg(rt, rq.model);
  if (parts.mode == Mode::lite) {
    // A lite prompt goes out as typed, without expansion.
    parts.prompt = rq.prompt;
  } else {
    const engine::PromptEnv env{paths_.home, rt.workdir, paths_.uploads, &store_};
    parts.prompt = engine::expand(env, rq.prompt);
    // The rules are put in front after the expansion, so `expand` sees only the user's own text.
    if (parts.mode == Mode::custom)
      parts.prompt = custom::custom_rules(paths_.base.string(), paths_.custom.string()) + parts.prompt;
    // Custom mode asks for "full" whatever permission the request named.
    parts.perm_args = perm_args(rt, parts.mode == Mode::custom ? "full" : rq.perm);
    parts.effort_args = effort_args(rt, rq.effort);
    if (parts.mode == Mode::full) parts.agents_args = agents::agents_args(settings_);
    parts.resume_sid = rq.session_id;
  }
  std::vector<std::string> argv = chat_argv(parts, folders);
  // `--resume` follows the roster; the roster is the last option while large pieces move.
  std::vector<std::string> resume;
  if (!parts.resume_sid.empty()) {
    // Exactly the flag and the session id, the pair chat_argv added last.
    resume.assign(argv.end() - 2, argv.end());
    argv.erase(argv.end() - 2, argv.end());
  }
  auto launch = std::make_shared<engine::Launch>(engine::prepare_launch(std::move(argv), paths_.data_dir));
  append(launch->argv, resume);
  PreparedRun run;
  run.spawn.argv = launch->argv;
  // A prompt that reads as an option goes on standard input, as a large one does.
  if (!launch->stdin_data && run.spawn.argv.size() > 2 && text::starts_with(run.spawn.argv[2], "-")) {
    // For a prompt "-x hi", the arguments `bin -p "-x hi" --output-format` become `bin -p
    // --output-format`. The test for existing standard input matters: with the prompt already
    // moved out, element 2 would be an option and would be taken for it.
    launch->stdin_data = run.spawn.argv[2];
    run.spawn.argv.erase(run.spawn.argv.begin() + 2);
  }
  run.spawn.stdin_data = launch->stdin_data;
  run.spawn.cwd = parts.mode == Mode::lite ? folders.chat : folders.workdir;
  run.spawn.env_set = {{"PATH", cli_.path_value()}};
  for (auto& kv : accounts::ma_env(settings_, rq.account)) run.spawn.env_set.push_back(kv);
  // Keeps the launch alive as long as the PreparedRun, which in `post` lasts through the whole of
  // stream_run.
  run.holds = launch;
  return run;
}

// Copies the set under the lock and kills outside it, so the ended hooks are not held up. The
// shared pointers keep a child object valid even if its hook erases it meanwhile. Does not wait
// for the runs to finish.
void Chat::stop() {
  std::set<std::shared_ptr<ChildProcess>> all;
  {
    std::lock_guard<std::mutex> hold(mu_);
    all = running_;
  }
  for (const auto& c : all) c->kill_group();
}

http::Reply Chat::post(const http::Request& rq) {
  ChatRequest in = parse_request(rq.body);
  if (in.prompt.empty()) return http::error_reply(ERR_PROMPT_REQUIRED, 400);
  // A session id becomes a `--resume` argument of its own and a file name of the CLI.
  if (!in.session_id.empty() && !transcripts::safe_session_id(in.session_id))
    return http::error_reply(ERR_BAD_SESSION_ID, 400);
  // The request is captured by value because the callback can run after this function has
  // returned; `this` must still exist then.
  return http::ndjson_lines([this, in](const http::StreamWrite& write) {
    StreamHooks hooks;
    Settings& settings = settings_;
    engine::Live& live = live_;
    hooks.on_line = [&live, &settings](std::string_view line) {
      live.chat_capture(line, [&settings](const std::string& sid) { settings.mark_chat_session(sid); });
    };
    hooks.set_active = [&live](bool on) { live.set_chat_active(on); };
    hooks.clear_live = [&live] { live.clear_live(LIVE_KEY, {}); };
    hooks.started = [this](const std::shared_ptr<ChildProcess>& c) {
      std::lock_guard<std::mutex> hold(mu_);
      running_.insert(c);
    };
    hooks.ended = [this](const std::shared_ptr<ChildProcess>& c) {
      std::lock_guard<std::mutex> hold(mu_);
      running_.erase(c);
    };
    PreparedRun run;
    // By now the reply is a stream, so a failure in `prepare` is reported as an error line instead
    // of a status code. No hook has run yet, so there is nothing to undo.
    try {
      run = prepare(in);
    } catch (const std::exception& e) {
      http::NdjsonWriter(write).line(Json{{"type", ERROR_EVENT}, {"error", e.what()}});
      return;
    }
    stream_run(run.spawn, write, keepalive_, drain_grace_, hooks);
  });
}

}  // namespace mossdeck::chat
