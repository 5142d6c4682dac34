/*
 * Runs the CLI's `mcp` commands under one account's environment and turns their text output into
 * Json. Listing, adding and removing wait for the command to end; a listing is cached per account
 * and dropped after a change has run or a sign-in has ended. A sign-in runs in a pseudo-terminal
 * held in a single slot, while a detached thread looks for the address, enforces the time limit
 * and waits for the process. login fills the slot; login_status and login_input copy its pointer
 * under a short lock and work on the copy.
 */
#include "accounts/mcp.hpp"

#include "accounts/profiles.hpp"
#include "accounts/rules.hpp"
#include "foundation/cli.hpp"
#include "foundation/clock.hpp"
#include "foundation/process.hpp"
#include "foundation/pty.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"

#include <cctype>
#include <thread>

namespace mossdeck::accounts {

namespace {

//! Output kept for the address search; older bytes go once it grows past this.
constexpr std::size_t WATCH_BUFFER_MAX = 64 * 1024;
// Trimming keeps a tail, not nothing, so that an address split between two reads can still be
// found: at 65,537 bytes the buffer shrinks to its last 8,192.
constexpr std::size_t WATCH_BUFFER_KEEP = 8 * 1024;

bool blank(char c) { return c == ' ' || c == '\t'; }

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && blank(s[i])) ++i;
  return i;
}

// Bytes from 0x80 up belong to multi-byte UTF-8 characters and are accepted undecoded.
bool word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

//! The rest after the name's colon: address, optional (transport), " - ", status.
bool parse_rest(std::string_view r, Json& e) {
  std::size_t i = skip_blanks(r, 0);
  if (i == 0) return false;
  if (!text::starts_with(r.substr(i), "http://") && !text::starts_with(r.substr(i), "https://")) return false;
  std::size_t u = i;
  while (i < r.size() && !blank(r[i])) ++i;
  std::string url(r.substr(u, i - u));
  std::string type;
  std::size_t j = skip_blanks(r, i);
  // The transport is taken only when the brackets close around at least one word character.
  // Otherwise `j` still points at the "(" and the dash test below refuses the line.
  if (j > i && j < r.size() && r[j] == '(') {
    std::size_t k = j + 1;
    while (k < r.size() && word_char(static_cast<unsigned char>(r[k]))) ++k;
    if (k > j + 1 && k < r.size() && r[k] == ')') {
      type = std::string(r.substr(j + 1, k - j - 1));
      i = k + 1;
      j = skip_blanks(r, i);
    }
  }
  if (j == i || j >= r.size() || r[j] != '-') return false;
  std::size_t s = skip_blanks(r, j + 1);
  if (s == j + 1) return false;
  e["url"] = url;
  e["type"] = type;
  e["status"] = std::string(r.substr(s));
  return true;
}

// The error stream is preferred to the normal output, and the fallback serves when both are blank.
std::string cut_error(const CaptureResult& r, const char* fallback) {
  std::string t = text::trim(r.err);
  if (t.empty()) t = text::trim(r.out);
  if (t.empty()) t = fallback;
  return text::head(text::valid_utf8(t), CLI_ERROR_MAX);
}

// A value that is no string becomes "". remove and login refuse that as a missing name, while
// login_input sends it as a bare line break.
std::string text_of(const Json& v) { return v.is_string() ? text::valid_utf8(v.get<std::string>()) : ""; }

Json error_of(const std::string& e) { return Json{{"error", e}}; }

}  // namespace

// Names may contain colons, so each colon is tried in turn. In `a:b: <address> (HTTP) - Connected`
// the first is followed by "b" and fails; the second gives the name `a:b` and the type `HTTP`.
Json parse_mcp_line(std::string_view raw) {
  const std::string line = text::trim(text::valid_utf8(raw));
  std::string_view l(line);
  // The name is the shortest text up to a colon after which the rest of the line fits.
  for (std::size_t c = l.find(':'); c != std::string_view::npos; c = l.find(':', c + 1)) {
    if (c == 0) continue;
    Json e{{"name", std::string(l.substr(0, c))}};
    if (!parse_rest(l.substr(c + 1), e)) continue;
    const std::string status = e["status"];
    const std::string name = e["name"];
    const std::string low = text::lower(status);
    // "Connected" is matched with its capital, so `Disconnected` does not count. "auth" is sought
    // in the lowered status, so `Needs authentication` and `Auth required` both set `needs_auth`.
    return Json{{"name", name},
                {"url", e["url"]},
                {"type", e["type"]},
                {"claudeai", text::starts_with(name, WEB_APP_PREFIX)},
                {"connected", status.find("✔") != std::string::npos || status.find("Connected") != std::string::npos},
                {"needs_auth", low.find("auth") != std::string::npos}};
  }
  return nullptr;
}

Json parse_mcp_list(std::string_view out) {
  Json servers = Json::array();
  for (const auto& line : text::split(out, '\n')) {
    Json e = parse_mcp_line(line);
    if (!e.is_null()) servers.push_back(std::move(e));
  }
  return servers;
}

