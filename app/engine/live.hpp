// Live activity: what each running card (and the chat, key "chat") is doing right now.
//
// Every structure here is in memory only and guarded by one lock, the live lock. It is
// held for short in-memory updates and for taking the snapshot, never for file or
// database work, and never together with the database lock. Keys are card ids as text.
//
//   live       key → the last tool call: tool, target, time, count of tool calls
//   log        the last 120 tool calls of all runs and the chat, oldest first
//   goal       key → goal widget: condition, turns, last goal-check reason, time
//   delegate   key → the sub-agent most recently delegated to
//   delegated  key → every sub-agent delegated to in this run, in order
//   bg         key → the last background delegation: agent, time
//   procs      key → the CLI child of a running card (stop, force-done and `alive`)
//   chat_active  a chat run is streaming
//
// A card's entries appear with its first tool call and vanish with `clear_live` at the
// end of its run; the log keeps the last 120 events across runs.
#pragma once

#include "foundation/json.hpp"

#include "foundation/clock.hpp"
#include "http/message.hpp"

#include <nlohmann/json.hpp>
#include <pthread.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mossdeck {
class ChildProcess;
class Store;
}

namespace mossdeck::engine {

inline constexpr std::size_t LIVE_LOG_MAX = 120;       //!< activity log length
inline constexpr std::size_t SNAPSHOT_LOG = 40;        //!< log entries in a snapshot
inline constexpr std::size_t GOAL_REASON_CHARS = 300;  //!< goal-check reason kept
inline constexpr std::size_t BG_SHORT_RESULT = 600;    //!< a punt's answer is shorter
inline constexpr long long BG_RESUME_CAP = 2;          //!< automatic resumes a card ever gets

//! A short description of what a tool call works on, from its input object.
std::string tool_target(const std::string& tool, const Json& input);
//! The same from the members of an input that were already looked up (the stream reader
//! does not build a JSON object per event); `get(member)` returns "" for a missing member.
std::string tool_target(std::string_view tool, const std::function<std::string(const char*)>& get);

//! "Will report back / wait / continue" phrasing of a short answer (case-insensitive).
bool bg_punt_phrase(const std::string& text);

//! The live lock: held for a few hundred nanoseconds at a time by up to one thread per
//! running card, so it spins briefly before sleeping instead of going to the kernel on
//! every contended event.
class LiveLock {
 public:
  LiveLock();
  ~LiveLock();
  LiveLock(const LiveLock&) = delete;
  LiveLock& operator=(const LiveLock&) = delete;
  void lock();
  void unlock();
  bool try_lock();

 private:
  pthread_mutex_t m_;
};

class Live {
 public:
  //! A tool call and a delegation, as the stream reader collects them.
  struct ToolCall {
    std::string tool, target;
  };
  struct Delegation {
    std::string agent;
    bool background = false;
  };

  explicit Live(const Clock& clock);

  //! Record what one read of a run's output held, under one hold of the lock: every tool
  //! call (activity and log, in order) and every delegation. Empties both lists.
  void record(const std::string& key, const std::string& agent, std::vector<ToolCall>& calls,
              std::vector<Delegation>& delegations);

  //! Record a tool call: the key's activity and one entry of the log.
  void set_live(const std::string& key, const std::string& agent, const std::string& tool,
                const std::string& target);
  //! Create or update the goal widget; `turns` and `reason` change only when given.
  void set_goal_live(const std::string& key, const std::string& cond, std::optional<long long> turns = std::nullopt,
                     std::optional<std::string> reason = std::nullopt);
  //! Record a delegation to `agent`, in the background when `background`.
  void record_delegation(const std::string& key, const std::string& agent, bool background);
  //! Register the CLI child of a running card's run `run_seq` (0: no number).
  void register_proc(const std::string& key, std::shared_ptr<ChildProcess> proc, long long run_seq = 0);
  //! Kill the registered child's whole process group. False when no child is registered.
  bool kill(const std::string& key);
  //! Kill every registered child (shutdown).
  void kill_all();
  //! True when a child is registered under the key.
  bool has_proc(const std::string& key) const;
  //! Remove every entry of the key (not the log), then its waiting marker in `waiting_dir`.
  //! With `run_seq` given, nothing is removed once a later run of the key has registered
  //! its child: the entries are that run's by then.
  void clear_live(const std::string& key, const std::filesystem::path& waiting_dir, long long run_seq = 0);
  //! The chat run is streaming, or stopped.
  void set_chat_active(bool on);
  //! Feed one line of a chat run's output: tool calls show under "chat"; a session id is
  //! handed to `mark_session`.
  void chat_capture(std::string_view line, const std::function<void(const std::string&)>& mark_session);

  //! Did the run only hand its work to the background? (A background delegation in this
  //! run; or a delegation and a short answer promising to wait, continue or report.)
  bool is_bg_punt(const std::string& key, const std::string& result_text) const;

  //! The live snapshot of GET /api/events, the structures taken in one hold of the lock
  //! and the waiting markers read afterwards.
  Json snapshot(const std::filesystem::path& waiting_dir) const;

  //! Copies for tests and the benchmarks.
  std::size_t log_size() const;
  std::optional<Json> activity(const std::string& key) const;
  std::optional<Json> goal(const std::string& key) const;
  std::vector<std::string> delegated(const std::string& key) const;
  bool has_bg(const std::string& key) const;

 private:
  struct Activity {
    std::string tool, target;
    double ts = 0;
    long long n = 0;
  };
  struct LogEntry {
    std::string card_id, agent, tool, target;
    double ts = 0;
  };
  struct Goal {
    std::string cond, reason;
    long long turns = 0;
    double ts = 0;
  };
  struct Bg {
    std::string agent;
    double ts = 0;
  };

  const Clock& clock_;
  mutable LiveLock lock_;
  std::map<std::string, Activity> live_;
  std::deque<LogEntry> log_;
  std::map<std::string, Goal> goal_;
  std::map<std::string, std::string> delegate_;
  std::map<std::string, std::vector<std::string>> delegated_;
  std::map<std::string, Bg> bg_;
  std::map<std::string, std::shared_ptr<ChildProcess>> procs_;
  std::map<std::string, long long> proc_runs_;  //!< the run each registered child is of
  bool chat_active_ = false;
};

//! Queue the automatic resume of a card whose run only delegated to the background:
//! back to `todo`, resuming `session_id` with the resume prompt, with the run's result
//! shown meanwhile. Refused (false) without a session id, when the card is no longer
//! running, or once it had `BG_RESUME_CAP` automatic resumes (`card_states::bg_resume`
//! with this subsystem's prompt and cap, in a transaction of its own).
bool bg_resume(Store& store, long long card_id, const std::string& session_id, const std::string& result_text,
               long long run_seq = 0);

//! GET /api/events.
http::Reply events_reply(const Live& live, const std::filesystem::path& waiting_dir);

}  // namespace mossdeck::engine
