// Where things live: the process environment as read once, and the folders derived from it.
//
// `Environment` is everything the program takes from outside (no hidden getenv calls
// elsewhere); `Paths` is fixed at load time from it. Tests build both over a temporary
// HOME and data directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mossdeck {

namespace fs = std::filesystem;

//! What the process was started with. `from_process()` reads the real environment.
struct Environment {
  std::string home;                          //!< $HOME
  std::optional<std::string> mossdeck_data;  //!< $MOSSDECK_DATA; present-but-empty is kept as ""
  std::string mossdeck_port;                 //!< $MOSSDECK_PORT
  std::string claude_home;                   //!< $CLAUDE_HOME
  std::string path;                          //!< $PATH
  std::string broker_url;                    //!< $MOSSDECK_BROKER_URL
  std::string vendor_api;                    //!< $MOSSDECK_VENDOR_API (the CLI vendor's API service)
  std::string vendor_console;                //!< $MOSSDECK_VENDOR_CONSOLE (its OAuth token service)
  std::string cli_releases;                  //!< $MOSSDECK_CLI_RELEASES (its release channel and installer)
  std::string sched_tick;                    //!< $MOSSDECK_SCHED_TICK (seconds between scheduler passes)
  std::string tunnel_watchdog;               //!< $MOSSDECK_TUNNEL_WATCHDOG_SECONDS
  std::string update_url;                    //!< $MOSSDECK_UPDATE_URL (our version document and releases)
  std::string mcp_login_limit;               //!< $MOSSDECK_MCP_LOGIN_LIMIT (seconds an MCP sign-in may take)
  fs::path program;                          //!< the running executable
  fs::path cwd;                              //!< current working folder at start
  bool packaged = false;                     //!< running from an installed copy
  fs::path install_dir;                      //!< packaged mode: where the shipped files are

  static Environment from_process();
};

//! The folders and files of the program and of the data directory.
struct Paths {
  fs::path home;          //!< the user's home folder
  fs::path base;          //!< install folder: the checkout, or the installed share folder
  fs::path static_dir;    //!< web UI files
  fs::path data_dir;      //!< ~/.mossdeck or $MOSSDECK_DATA
  fs::path uploads;       //!< uploaded and pasted files
  fs::path db;            //!< console.db
  fs::path config;        //!< console_config.json
  fs::path custom;        //!< custom feature folders
  fs::path seed_custom;   //!< custom_features shipped in the install folder
  fs::path chat;          //!< working folder of light chat runs
  fs::path chat_sessions; //!< chat_sessions.json
  fs::path projects;      //!< ~/.claude/projects
  fs::path claude_dir;    //!< ~/.claude
  fs::path accounts;      //!< account profile folders
  fs::path waiting;       //!< waiting markers of the lock hook
  fs::path locks_off;     //!< marker that switches file locking off
  bool packaged = false;

  static Paths resolve(const Environment& env);
};

}  // namespace mossdeck