// Different inputs can end up the same: `my server` and `myserver` both give `myserver`. This is
// why add returns the name it really used.
std::string clean_mcp_name(std::string_view name) {
  std::string out;
  for (unsigned char c : name)
    if (std::isalnum(c) || c == '_' || c == '-') out += static_cast<char>(c);
  return out.substr(0, MCP_NAME_MAX);
}

//! One sign-in.
struct McpAccounts::Login {
  // The process, account, name and start time are set before the record is shared and stay
  // unchanged, so they are read without the mutex.
  std::shared_ptr<PtyChild> p;
  std::string aid, name;
  double t0 = 0;
  std::mutex mu;  //!< guards `url`
  std::string url;
};

McpAccounts::McpAccounts(Settings& settings, Cli& cli, const Clock& clock, McpTimes times)
    : settings_(settings), cli_(cli), clock_(clock), times_(times) {}

McpAccounts::~McpAccounts() {
  {
    // Waits for a watcher that is just dropping a listing; later ones see false and skip it. Flag
    // and mutex are shared with the thread, so they outlive this object.
    std::lock_guard<std::mutex> hold(*alive_mu_);
    *alive_ = false;
  }
  std::lock_guard<std::mutex> hold(slot_mu_);
  if (slot_ && slot_->p) slot_->p->kill_group();
}

void McpAccounts::drop(const std::string& id) {
  std::lock_guard<std::mutex> hold(cache_mu_);
  cache_.erase(id);
}

namespace {

SpawnOptions mcp_command(const Cli& cli, const Settings& settings, const EnvAdditions& env,
                         std::vector<std::string> args) {
  SpawnOptions o;
  o.argv = {cli.bin(), "mcp"};
  for (auto& a : args) o.argv.push_back(std::move(a));
  o.cwd = settings.runtime().workdir;
  o.env_set = {{"PATH", cli.path_value()}};
  for (const auto& kv : env) o.env_set.push_back(kv);
  return o;
}

}  // namespace

Json McpAccounts::list(const std::string& id) {
  auto env = ma_cli_env(settings_, id);
  if (!env) return error_of(ERR_NOT_FOUND);
  const double now = clock_.now();
  {
    // The lock is released before the command runs, so a slow listing does not hold up other
    // accounts. Two callers that both miss each run the command, and the last to finish sets the
    // entry.
    std::lock_guard<std::mutex> hold(cache_mu_);
    auto it = cache_.find(id);
    if (it != cache_.end() && now - it->second.first < times_.list_ttl) return it->second.second;
  }
  CaptureResult r = run_capture(mcp_command(cli_, settings_, *env, {"list"}), times_.list);
  // Failures return before the cache is written, so the next call asks the CLI again.
  if (!r.started) return error_of(ERR_LIST_FAILED + r.error);
  if (r.timed_out) return error_of(std::string(ERR_LIST_FAILED) + "timed out");
  Json answer{{"servers", parse_mcp_list(r.out)}, {"fetched_at", now}};
  std::lock_guard<std::mutex> hold(cache_mu_);
  cache_[id] = {now, answer};
  return answer;
}

Json McpAccounts::add(const std::string& id, const Json& name_in, const Json& url_in) {
  auto env = ma_cli_env(settings_, id);
  if (!env) return error_of(ERR_NOT_FOUND);
  const std::string name = clean_mcp_name(text_of(name_in));
  const std::string url = text::trim(text_of(url_in));
  bool url_ok = text::starts_with(url, "https://") && url.size() > 8;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) url_ok = false;
  // A leading "-" would make the CLI read the name as an option.
  if (!plain_argument(name) || !url_ok) return error_of(ERR_NAME_URL_INVALID);
  CaptureResult r = run_capture(
      mcp_command(cli_, settings_, *env, {"add", "--scope", "user", "--transport", "http", name, url}), times_.change);
  if (!r.started) return error_of(r.error);
  // Dropped even after a failure or timeout, since the command may have changed the configuration
  // before it ended.
  drop(id);
  if (r.exit_code == 0 && !r.timed_out) return Json{{"ok", true}, {"name", name}};
  return error_of(cut_error(r, ERR_ADD_FAILED));
}

Json McpAccounts::remove(const std::string& id, const Json& name_in) {
  auto env = ma_cli_env(settings_, id);
  if (!env) return error_of(ERR_NOT_FOUND);
  // Only trimmed, not cleaned as in add: the name must match a listed one, which may hold blanks
  // or dots that cleaning would strip.
  const std::string name = text::trim(text_of(name_in));
  if (name.empty()) return error_of(ERR_NAME_REQUIRED);
  if (!plain_argument(name)) return error_of(ERR_NAME_INVALID);
  CaptureResult r = run_capture(mcp_command(cli_, settings_, *env, {"remove", name, "-s", "user"}), times_.change);
  if (!r.started) return error_of(r.error);
  drop(id);
  if (r.exit_code == 0 && !r.timed_out) return Json{{"ok", true}};
  return error_of(cut_error(r, ERR_REMOVE_FAILED));
}

