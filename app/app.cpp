#include "app.hpp"

#include "board/texts.hpp"
#include "conversation/conversation.hpp"
#include "foundation/card_states.hpp"
#include "foundation/crypto.hpp"
#include "foundation/filemode.hpp"
#include "foundation/startup.hpp"
#include "foundation/text.hpp"
#include "http/server.hpp"
#include "http/start_secret.hpp"
#include "progression/pace.hpp"
#include "remote/tunnel.hpp"
#include "usage/report.hpp"
#include "workdir/hooks.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

namespace mossdeck {

namespace {

//! A working folder whose hooks could not go in is named in the log; the runs go on unlocked.
void report_hooks(const fs::path& wd, const workdir::HookInstall& r) {
  if (!r.problem.empty()) std::cerr << "file-lock hooks of " << wd.string() << ": " << r.problem << std::endl;
}

//! The account profiles as the review loop sees them: owner lookup and copy of a session.
board::AccountSeam account_seam(App& app) {
  board::AccountSeam seam;
  Settings& s = *app.settings;
  sessions::Sessions& index = *app.sessions;
  seam.enabled = [&s] { return accounts::ma_enabled(s); };
  seam.exists = [&s](const std::string& acc) { return acc == accounts::MAIN_ID || accounts::ma_find(s, acc).has_value(); };
  seam.owner_of_session = [&s](const std::string& sid) { return accounts::ma_account_of_session(s, sid); };
  seam.migrate = [&s, &index](const std::string& sid, const std::string& acc) {
    return !accounts::ma_migrate_session(s, sid, acc, [&index](const std::string& id) {
              return index.find_session_jsonl(id);
            }).empty();
  };
  seam.active = [&s] {
    Json a = s.get("ma_active");
    std::string id = a.is_string() ? a.get<std::string>() : "";
    return id.empty() ? std::string(accounts::MAIN_ID) : id;
  };
  return seam;
}

//! What the board's card operations need from the engine and the session index.
board::CardHooks card_hooks(App& app) {
  board::CardHooks hooks;
  engine::Engine& eng = *app.engine;
  Store& store = *app.store;
  sessions::Sessions& index = *app.sessions;
  hooks.kill_card = [&eng](long long id) { return eng.kill(id); };
  Settings& settings = *app.settings;
  // The progress snapshot reads the same conversation the card shows.
  hooks.conversation = [&store, &index, &settings](long long id) {
    return conversation::card_conversation(store, index, settings, id)["msgs"];
  };
  // Clearing the done column also empties the board's list of finished sessions.
  hooks.listed_sessions = [&index] {
    sessions::ListQuery q;
    q.hide_dismissed = true;
    std::vector<std::string> ids;
    for (const auto& e : index.list_sessions(q)) ids.push_back(text::str(e, "id"));
    return ids;
  };
  hooks.accounts = account_seam(app);
  return hooks;
}

//! What the schedules need: ending a card of a paused schedule the way the board's "done"
//! does (in the card's own folder, which need not be the current one), and the artifacts.
scheduling::ScheduleHooks schedule_hooks(App& app) {
  scheduling::ScheduleHooks hooks;
  engine::Engine& eng = *app.engine;
  Store& store = *app.store;
  sessions::Artifacts& arts = *app.artifacts;
  hooks.force_done = [&eng, &store](long long id, const std::string& folder) {
    auto o = store.with(
        [&](Db& db) { return card_states::force_done(db, id, folder, board::FORCE_DONE_RESULT, store.now()); });
    if (o == card_states::ForceDone::done) eng.kill(id);
  };
  hooks.artifacts = [&arts](const std::string& sid) { return arts.artifacts_cached(sid); };
  return hooks;
}

//! What linking a chat session to the features it touched needs from the session index.
custom::LinkHooks link_hooks(App& app) {
  custom::LinkHooks hooks;
  sessions::Sessions& index = *app.sessions;
  hooks.find_transcript = [&index](const std::string& sid) -> std::optional<fs::path> {
    auto found = index.find_session_jsonl(sid);
    if (found.empty()) return std::nullopt;
    return found.front();
  };
  hooks.first_user_text = [&index](const fs::path& file) { return index.peek_cached(file).preview; };
  return hooks;
}

}  // namespace

std::unique_ptr<App> load_app(Environment env, std::string& error, std::unique_ptr<Clock> clock,
                              std::unique_ptr<Platform> platform) {
  // Every file of ours is private from the first one on; children get the user's mask back.
  adopt_private_umask();
  auto app = std::make_unique<App>();
  // Search path: a desktop start inherits a thin PATH, so the usual CLI homes go first.
  app->path_value = extend_search_path(env.home, env.path);
  // The port, before anything is written: a start with an unusable port changes nothing.
  auto port = parse_port(env.mossdeck_port);
  if (!port) {
    error = "MOSSDECK_PORT is not a port number: " + env.mossdeck_port;
    return nullptr;
  }
  app->port = *port;
  // Install folder, data directory and the migrations of its older layouts.
  app->env = std::move(env);
  app->paths = Paths::resolve(app->env);
  prepare_data_dir(app->env, app->paths);
  secure_data_dir(app->paths);
  app->clock = clock ? std::move(clock) : std::make_unique<Clock>();
  app->platform = platform ? std::move(platform) : std::make_unique<PosixPlatform>();
  // Settings and the values derived from them; the chat folder.
  app->settings = std::make_unique<Settings>(app->paths, app->env);
  if (!app->settings->warning().empty()) std::cerr << app->settings->warning() << std::endl;
  app->shell = std::make_unique<desktop::ShellLink>(*app->settings);
  std::error_code ec;
  fs::create_directories(app->paths.chat, ec);
  // The login guard starts empty with the access control.
  app->access = std::make_unique<http::Access>(*app->settings, *app->clock);
  // The CLI.
  app->cli = std::make_unique<Cli>(find_claude(app->paths.home, app->path_value), app->path_value, *app->platform);
  // The store (its lock with it) and the live-activity structures.
  app->store = std::make_unique<Store>(app->paths.db, *app->clock);
  app->engine = std::make_unique<engine::Engine>(*app->store, *app->settings, *app->cli, *app->platform, app->paths,
                                                 *app->clock, app->timing);
  app->transcripts = std::make_unique<transcripts::ProjectsTree>(app->paths.projects);
  app->usage = std::make_unique<usage::UsageService>(*app->transcripts, *app->clock);
  app->usage->set_pace(progression::usage_pace);
  // The services the routes call, each built once and shared by every connection.
  Settings& settings = *app->settings;
  app->sessions = std::make_unique<sessions::Sessions>(app->paths, *app->settings, *app->store, *app->transcripts,
                                                       [&settings] { return accounts::ma_projects_dirs(settings); });
  app->artifacts = std::make_unique<sessions::Artifacts>(app->paths, *app->settings, *app->platform);
  app->artifact_edit = std::make_unique<artifact_edit::Editor>(*app->settings, *app->cli, *app->artifacts);
  app->tasks = std::make_unique<board::Tasks>(*app->settings, *app->store, *app->clock);
  app->cards = std::make_unique<board::Cards>(*app->settings, *app->store, *app->clock, card_hooks(*app));
  // The conversation sees account profiles through the same seam as the board.
  app->conversation = std::make_unique<conversation::Service>(
      conversation::Service{*app->store, *app->settings, *app->sessions, account_seam(*app)});
  app->chat = std::make_unique<chat::Chat>(app->paths, *app->settings, *app->cli, app->engine->live(), *app->store,
                                           app->timing.heartbeat, app->timing.drain_grace);
  app->authoring = std::make_unique<agents::Authoring>(*app->settings, *app->store, *app->cli);
  app->cliadmin = std::make_unique<cliadmin::CliAdmin>(*app->cli, *app->settings, *app->clock, app->paths.home,
                                                       cliadmin::VendorHosts::from(app->env));
  // Account profiles and their MCP servers; a login that ended drops its cached state.
  app->profiles = std::make_unique<accounts::Profiles>(*app->settings, *app->cliadmin, *app->clock);
  accounts::McpTimes mcp_times;
  if (auto lim = text::to_int(Json(app->env.mcp_login_limit)); lim && *lim > 0)
    mcp_times.login = static_cast<double>(*lim);
  app->mcp_accounts = std::make_unique<accounts::McpAccounts>(*app->settings, *app->cli, *app->clock, mcp_times);
  app->account_routes = std::make_unique<accounts::Service>(accounts::Service{*app->profiles, *app->mcp_accounts});
  accounts::Profiles& profiles = *app->profiles;
  app->cliadmin->on_login_end([&profiles](const std::string& dir) { profiles.login_ended(dir); });
  // The vault: key values in the credential store; an approved card continues through
  // the board's answer operation.
  app->keys = vault::make_secret_service_store(vault::session_bus_address());
  board::Cards& cards = *app->cards;
  app->vault = std::make_unique<vault::Service>(
      app->paths, *app->settings, *app->store, *app->cli, *app->clock, *app->keys, vault::process_environment,
      [&cards](long long id, const std::string& text) { return cards.continue_after_approval(id, text); });
  app->schedules =
      std::make_unique<scheduling::Schedules>(*app->settings, *app->store, *app->clock, schedule_hooks(*app));
  app->scheduler =
      std::make_unique<scheduling::Scheduler>(*app->schedules, scheduling::parse_tick(app->env.sched_tick));
  // Custom features (their folder was seeded above); plug-ins load on their first call.
  app->features = std::make_unique<custom::Features>(app->paths, link_hooks(*app));
  app->features->set_multiaccount_hook([&profiles] { profiles.autopin_main(); });
  // Remote access: the tunnel (its watchdog starts with the first start).
  remote::TunnelConfig tc;
  tc.path_value = app->path_value;
  tc.home = app->paths.home;
  tc.program_dir = app->env.program.parent_path();
  tc.port = app->port;
  tc.broker_url = app->env.broker_url;
  tc.cycle = remote::watchdog_cycle(app->env.tunnel_watchdog);
  tc.drain_grace = app->timing.drain_grace;
  app->tunnel = std::make_unique<remote::Tunnel>(*app->settings, tc);
  // Progression over the usage cache; feedback's endpoint is read once, here.
  app->office = std::make_unique<progression::Office>(*app->usage, *app->settings);
  const Json feedback_url = app->settings->get(feedback::FEEDBACK_URL_KEY);
  app->feedback = std::make_unique<feedback::Feedback>(feedback_url.is_string() ? feedback_url.get<std::string>() : "",
                                                       *app->clock);
  app->i18n_missing = std::make_unique<feedback::MissingLog>(app->paths.data_dir / feedback::MISSING_LOG_FILE);
  // The asset catalogue, uploads and pickers.
  app->assets = std::make_unique<assets::Assets>(app->paths, *app->settings, *app->store, *app->platform, *app->clock);
  // The application's own updates: the daily check starts now; a restart and an update
  // both end in the same re-execution.
  app->relaunch = std::make_unique<Relaunch>(app->env.program, Relaunch::start_arguments());
  app->updater = std::make_unique<update::Updater>(update::UpdaterConfig::from(app->env, app->paths), *app->settings,
                                                   *app->clock, *app->platform, *app->relaunch);
  app->updater->start_checker();
  const Paths& paths = app->paths;
  app->settings->on_workdir_changed(
      [&paths](const fs::path& wd) { report_hooks(wd, workdir::install_lock_hooks(paths, wd)); });
  // The working folder from the page; the scan leaves out keys the vault already holds.
  vault::Vault& kv = app->vault->vault();
  app->workdir = std::make_unique<workdir::Service>(
      app->paths, *app->settings, *app->cli, *app->platform,
      [&kv] {
        std::set<std::string> names;
        for (const auto& e : kv.load())
          if (e.is_object() && text::str(e, "kind", "key") != "file") names.insert(text::str(e, "name"));
        return names;
      },
      app->timing.heartbeat);
  return app;
}

std::string banner(const App& app, const std::string& url) {
  const std::string rule(54, '=');
  Runtime rt = app.settings->runtime();
  std::ostringstream b;
  b << rule << "\n"
    << " Mossdeck  →  " << (url.empty() ? http::launch_url(app.port, "") : url) << "\n"
    << rule << "\n"
    << " 엔진     : " << app.cli->bin() << "\n"
    << " 작업폴더 : " << rt.workdir.string() << "\n"
    << " 동시상한 : " << (rt.concurrency == 0 ? std::string("무제한") : std::to_string(rt.concurrency))
    << "   (비용 상한 없음 — 구독제)\n"
    << " 종료     : Ctrl+C\n"
    << rule << "\n";
  return b.str();
}

namespace {

std::atomic<http::Server*> g_serving{nullptr};

void on_interrupt(int) {
  // Only async-signal-safe work here: the serving loop notices the stop and main prints.
  if (auto* s = g_serving.load()) s->stop();
}

}  // namespace

int run_main(App& app, const Embedding* embedding) {
  std::error_code ec;
  // The UI folder.
  fs::create_directories(app.paths.static_dir, ec);
  // Bind first, on loopback only (127.0.0.1, and [::1] where it can be held). A taken
  // port is normally a running instance: it keeps its cards, so this process hands over
  // (opening its page) before touching the store or starting a dispatcher of its own
  // (which would mark the first one's running cards as interrupted and race it for the
  // waiting ones).
  auto routes = build_routes(app);
  http::Router router(std::move(routes));
  http::Service service(router, *app.access, app.paths, app.port);
  http::Server server(service);
  if (!server.bind()) {
    if (embedding) return 0;
    std::string err;
    app.platform->open_url(http::launch_url(app.port, http::kept_start_secret(app.paths.data_dir)), err);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 0;
  }
  // The data directory belongs to one serving process. Another one that serves it on a
  // different port keeps its cards and runs: this process stops before the store repair
  // below would file that one's running cards as interrupted. Holding the claim, end the
  // CLI children a crashed predecessor left running, which nobody follows any more.
  int leftovers = app.engine->runner().marks().claim_and_kill_leftovers();
  if (leftovers < 0) {
    std::cout << "another Mossdeck is serving " << app.paths.data_dir.string() << "; not starting" << std::endl;
    return 1;
  }
  if (leftovers > 0) std::cout << "ended " << leftovers << " CLI run(s) left by a previous process" << std::endl;
  // Where the owner of a connection cannot be looked up, local trust needs a secret of
  // this start, which the launch URL carries; where it can, the URL stays plain.
  const std::string secret = server.peers_known() ? "" : crypto::random_hex(16);
  service.set_start_secret(secret);
  http::keep_start_secret(app.paths.data_dir, secret);
  const std::string url = http::launch_url(app.port, secret);
  // Store: schema, migrations, interrupted runs.
  std::string fallback = app.env.claude_home.empty() ? app.env.cwd.string() : app.env.claude_home;
  app.store->init_db(fallback);
  // Hooks into a configured working folder.
  std::string wd = text::str(app.settings->snapshot(), "workdir");
  if (!wd.empty()) report_hooks(wd, workdir::install_lock_hooks(app.paths, wd));
  // Background loops.
  app.engine->start();
  app.scheduler->start();
  // One pass of the usage report fills its cache before the first request asks for it.
  usage::UsageService* u = app.usage.get();
  std::thread([u] { usage::warm_usage_cache(*u); }).detach();
  if (text::truthy(app.settings->get("tunnel_on"))) app.tunnel->start_in_background();
  // Banner.
  std::cout << banner(app, url) << std::flush;
  if (embedding && embedding->serving) embedding->serving(url);
  // Packaged mode opens the page itself (a shell shows it in its own window).
  if (app.paths.packaged && !embedding) {
    Platform* p = app.platform.get();
    std::thread([p, url] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::string err;
      p->open_url(url, err);
    }).detach();
  }
  // Serve until interrupted.
  g_serving = &server;
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  app.relaunch->set_stopper([&server] { server.stop(); });
  server.serve();
  g_serving = nullptr;
  app.relaunch->set_stopper(nullptr);
  const std::optional<fs::path> relaunch = app.relaunch->requested();
  if (!relaunch) std::cout << "\n종료" << std::endl;
  // The process ends with its serving loop. Runs still going are ended first; every
  // other thread is a daemon and ends with the process, so nothing it still uses (the
  // connections' server and routes, the store, the watchers) is torn down under it.
  app.scheduler->stop();
  app.engine->stop();
  app.authoring->stop();
  app.chat->stop();
  app.tunnel->stop();  // the client leads its own group and would outlive us; `tunnel_on` stays
  std::cout.flush();
  if (relaunch) {
    // The loop has stopped and its sockets are closed; the lock and every other
    // descriptor close at the exec.
    std::string why = app.relaunch->exec(*relaunch);
    std::cerr << why << std::endl;
    std::_Exit(1);
  }
  std::_Exit(0);
}

}  // namespace mossdeck
