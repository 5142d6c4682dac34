// The application: every service built once, in load order, and handed by reference to
// whatever needs it. Nothing here is global; tests build their own App over a temporary
// HOME and data directory.
#pragma once

#include "accounts/api.hpp"
#include "agents/authoring.hpp"
#include "artifact_edit/edit.hpp"
#include "assets/assets.hpp"
#include "board/cards.hpp"
#include "board/tasks.hpp"
#include "chat/chat.hpp"
#include "cliadmin/admin.hpp"
#include "conversation/api.hpp"
#include "custom/features.hpp"
#include "desktop/shell_link.hpp"
#include "foundation/cli.hpp"
#include "foundation/clock.hpp"
#include "foundation/paths.hpp"
#include "foundation/platform.hpp"
#include "foundation/relaunch.hpp"
#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "engine/engine.hpp"
#include "feedback/feedback.hpp"
#include "feedback/missing_log.hpp"
#include "http/access.hpp"
#include "http/router.hpp"
#include "progression/office.hpp"
#include "scheduling/scheduler.hpp"
#include "scheduling/schedules.hpp"
#include "remote/tunnel.hpp"
#include "sessions/artifacts.hpp"
#include "sessions/index.hpp"
#include "transcripts/tree.hpp"
#include "update/updater.hpp"
#include "usage/service.hpp"
#include "vault/api.hpp"
#include "vault/credential_store.hpp"
#include "workdir/api.hpp"

#include <functional>
#include <memory>
#include <string>

namespace mossdeck {

struct App {
  Environment env;
  Paths paths;
  int port = DEFAULT_PORT;
  std::string path_value;  //!< the extended search path every child inherits
  Timing timing;
  std::unique_ptr<Clock> clock;
  std::unique_ptr<Platform> platform;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<desktop::ShellLink> shell;  //!< the pet's flags and what a desktop shell shares with the server
  std::unique_ptr<Store> store;
  std::unique_ptr<Cli> cli;
  std::unique_ptr<http::Access> access;
  std::unique_ptr<engine::Engine> engine;  //!< live activity, runner, dispatcher
  std::unique_ptr<transcripts::ProjectsTree> transcripts;  //!< the one watched projects folder of the CLI
  std::unique_ptr<usage::UsageService> usage;  //!< token and cost accounting over the transcripts
  std::unique_ptr<sessions::Sessions> sessions;    //!< the session index: the page's list and the board's
  std::unique_ptr<sessions::Artifacts> artifacts;  //!< files the runs produced, and the desktop actions on them
  std::unique_ptr<artifact_edit::Editor> artifact_edit;  //!< region edits with backup and undo, workbook preview
  std::unique_ptr<board::Tasks> tasks;             //!< categories, tasks and the timeline
  std::unique_ptr<board::Cards> cards;             //!< the user's operations on cards, wired to the engine
  std::unique_ptr<remote::Tunnel> tunnel;          //!< remote access: the tunnel client and its watchdog
  std::unique_ptr<custom::Features> features;      //!< custom feature modules and their plug-ins
  std::unique_ptr<scheduling::Schedules> schedules;  //!< recurring cards and their calendar
  std::unique_ptr<scheduling::Scheduler> scheduler;  //!< the loop that fires due schedules
  std::unique_ptr<vault::CredentialStore> keys;    //!< where key values live (the Secret Service)
  std::unique_ptr<vault::Service> vault;           //!< the key vault and the CLI's MCP connectors
  std::unique_ptr<cliadmin::CliAdmin> cliadmin;    //!< the CLI from the page: install, login, models, limits
  std::unique_ptr<assets::Assets> assets;          //!< the asset catalogue, uploads and the prompt pickers
  std::unique_ptr<progression::Office> office;       //!< experience, level and the agent ranking
  std::unique_ptr<feedback::Feedback> feedback;      //!< reports to the maker's endpoint
  std::unique_ptr<feedback::MissingLog> i18n_missing;  //!< texts the page could not translate
  std::unique_ptr<Relaunch> relaunch;              //!< the server replaced by a fresh start, same port
  std::unique_ptr<update::Updater> updater;        //!< the application's own updates and their checker
  std::unique_ptr<conversation::Service> conversation;  //!< a card's conversation, continuing stored sessions
  std::unique_ptr<chat::Chat> chat;                       //!< the chat beside the board
  std::unique_ptr<workdir::Service> workdir;       //!< the working folder from the page: browser, set-up, hooks
  std::unique_ptr<accounts::Profiles> profiles;    //!< account profiles: folders, sign-in state, limits
  std::unique_ptr<accounts::McpAccounts> mcp_accounts;  //!< each account's MCP servers through the CLI
  std::unique_ptr<accounts::Service> account_routes;    //!< both, as the `/api/ma/` routes call them
  //! agents made and refined by the CLI; destroyed first, so its workers end before the store
  std::unique_ptr<agents::Authoring> authoring;
};

//! The load-time sequence, in its order. Returns nothing and sets `error` when the start
//! cannot go on (a port that is not a number).
std::unique_ptr<App> load_app(Environment env, std::string& error, std::unique_ptr<Clock> clock = nullptr,
                              std::unique_ptr<Platform> platform = nullptr);

//! Every route of the system, in matching order.
std::vector<http::Route> build_routes(App& app);

//! The start banner, one item per line; `url` is the page's address (default: the plain
//! one on 127.0.0.1).
std::string banner(const App& app, const std::string& url = "");

//! How a desktop shell runs `main` inside its own process.
struct Embedding {
  //! Called once the server listens, with the page's address (from the serving thread).
  std::function<void(const std::string& url)> serving;
};

//! `main`: store, hooks, background loops, then serve until interrupted, and end the
//! process there. Returns (the exit code) only when it does not serve: another instance
//! holds the port or the data directory. Run by a shell (`embedding` given), a taken port
//! opens no browser (the shell's window shows what answers there) and a packaged start
//! opens no page.
int run_main(App& app, const Embedding* embedding = nullptr);

}  // namespace mossdeck