Json McpAccounts::login(const std::string& id, const Json& name_in) {
  auto env = ma_cli_env(settings_, id);
  if (!env) return error_of(ERR_NOT_FOUND);
  const std::string name = text::trim(text_of(name_in));
  if (name.empty()) return error_of(ERR_NAME_REQUIRED);
  if (!plain_argument(name)) return error_of(ERR_NAME_INVALID);
  // Held for the whole start, so that two starts cannot both replace the same predecessor and
  // leave one new process outside the slot. slot_mu_ is taken only briefly, which keeps status
  // calls from waiting on the spawn.
  std::lock_guard<std::mutex> start(login_mu_);
  std::shared_ptr<Login> before;
  {
    std::lock_guard<std::mutex> hold(slot_mu_);
    before = slot_;
  }
  if (before && before->p && !before->p->exited()) before->p->kill_group();
  std::string error;
  auto p = PtyChild::spawn(mcp_command(cli_, settings_, *env, {"login", name}), error);
  // After a failed start the slot still holds the earlier sign-in, and login_status goes on
  // reporting that one.
  if (!p) return error_of(error);
  auto run = std::make_shared<Login>();
  run->p = p;
  run->aid = id;
  run->name = name;
  run->t0 = clock_.now();
  {
    std::lock_guard<std::mutex> hold(slot_mu_);
    slot_ = run;
  }
  // A sign-in can change a server's status, so the account's listing is dropped at the end. The
  // mutex stays held across the call, so the destructor cannot pass between the test and the drop.
  std::thread([run, this, alive = alive_, alive_mu = alive_mu_] {
    watch(run, this);
    std::lock_guard<std::mutex> hold(*alive_mu);
    if (*alive) drop(run->aid);
  }).detach();
  return Json{{"ok", true}};
}

void McpAccounts::watch(std::shared_ptr<Login> run, McpAccounts* self) {
  const double limit = self->times_.login;
  const double slice = self->times_.watch_slice;
  const Clock& clock = self->clock_;
  std::string buffer;
  try {
    while (!run->p->exited()) {
      // An idle read comes back to this test, so a child that prints nothing is still ended after
      // the limit.
      if (clock.now() - run->t0 > limit) {
        run->p->kill_group();
        break;
      }
      std::string chunk;
      auto r = run->p->read(slice, chunk);
      if (r == ChildProcess::Read::end) break;
      if (r == ChildProcess::Read::idle) continue;
      buffer += chunk;
      std::lock_guard<std::mutex> hold(run->mu);
      // The whole buffer is searched, and before it is trimmed, so no bytes are cut unseen. The
      // first address found is kept.
      if (run->url.empty()) {
        if (auto u = address_in(buffer)) run->url = *u;
      }
      if (buffer.size() > WATCH_BUFFER_MAX) buffer.erase(0, buffer.size() - WATCH_BUFFER_KEEP);
    }
  } catch (...) {
    // A failed read ends the watch; the terminal is closed below all the same.
  }
  run->p->close_terminal();
  // The child is given a moment to finish on its own before its group is ended.
  for (int i = 0; i < 20 && !run->p->exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!run->p->exited()) run->p->kill_group();
  // The loop above allows 20 × 50 ms, one second in all. Waiting comes after the kill so that a
  // child that ignores the closed terminal does not block this thread.
  run->p->wait();
}

Json McpAccounts::login_status() const {
  std::shared_ptr<Login> run;
  {
    std::lock_guard<std::mutex> hold(slot_mu_);
    run = slot_;
  }
  if (!run) return Json{{"running", false}, {"done", false}, {"url", ""}};
  // Read once, so `running` and `done` cannot contradict each other when the process ends during
  // this call.
  const bool done = run->p->exited();
  std::lock_guard<std::mutex> hold(run->mu);
  return Json{{"running", !done},     {"done", done},       {"ok", done && run->p->exit_code() == 0},
              {"url", run->url},      {"aid", run->aid},    {"name", run->name}};
}

Json McpAccounts::login_input(const Json& text_in) {
  std::shared_ptr<Login> run;
  {
    std::lock_guard<std::mutex> hold(slot_mu_);
    run = slot_;
  }
  if (!run || run->p->exited() || !run->p->terminal_open()) return error_of(ERR_NO_LOGIN);
  const std::string t = text::trim(text_of(text_in));
  // Control characters would act as keys in the terminal: 0x03 usually interrupts, and a line
  // break would submit a second line.
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7f) return error_of(ERR_INPUT_INVALID);
  std::string error;
  if (!run->p->write(t + "\n", error)) return error_of(error);
  return Json{{"ok", true}};
}

}  // namespace mossdeck::accounts
