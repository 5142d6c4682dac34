// The chat beside the board: one message in, the CLI's own event stream back, line by
// line, while the request stays open. Nothing is queued or stored on the board.
//
// Modes (the lite switch wins over the custom one):
//   lite    a plain assistant in the chat folder: web search only, a fixed system prompt,
//           no settings of the user or any project, no stored session
//   full    like a card in the working folder: commands and mentions expanded, agents,
//           the chosen permission mode, a previous chat session continued
//   custom  full turned on the system itself: the custom-feature rules first, the program
//           and features folders added, full permissions, no agents
//
// The CLI starts from an argument list, never a shell. Its standard error is read while
// it runs (the first ERR_CHARS characters kept), so a CLI that writes a lot there never
// stalls the chat. A page that leaves ends the CLI's whole process group at the next
// write; a CLI that fails or cannot start ends the stream with one `_error` line.
#pragma once

#include "foundation/json.hpp"
#include "foundation/process.hpp"
#include "http/message.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

namespace mossdeck {
class Cli;
class Settings;
class Store;
struct Paths;
struct Runtime;
namespace engine {
class Live;
}
}  // namespace mossdeck

namespace mossdeck::chat {

namespace fs = std::filesystem;

//! The system prompt of the lite mode, passed whole.
inline constexpr const char* LITE_CHAT_SYSTEM =
    "You are a helpful, friendly AI assistant in a lightweight chat. Reply conversationally and clearly, in the "
    "same language the user writes in. Use web search when up-to-date or factual information would help. You "
    "cannot edit files, run commands, or access the user's projects — just chat and search.";
inline constexpr const char* ERR_PROMPT_REQUIRED = "prompt required";
//! The `_error` text of a failing CLI that wrote nothing on standard error.
inline constexpr const char* ERR_LAUNCH_FAILED = "발사 실패";
inline constexpr const char* ERROR_EVENT = "_error";
inline constexpr const char* ERR_BAD_SESSION_ID = "bad session id";
//! Characters of the CLI's standard error an `_error` line carries.
inline constexpr std::size_t ERR_CHARS = 1500;
//! The live-activity key of the chat.
inline constexpr const char* LIVE_KEY = "chat";

enum class Mode { lite, full, custom };

//! The body of POST /api/chat.
struct ChatRequest {
  std::string prompt;  //!< trimmed
  std::string model, session_id, perm, effort, account;
  bool custom = false, lite = false;
};
ChatRequest parse_request(const Json& body);
Mode mode_of(const ChatRequest& rq);

//! The folders a chat run uses.
struct ChatFolders {
  fs::path chat;      //!< the lite mode's working folder
  fs::path workdir;   //!< the current working folder
  fs::path uploads;
  fs::path program;   //!< the program's own folder
  fs::path features;  //!< the custom features folder
};

//! What the command is made of, once the prompt was expanded and the roster built.
struct CommandParts {
  std::string bin;
  Mode mode = Mode::lite;
  std::string prompt;      //!< lite: as typed; otherwise expanded (and the rules in front, custom)
  std::string model_arg;
  std::vector<std::string> perm_args, effort_args, agents_args;
  std::string resume_sid;  //!< "" starts a new session
};

//! The argument vector of a chat run, in the mode's order.
std::vector<std::string> chat_argv(const CommandParts& p, const ChatFolders& f);

//! The hooks of one streamed run.
struct StreamHooks {
  std::function<void(std::string_view)> on_line;  //!< each output line (the chat capture)
  std::function<void(bool)> set_active;           //!< the chat-active flag
  std::function<void()> clear_live;               //!< the chat's live activity
  //! The child once started, and again once it was reaped (a shutdown ends what runs).
  std::function<void(const std::shared_ptr<ChildProcess>&)> started, ended;
};

//! Start the child and carry its output to `write`, a keep-alive line after every
//! `keepalive` seconds of silence; the `_error` line as the class comment says. Returns
//! when the child ended or the page left (the child's group is killed then).
void stream_run(const SpawnOptions& spawn, const http::StreamWrite& write, double keepalive, double drain_grace,
                const StreamHooks& hooks);

//! The chat service: builds the run of a request and streams it.
class Chat {
 public:
  Chat(const Paths& paths, Settings& settings, const Cli& cli, engine::Live& live, Store& store, double keepalive,
       double drain_grace);
  //! POST /api/chat.
  http::Reply post(const http::Request& rq);
  //! A request's run: the mode's command, folder and environment. `holds` keeps a roster
  //! file that left the command line for as long as the run needs it. Throws
  //! std::runtime_error when such a file cannot be written.
  struct PreparedRun {
    SpawnOptions spawn;
    std::shared_ptr<const void> holds;
  };
  PreparedRun prepare(const ChatRequest& rq) const;
  //! Kill every chat's CLI (shutdown): each leads a group of its own and would outlive us.
  void stop();

 private:
  const Paths& paths_;
  Settings& settings_;
  const Cli& cli_;
  engine::Live& live_;
  Store& store_;
  double keepalive_, drain_grace_;
  std::mutex mu_;
  std::set<std::shared_ptr<ChildProcess>> running_;
};

}  // namespace mossdeck::chat
