/*
 * Keeps the in-memory picture of what each run and the chat are doing, and turns it into the
 * events reply. Tool calls arrive through record(), directly or by way of set_live() and
 * chat_capture(), and update both the key's activity and the shared log. Child processes are
 * registered per key, so that kill() can reach them and clear_live() can tell an old run from a
 * newer one. Methods copy what they need under lock_ and do the slow work, such as signals, JSON
 * and marker files, after releasing it.
 */
#include "engine/live.hpp"

#include "foundation/pattern.hpp"
#include "engine/texts.hpp"
#include "foundation/card_states.hpp"
#include "foundation/process.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

namespace mossdeck::engine {

namespace {

// "/a/b.txt" gives "b.txt"; a path without a slash comes back whole, and one ending in a slash
// gives "".
std::string base_name(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const Pattern& bg_punt_re() {
  // Built on the first call and shared afterwards; C++ makes the initialisation of a local static
  // thread-safe.
  static const Pattern p(
      "백그라운드|기다려|잠시만|완료되면|이어서 (?:정리|검수|진행)|보고(?:해|드리)|in the background|report back|"
      "will (?:review|report|continue)|running in the background",
      true);
  return p;
}

// Reads at most the first 4096 bytes. A missing or unopenable file gives nullopt, while an empty
// one gives an empty string, so its key still appears among the waiting cards.
std::optional<std::string> read_marker(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream f(file, std::ios::binary);
  if (!f) return std::nullopt;
  std::string buf(4096, '\0');
  f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  buf.resize(static_cast<std::size_t>(f.gcount()));
  // The 4096-byte cut can split a multi-byte character, so the bytes go through valid_utf8 before
  // they reach JSON.
  return text::trim(text::valid_utf8(buf));
}

}  // namespace

// The tool name decides which input member is shown. Grep and Glob fall back from an empty pattern
// to the path, Task and Agent from an empty subagent_type to the description. Tools not named here
// give "".
std::string tool_target(std::string_view tool, const std::function<std::string(const char*)>& get) {
  if (tool == "Read" || tool == "Edit" || tool == "Write" || tool == "NotebookEdit") return base_name(get("file_path"));
  if (tool == "Grep" || tool == "Glob") {
    std::string p = get("pattern");
    return p.empty() ? get("path") : p;
  }
  if (tool == "Bash") return text::head(get("command"), 40);
  if (tool == "WebFetch") return get("url");
  if (tool == "WebSearch") return get("query");
  if (tool == "Task" || tool == "Agent") {
    std::string s = get("subagent_type");
    return s.empty() ? get("description") : s;
  }
  return "";
}

std::string tool_target(const std::string& tool, const Json& input) {
  // Adapts a JSON input to the lookup form: an input that is no object, a missing member and a
  // non-string value all read as "".
  return tool_target(tool, [&](const char* member) -> std::string {
    if (!input.is_object()) return "";
    auto it = input.find(member);
    return (it != input.end() && it->is_string()) ? it->get<std::string>() : std::string();
  });
}

bool bg_punt_phrase(const std::string& text) { return bg_punt_re().found(text); }

LiveLock::LiveLock() {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
  // The adaptive type is a glibc extension that spins before sleeping; where the macro is not
  // defined, the mutex keeps the default type.
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
  pthread_mutex_init(&m_, &a);
  pthread_mutexattr_destroy(&a);
}

LiveLock::~LiveLock() { pthread_mutex_destroy(&m_); }
void LiveLock::lock() { pthread_mutex_lock(&m_); }
void LiveLock::unlock() { pthread_mutex_unlock(&m_); }
bool LiveLock::try_lock() { return pthread_mutex_trylock(&m_) == 0; }

Live::Live(const Clock& clock) : clock_(clock) {}

void Live::set_live(const std::string& key, const std::string& agent, const std::string& tool,
                    const std::string& target) {
  // Copies the strings into a one-element list, because record() swaps them out and clears the
  // list it is given.
  std::vector<ToolCall> calls{{tool, target}};
  std::vector<Delegation> none;
  record(key, agent, calls, none);
}

void Live::record(const std::string& key, const std::string& agent, std::vector<ToolCall>& calls,
                  std::vector<Delegation>& delegations) {
  if (calls.empty() && delegations.empty()) return;
  // Everything that allocates happens before the lock is taken; inside, only moves.
  double now = clock_.now();
  std::vector<LogEntry> entries;
  entries.reserve(calls.size());
  // Tool and target are copied here since the swap below takes the strings of the last call.
  for (auto& c : calls) entries.push_back({key, agent, c.tool, c.target, now});
  std::vector<std::string> agents;
  agents.reserve(delegations.size());
  for (auto& d : delegations) agents.push_back(d.agent);
  // Declared outside the locked block, so evicted entries are freed after the lock is released.
  std::vector<LogEntry> dropped;
  {
    std::lock_guard<LiveLock> hold(lock_);
    if (!calls.empty()) {
      auto it = live_.find(key);
      if (it == live_.end()) it = live_.emplace(key, Activity{}).first;
      Activity& a = it->second;
      // Only the last call of the batch becomes the activity. The swap leaves the old strings in
      // calls, where clear() disposes of them after the lock.
      a.tool.swap(calls.back().tool);
      a.target.swap(calls.back().target);
      a.ts = now;
      // Counts the whole batch: a count of 3 and two new calls give 5.
      a.n += static_cast<long long>(calls.size());
      for (auto& e : entries) log_.push_back(std::move(e));
      // With 119 entries and 3 new ones the log reaches 122, so the 2 oldest leave.
      while (log_.size() > LIVE_LOG_MAX) {
        dropped.push_back(std::move(log_.front()));
        log_.pop_front();
      }
    }
    if (!delegations.empty()) {
      auto& list = delegated_[key];
      for (std::size_t k = 0; k < delegations.size(); ++k) {
        list.push_back(agents[k]);
        // A later foreground delegation leaves this entry alone: after a background A and a
        // foreground B, bg_ still names A while delegate_ names B.
        if (delegations[k].background) bg_[key] = Bg{delegations[k].agent, now};
      }
      delegate_[key] = delegations.back().agent;
    }
  }
  calls.clear();
  delegations.clear();
}

void Live::set_goal_live(const std::string& key, const std::string& cond, std::optional<long long> turns,
                         std::optional<std::string> reason) {
  double now = clock_.now();
  std::lock_guard<LiveLock> hold(lock_);
  auto it = goal_.find(key);
  // A new goal starts with 0 turns and no reason; an existing one keeps both unless the caller
  // passes new values.
  if (it == goal_.end()) it = goal_.emplace(key, Goal{cond, "", 0, now}).first;
  it->second.cond = cond;
  if (turns) it->second.turns = *turns;
  if (reason) it->second.reason = *reason;
  it->second.ts = now;
}

void Live::record_delegation(const std::string& key, const std::string& agent, bool background) {
  double now = clock_.now();
  std::lock_guard<LiveLock> hold(lock_);
  delegate_[key] = agent;
  delegated_[key].push_back(agent);
  if (background) bg_[key] = Bg{agent, now};
}

void Live::register_proc(const std::string& key, std::shared_ptr<ChildProcess> proc, long long run_seq) {
  std::lock_guard<LiveLock> hold(lock_);
  procs_[key] = std::move(proc);
  // Remembered so that clear_live() can tell whose entries the key now holds.
  proc_runs_[key] = run_seq;
}

bool Live::kill(const std::string& key) {
  std::shared_ptr<ChildProcess> proc;
  {
    std::lock_guard<LiveLock> hold(lock_);
    auto it = procs_.find(key);
    if (it == procs_.end()) return false;
    // The copied pointer keeps the child object alive even if clear_live() erases the entry before
    // the signal is sent.
    proc = it->second;
  }
  if (proc) proc->kill_group();
  return true;
}

void Live::kill_all() {
  std::vector<std::shared_ptr<ChildProcess>> all;
  {
    std::lock_guard<LiveLock> hold(lock_);
    for (auto& [k, p] : procs_) all.push_back(p);
  }
  for (auto& p : all)
    if (p) p->kill_group();
}

bool Live::has_proc(const std::string& key) const {
  std::lock_guard<LiveLock> hold(lock_);
  return procs_.count(key) > 0;
}

void Live::clear_live(const std::string& key, const std::filesystem::path& waiting_dir, long long run_seq) {
  {
    std::lock_guard<LiveLock> hold(lock_);
    auto owner = proc_runs_.find(key);
    // If run 5 has registered its child, a late call for run 4 returns here and leaves the waiting
    // marker in place too. A run_seq of 0 skips the check and clears regardless.
    if (run_seq != 0 && owner != proc_runs_.end() && owner->second > run_seq) return;
    proc_runs_.erase(key);
    live_.erase(key);
    delegate_.erase(key);
    delegated_.erase(key);
    bg_.erase(key);
    goal_.erase(key);
    procs_.erase(key);
  }
  // An empty directory would turn the path below into a bare key relative to the process's current
  // folder.
  if (waiting_dir.empty()) return;
  std::error_code ec;
  // The error_code overload reports failure without throwing, and a marker that does not exist is
  // no error.
  std::filesystem::remove(waiting_dir / key, ec);
}

void Live::set_chat_active(bool on) {
  std::lock_guard<LiveLock> hold(lock_);
  chat_active_ = on;
}

void Live::chat_capture(std::string_view line, const std::function<void(const std::string&)>& mark_session) {
  std::string t = text::trim(line);
  if (t.empty()) return;
  auto ev = text::parse(t);
  if (!ev || !ev->is_object()) return;
  std::string sid = text::str(*ev, "session_id");
  // Comes before the type check, so an event of a different type can deliver the session id too.
  if (!sid.empty() && mark_session) mark_session(sid);
  if (text::str(*ev, "type") != "assistant") return;
  // A missing message becomes a null value, which the object check below turns away.
  const Json& msg = ev->contains("message") ? (*ev)["message"] : Json();
  if (!msg.is_object() || !msg.contains("content") || !msg["content"].is_array()) return;
  for (const auto& block : msg["content"]) {
    if (!block.is_object() || text::str(block, "type") != "tool_use") continue;
    std::string name = text::str(block, "name");
    // The chat has no agent name, so it is recorded as "". A block without input still counts as a
    // tool call, with an empty target.
    set_live("chat", "", name, tool_target(name, block.contains("input") ? block["input"] : Json()));
  }
}

// A background delegation decides on its own, whatever the answer says. Otherwise three things
// must hold: some delegation, an answer under BG_SHORT_RESULT and a matching phrase. An answer of
// 599 characters can qualify, one of 600 cannot.
bool Live::is_bg_punt(const std::string& key, const std::string& result_text) const {
  bool has_bg = false, delegated = false;
  {
    std::lock_guard<LiveLock> hold(lock_);
    has_bg = bg_.count(key) > 0;
    auto it = delegated_.find(key);
    delegated = it != delegated_.end() && !it->second.empty();
  }
  if (has_bg) return true;
  return delegated && text::length(result_text) < BG_SHORT_RESULT && bg_punt_phrase(result_text);
}

namespace {

//! An object to be filled with `put`, room made for `n` members.
Json object_for(std::size_t n) {
  Json o = Json::object();
  o.get_ref<Json::object_t&>().reserve(n);
  return o;
}
//! Appends a member whose key is known not to be there yet.
void put(Json& o, std::string key, Json value) {
  // Appends to the underlying container without searching for the key, so a repeated key would end
  // up in the object twice. The maps copied in snapshot() have unique keys, which meets this
  // condition.
  o.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
}

}  // namespace

Json Live::snapshot(const std::filesystem::path& waiting_dir) const {
  const double now = clock_.now();
  // Copied under the lock, turned into JSON after it: the runs that report tool calls
  // wait for the copy only.
  std::vector<std::pair<std::string, Activity>> live;
  std::vector<LogEntry> log;
  std::vector<std::pair<std::string, std::string>> delegate;
  std::vector<std::pair<std::string, std::vector<std::string>>> delegated;
  std::vector<std::pair<std::string, bool>> alive;
  std::vector<std::pair<std::string, Bg>> bg;
  std::vector<std::pair<std::string, Goal>> goal;
  bool chat_active = false;
  {
    std::lock_guard<LiveLock> hold(lock_);
    live.assign(live_.begin(), live_.end());
    // Keeps the newest entries: a log of 120 skips 80 and copies 40, while a log of 25 is copied
    // whole.
    std::size_t skip = log_.size() > SNAPSHOT_LOG ? log_.size() - SNAPSHOT_LOG : 0;
    log.assign(log_.begin() + static_cast<std::ptrdiff_t>(skip), log_.end());
    chat_active = chat_active_;
    delegate.assign(delegate_.begin(), delegate_.end());
    delegated.assign(delegated_.begin(), delegated_.end());
    // The runner's own state: a child counts as alive until its pump has reaped it.
    alive.reserve(procs_.size());
    // A key registered with a null child is listed as not alive instead of being left out.
    for (const auto& [k, p] : procs_) alive.emplace_back(k, p ? p->alive() : false);
    bg.assign(bg_.begin(), bg_.end());
    goal.assign(goal_.begin(), goal_.end());
  }
  Json live_j = object_for(live.size()), idle_j = object_for(live.size());
  for (auto& [k, a] : live) {
    Json entry = object_for(4);
    put(entry, "tool", std::move(a.tool));
    put(entry, "target", std::move(a.target));
    put(entry, "ts", a.ts);
    put(entry, "n", a.n);
    // The time since the last tool call, rounded to a whole number: 12.4 becomes 12. The key is
    // copied here because the next line moves it away.
    put(idle_j, k, static_cast<long long>(std::nearbyint(now - a.ts)));
    put(live_j, std::move(k), std::move(entry));
  }
  Json log_j = Json::array();
  log_j.get_ref<Json::array_t&>().reserve(log.size());
  for (auto& e : log) {
    Json entry = object_for(5);
    put(entry, "card_id", std::move(e.card_id));
    put(entry, "agent", std::move(e.agent));
    put(entry, "tool", std::move(e.tool));
    put(entry, "target", std::move(e.target));
    put(entry, "ts", e.ts);
    log_j.push_back(std::move(entry));
  }
  Json delegate_j = object_for(delegate.size());
  for (auto& [k, v] : delegate) put(delegate_j, std::move(k), std::move(v));
  Json delegated_j = object_for(delegated.size());
  for (auto& [k, v] : delegated) put(delegated_j, std::move(k), Json(std::move(v)));
  Json alive_j = object_for(alive.size()), waiting_j = Json::object();
  for (auto& [k, on] : alive) {
    if (!waiting_dir.empty()) {
      // Markers are looked up just for keys with a registered child, so a leftover file of another
      // card does not show. This must precede the put() below, which moves the key.
      if (auto marker = read_marker(waiting_dir / k)) waiting_j[k] = *marker;
    }
    put(alive_j, std::move(k), on);
  }
  Json bg_j = object_for(bg.size());
  for (auto& [k, b] : bg) {
    Json entry = object_for(2);
    put(entry, "agent", std::move(b.agent));
    put(entry, "ts", b.ts);
    put(bg_j, std::move(k), std::move(entry));
  }
  Json goal_j = object_for(goal.size());
  for (auto& [k, g] : goal) {
    Json entry = object_for(4);
    put(entry, "cond", std::move(g.cond));
    put(entry, "turns", g.turns);
    put(entry, "reason", std::move(g.reason));
    put(entry, "ts", g.ts);
    put(goal_j, std::move(k), std::move(entry));
  }
  // The ten members are present even when empty, so a reader of the reply need not test for them.
  Json out = object_for(10);
  put(out, "live", std::move(live_j));
  put(out, "log", std::move(log_j));
  put(out, "chat_active", chat_active);
  put(out, "delegate", std::move(delegate_j));
  put(out, "delegated", std::move(delegated_j));
  put(out, "alive", std::move(alive_j));
  put(out, "idle", std::move(idle_j));
  put(out, "bg", std::move(bg_j));
  put(out, "waiting", std::move(waiting_j));
  put(out, "goal", std::move(goal_j));
  return out;
}

std::size_t Live::log_size() const {
  std::lock_guard<LiveLock> hold(lock_);
  return log_.size();
}

std::optional<Json> Live::activity(const std::string& key) const {
  std::lock_guard<LiveLock> hold(lock_);
  auto it = live_.find(key);
  if (it == live_.end()) return std::nullopt;
  // Builds the JSON while the lock is held, as the iterator is valid only as long as no other
  // thread erases the key.
  return Json{{"tool", it->second.tool}, {"target", it->second.target}, {"ts", it->second.ts}, {"n", it->second.n}};
}

std::optional<Json> Live::goal(const std::string& key) const {
  std::lock_guard<LiveLock> hold(lock_);
  auto it = goal_.find(key);
  if (it == goal_.end()) return std::nullopt;
  const Goal& g = it->second;
  return Json{{"cond", g.cond}, {"turns", g.turns}, {"reason", g.reason}, {"ts", g.ts}};
}

std::vector<std::string> Live::delegated(const std::string& key) const {
  std::lock_guard<LiveLock> hold(lock_);
  auto it = delegated_.find(key);
  // Returns a copy, so the caller can use the list after the lock is gone; an unknown key gives an
  // empty one.
  return it == delegated_.end() ? std::vector<std::string>{} : it->second;
}

bool Live::has_bg(const std::string& key) const {
  std::lock_guard<LiveLock> hold(lock_);
  return bg_.count(key) > 0;
}

bool bg_resume(Store& store, long long card_id, const std::string& session_id, const std::string& result_text,
               long long run_seq) {
  return store.with([&](Db& db) {
    return card_states::bg_resume(db, card_id, session_id, result_text, BG_RESUME_PROMPT, BG_RESUME_CAP, store.now(),
                                  run_seq);
  });
}

http::Reply events_reply(const Live& live, const std::filesystem::path& waiting_dir) {
  http::Reply r;
  // By now the lock is released, so writing out the text does not hold up threads that record tool
  // calls.
  r.body = text::dump(live.snapshot(waiting_dir));
  return r;
}

}  // namespace mossdeck::engine
