// The fake CLI: the argument grammar it accepts and the scenario player.
//
// The grammar is the subset of the real CLI's options that Mossdeck uses, and nothing
// more: an option the program does not use is a bug in the caller, so it exits 2 the way
// the real CLI rejects an unknown option. To accept a new option, add a row to the option
// table in grammar.cpp; to add a scenario, add a row to the directive table in
// scenario.cpp.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace fake {

using Json = nlohmann::ordered_json;

//! What the command line asked for.
struct Invocation {
  enum class Kind { run, version, auth_status, mcp_list, auth_login, auth_logout, update, mcp_remove, mcp_add, mcp_login };
  Kind kind = Kind::run;
  bool print = false;                      //!< -p
  std::optional<std::string> prompt;       //!< the positional prompt, when given
  std::string output_format = "text";      //!< --output-format
  bool verbose = false;                    //!< --verbose
  std::vector<std::string> add_dirs;       //!< --add-dir (repeatable)
  std::string permission_mode;             //!< --permission-mode
  std::string allowed_tools;               //!< --allowedTools
  std::string effort;                      //!< --effort
  std::string resume;                      //!< --resume
  std::string agent;                       //!< --agent
  std::string model;                       //!< --model
  std::optional<std::string> agents;       //!< --agents (JSON text or a file path)
  bool partial = false;                    //!< --include-partial-messages
  bool no_persist = false;                 //!< --no-session-persistence
  std::optional<std::string> setting_sources;  //!< --setting-sources (may be empty)
  std::optional<std::string> system_prompt;    //!< --system-prompt
  bool json = false;                       //!< `auth status --json`
  std::string mcp_name;                    //!< `mcp remove <name>`
  std::string mcp_scope;                   //!< `mcp remove … -s <scope>` ("" without)
  std::string mcp_url;                     //!< `mcp add … <name> <url>`
  std::string mcp_transport;               //!< `mcp add --transport <t>` ("" without)
};

//! Parse argv (without argv[0]). On a grammar error returns nothing and sets `error`.
std::optional<Invocation> parse_args(const std::vector<std::string>& args, std::string& error);

//! One directive found in the prompt: `@@FAKE:name[:arg]@@`.
struct Directive {
  std::string name;
  std::string arg;  //!< `\n` in it is a line feed, `\@` an @
};

//! Every directive in `text`, in order of appearance.
std::vector<Directive> find_directives(const std::string& text);

//! Everything a scenario needs to know about its start.
struct Start {
  Invocation inv;
  std::string prompt;        //!< positional prompt or standard input
  std::string cwd;
  std::string config_dir;    //!< $CLAUDE_CONFIG_DIR or $HOME/.claude
  std::string log_file;      //!< where this start was logged ("" when not logging)
  Json log;                  //!< the log record (scenarios may add members)
  std::vector<Directive> directives;
};

//! `mcp remove`: drop the connector from the CLI's files as the real CLI does; the exit code.
int mcp_remove(const Invocation& inv, const std::string& home, const std::string& cwd);

//! `mcp add`: the server goes into `mcpServers` of `<json_home>/.claude.json`; the exit code.
int mcp_add(const Invocation& inv, const std::string& json_home);
//! `mcp list`: the servers of `<json_home>/.claude.json` as the real CLI lists them.
int mcp_list(const std::string& json_home);
//! `mcp login <name>`: the sign-in in a terminal; the exit code.
int mcp_login(Start& start);

//! The descriptors this process holds, ascending (what it inherited from its starter).
Json open_fds();

//! Play the scenario of a card run; returns the exit code.
int play(Start& start);

//! Rewrite the log record of this start (atomically) after a scenario added to it.
void write_log(const Start& start);

}  // namespace fake
