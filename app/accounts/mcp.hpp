// The MCP servers of one account (the default login "main" or a profile), through the
// CLI's own `mcp` commands run with that account's CLAUDE_CONFIG_DIR in the working
// folder. Nothing of the MCP configuration is read or written here.
//
// Sign-in slot (one for the process): empty → running (`mcp login` in a pseudo-terminal,
// a watcher reading its output for the authorisation address) → ended (exit code known,
// address kept) → replaced by the next start, which kills a predecessor still running.
// A sign-in never outlives its time limit. Only the watcher reads the terminal; typed
// input and the watcher's close are serialised on the terminal itself.
#pragma once

#include "foundation/json.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace mossdeck {
class Clock;
class Cli;
class Settings;
}  // namespace mossdeck

namespace mossdeck::accounts {

//! Errors of the MCP operations.
inline constexpr const char* ERR_NAME_URL_INVALID = "name/url invalid";
inline constexpr const char* ERR_NAME_REQUIRED = "name required";
inline constexpr const char* ERR_NAME_INVALID = "name invalid";
inline constexpr const char* ERR_NO_LOGIN = "no login in progress";
inline constexpr const char* ERR_INPUT_INVALID = "invalid input";
inline constexpr const char* ERR_LIST_FAILED = "list_failed: ";
inline constexpr const char* ERR_ADD_FAILED = "add failed";
inline constexpr const char* ERR_REMOVE_FAILED = "remove failed";
//! How the CLI marks connectors that come with the account on the vendor's web app.
inline constexpr const char* WEB_APP_PREFIX = "claude.ai ";
//! Characters of a cleaned server name, and of a CLI error passed on.
inline constexpr std::size_t MCP_NAME_MAX = 40;
inline constexpr std::size_t CLI_ERROR_MAX = 300;

//! One listing line as a server entry (`name`, `url`, `type`, `claudeai`, `connected`,
//! `needs_auth`), or null when the line is no remote server.
Json parse_mcp_line(std::string_view line);
//! Every server of a `mcp list` output.
Json parse_mcp_list(std::string_view out);
//! A name with every character but ASCII letters, digits, "_" and "-" removed, cut to 40.
std::string clean_mcp_name(std::string_view name);

//! Time limits (seconds) and the list cache's lifetime.
struct McpTimes {
  double list = 40;
  double change = 30;
  double login = 600;
  double list_ttl = 60;
  double watch_slice = 2;
};

class McpAccounts {
 public:
  McpAccounts(Settings& settings, Cli& cli, const Clock& clock, McpTimes times = {});
  ~McpAccounts();

  //! `servers`, `fetched_at`; or `error`.
  Json list(const std::string& id);
  //! `ok` and the cleaned `name`; or `error`.
  Json add(const std::string& id, const Json& name, const Json& url);
  Json remove(const std::string& id, const Json& name);
  //! Start `mcp login` in a pseudo-terminal: `ok` true; or `error`.
  Json login(const std::string& id, const Json& name);
  //! `running`, `done`, and with a sign-in `ok`, `url`, `aid`, `name`.
  Json login_status() const;
  //! Type a line into the running sign-in.
  Json login_input(const Json& text);

 private:
  struct Login;
  static void watch(std::shared_ptr<Login> run, McpAccounts* self);
  void drop(const std::string& id);

  Settings& settings_;
  Cli& cli_;
  const Clock& clock_;
  McpTimes times_;
  std::mutex cache_mu_;
  std::map<std::string, std::pair<double, Json>> cache_;  //!< account → (time, listing)
  std::mutex login_mu_;         //!< starting a sign-in
  mutable std::mutex slot_mu_;  //!< the slot pointer
  std::shared_ptr<Login> slot_;
  std::shared_ptr<std::mutex> alive_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  //!< watchers outliving us do nothing
};

}  // namespace mossdeck::accounts
