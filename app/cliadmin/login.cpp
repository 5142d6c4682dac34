#include "cliadmin/login.hpp"

#include "foundation/cli.hpp"
#include "foundation/platform.hpp"
#include "foundation/process.hpp"
#include "foundation/text.hpp"

#include <thread>

namespace mossdeck::cliadmin {

namespace {

//! How long one read of the watcher waits before it looks whether the CLI has exited.
constexpr double WATCH_SLICE = 0.5;
//! Words of the CLI's request for a code, lower case.
constexpr std::string_view CODE_WORDS[] = {"paste", "code:", "enter your", "authorization code"};

}  // namespace

std::optional<std::string> login_url_in(std::string_view line) {
  // A whole line is complete, so its end also ends an address.
  std::string whole(line);
  whole.push_back('\n');
  return text::address_in(whole);
}

bool asks_for_code(std::string_view text) {
  std::string low = text::lower(text::valid_utf8(text));
  for (auto w : CODE_WORDS)
    if (low.find(w) != std::string::npos) return true;
  return false;
}

std::optional<std::string> clean_code(std::string_view code, std::string& error) {
  std::string c = text::trim(text::valid_utf8(code));
  if (c.empty()) {
    error = MSG_NO_ACTIVE_LOGIN;
    return std::nullopt;
  }
  for (unsigned char ch : c)
    if (ch < 0x20 || ch == 0x7f) {
      error = MSG_BAD_CODE;
      return std::nullopt;
    }
  return c;
}

void LoginOutput::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::size_t nl;
  while ((nl = pending_.find('\n')) != std::string::npos) {
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    whole_line(line);
  }
  // The prompt for a code comes without a line end, and the CLI then waits for it.
  if (!needs_code_ && asks_for_code(pending_)) needs_code_ = true;
}

void LoginOutput::finish() {
  if (!pending_.empty()) whole_line(pending_);
  pending_.clear();
}

void LoginOutput::whole_line(std::string_view line) {
  std::string decoded = text::valid_utf8(line);
  if (url_.empty())
    if (auto u = login_url_in(decoded)) url_ = *u;
  if (asks_for_code(decoded)) needs_code_ = true;
}

//! One login: its process and what its output said.
struct Login::Run {
  std::shared_ptr<ChildProcess> proc;
  std::string config_dir;
  std::mutex mu;     //!< guards `out`; the watcher holds the run, never the slot
  LoginOutput out;
};

Login::Login(Cli& cli, Ended on_end) : cli_(cli), on_end_(std::move(on_end)) {}

Login::~Login() {
  std::lock_guard<std::mutex> hold(mu_);
  if (run_ && run_->proc) run_->proc->kill_group();
}

Json Login::start(const std::string& config_dir) {
  std::shared_ptr<Run> before;
  {
    std::lock_guard<std::mutex> hold(mu_);
    before = run_;
  }
  if (before && before->proc && before->proc->alive()) before->proc->kill_group();
  SpawnOptions o;
  o.argv = {cli_.bin(), "auth", "login", "--claudeai"};
  o.env_set = {{"PATH", cli_.path_value()}};
  // The default login is the CLI's own folder, whatever the server was started with.
  if (config_dir.empty()) o.env_unset = {"CLAUDE_CONFIG_DIR"};
  else o.env_set.emplace_back("CLAUDE_CONFIG_DIR", config_dir);
  o.merge_stderr = true;
  o.input_pipe = true;
  std::string error;
  auto proc = cli_.platform().start(o, error);
  if (!proc) return Json{{"ok", false}, {"error", error}};
  auto run = std::make_shared<Run>();
  run->proc = proc;
  run->config_dir = config_dir;
  {
    std::lock_guard<std::mutex> hold(mu_);
    run_ = run;
  }
  std::thread([run, on_end = on_end_] { watch(run, on_end); }).detach();
  return Json{{"ok", true}};
}

void Login::watch(std::shared_ptr<Run> run, Ended on_end) {
  try {
    std::string chunk;
    while (true) {
      chunk.clear();
      auto r = run->proc->read_output(WATCH_SLICE, chunk);
      if (r == ChildProcess::Read::end) break;
      if (r == ChildProcess::Read::idle) {
        // A helper the CLI started (the browser opener) may keep the pipe open after the
        // CLI itself has gone; the login is over all the same.
        if (run->proc->exited()) break;
        continue;
      }
      std::lock_guard<std::mutex> hold(run->mu);
      run->out.feed(chunk);
    }
    {
      std::lock_guard<std::mutex> hold(run->mu);
      run->out.finish();
    }
    run->proc->wait();
  } catch (...) {
    // Read errors end the watch quietly.
  }
  if (on_end) on_end(run->config_dir);
}

Json Login::state() const {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> hold(mu_);
    run = run_;
  }
  if (!run) return Json{{"url", ""}, {"needs_code", false}};
  std::lock_guard<std::mutex> hold(run->mu);
  return Json{{"url", run->out.url()}, {"needs_code", run->out.needs_code()}};
}

Json Login::send_code(std::string_view code) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> hold(mu_);
    run = run_;
  }
  if (!run || !run->proc || !run->proc->alive() || run->proc->exited())
    return Json{{"ok", false}, {"error", MSG_NO_ACTIVE_LOGIN}};
  std::string error;
  auto c = clean_code(code, error);
  if (!c) return Json{{"ok", false}, {"error", error}};
  if (!run->proc->write_input(*c + "\n", error)) return Json{{"ok", false}, {"error", error}};
  return Json{{"ok", true}};
}

}  // namespace mossdeck::cliadmin
