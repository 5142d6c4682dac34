// The one route table: every route of the system, in matching order.
//
// Where two patterns overlap, the more specific one stands first. Local-only routes are
// marked here and refused for remote requests by the service before their handler runs.
// A route whose subsystem is not built yet is simply absent (404 "not found"). The
// services themselves belong to the App; this file only says which path calls which.
#include "app.hpp"

#include "agents/api.hpp"
#include "agents/main_agent.hpp"
#include "artifact_edit/api.hpp"
#include "assets/api.hpp"
#include "board/api.hpp"
#include "chat/chat.hpp"
#include "cliadmin/api.hpp"
#include "conversation/api.hpp"
#include "config_api.hpp"
#include "custom/api.hpp"
#include "feedback/api.hpp"
#include "desktop/api.hpp"
#include "http/pages.hpp"
#include "progression/office.hpp"
#include "http/streams.hpp"
#include "remote/tunnel.hpp"
#include "scheduling/api.hpp"
#include "remote/api.hpp"
#include "sessions/api.hpp"
#include "update/api.hpp"
#include "usage/api.hpp"
#include "vault/api.hpp"
#include "workdir/api.hpp"
#include "workdir/hooks.hpp"

namespace mossdeck {

namespace {

// Gives the bare `true` at the end of a route a readable name. The mark is set route by route and
// never inherited from a block, so a new route that must stay local needs its own.
constexpr bool LOCAL_ONLY = true;

//! A handler that calls `fn` on `service`; the App that owns the service outlives its routes.
template <class Service, class Param>
http::Handler on(Service& service, http::Reply (*fn)(Param&, const http::Request&)) {
  // The service is held by reference and the function by pointer. `Service` and `Param` are
  // deduced separately, so a function that takes a `const` service can also be bound to a
  // non-const one.
  return [&service, fn](const http::Request& rq) { return fn(service, rq); };
}

}  // namespace

// Builds the table once from the services the App already holds. Each pointer is dereferenced
// here, not per request, so every service named below must exist before this call, and replacing
// one later would leave its handlers on the old object.
std::vector<http::Route> build_routes(App& app) {
  using http::Request;
  Settings& s = *app.settings;
  Cli& cli = *app.cli;
  Platform& platform = *app.platform;
  http::Access& access = *app.access;
  const Paths& paths = app.paths;

  // The providers are functions rather than values, so the config answer asks for the current
  // state on each request instead of repeating what held when the table was built.
  ConfigProviders providers;
  providers.filelock_on = [&paths] { return workdir::filelock_on(paths); };
  providers.main_agent = [&s] { return agents::main_agent_cfg(s); };
  // The same object serves the config answer here and the remote-access routes near the end, so
  // both report one tunnel state.
  remote::Tunnel& tunnel = *app.tunnel;
  providers.tunnel_status = [&tunnel] { return tunnel.status(); };
  providers.accounts_on = [&s] { return accounts::ma_enabled(s); };
  desktop::ShellLink& shell = *app.shell;
  providers.shell_notifies = [&shell] { return shell.shell_notifies(); };

  // `local_only` defaults to false, here and in `post`: leaving the argument out opens the route
  // to remote requests. Pattern and handler are taken by value and moved into the route.
  auto get = [](std::string pattern, http::Handler h, bool local_only = false) {
    return http::Route{"GET", std::move(pattern), local_only, std::move(h)};
  };
  auto post = [](std::string pattern, http::Handler h, bool local_only = false) {
    return http::Route{"POST", std::move(pattern), local_only, std::move(h)};
  };

  // The order of the calls below is the matching order. A route added after a `{rest*}` pattern of
  // the same method that covers its path would never be reached.
  std::vector<http::Route> r;
  // ---- pages
  r.push_back(get("/", [&paths](const Request&) { return http::main_page(paths); }));
  r.push_back(get("/index.html", [&paths](const Request&) { return http::main_page(paths); }));
  // The starred parameter takes the whole remainder of the path, so nested files such as
  // `/static/js/app.js` come through this one route.
  r.push_back(get("/static/{path*}", [&paths](const Request& rq) { return http::static_file(paths, rq.raw_param("path")); }));

  // ---- access
  r.push_back(post("/api/access-password", [&access](const Request& rq) { return access.set_password(rq); }, LOCAL_ONLY));

  // ---- live activity
  engine::Engine& eng = *app.engine;
  // `events` is a member of the engine, while `on` accepts only free functions of a service and a
  // request, hence the lambda. Password and chat are routed the same way.
  r.push_back(get("/api/events", [&eng](const Request& rq) { return eng.events(rq); }));

  // ---- usage
  usage::UsageService& use = *app.usage;
  r.push_back(get("/api/usage", on(use, usage::get_usage)));
  r.push_back(get("/api/usage/heatmap", on(use, usage::get_usage_heatmap)));

  // ---- progression: experience, level and the agent ranking
  progression::Office& office = *app.office;
  r.push_back(get("/api/office/level", on(office, progression::get_office_level)));
  r.push_back(get("/api/agent/stats", on(office, progression::get_agent_stats)));

  // ---- feedback and the missing-translation log
  const feedback::Feedback& fb = *app.feedback;
  // `fb` is a reference to const, so only functions that take the feedback service as const can be
  // bound to it.
  r.push_back(post("/api/feedback", on(fb, feedback::post_feedback)));
  // Belongs to the feedback namespace but works on an object of its own, not on `fb`.
  r.push_back(post("/api/i18n-missing", on(*app.i18n_missing, feedback::post_i18n_missing)));

  // ---- the CLI from the page, and the plan limits of its login
  {
    // The braces limit the short names to this block; aliases such as `api` or `ca` can then be
    // used elsewhere without clashing.
    cliadmin::CliAdmin& ca = *app.cliadmin;
    namespace ca_api = cliadmin::api;
    r.push_back(get("/api/preflight", on(ca, ca_api::preflight)));
    // Login, login code, logout and install change the login or the CLI on this machine and carry
    // the local mark; reading the login address and refreshing the models do not.
    r.push_back(post("/api/claude-login", on(ca, ca_api::login), LOCAL_ONLY));
    r.push_back(get("/api/login-url", on(ca, ca_api::login_url)));
    r.push_back(post("/api/claude-login-code", on(ca, ca_api::login_code), LOCAL_ONLY));
    r.push_back(post("/api/claude-logout", on(ca, ca_api::logout), LOCAL_ONLY));
    r.push_back(post("/api/claude-install", on(ca, ca_api::install), LOCAL_ONLY));
    r.push_back(post("/api/models/refresh", on(ca, ca_api::models_refresh)));
    // The `/api/update/` paths concern the CLI and go to its admin service. The program's own
    // update has separate routes under `/api/app-update/`.
    r.push_back(get("/api/update/check", on(ca, ca_api::update_check)));
    r.push_back(post("/api/update/cli", on(ca, ca_api::update_cli)));
    r.push_back(get("/api/limits", on(ca, ca_api::limits)));
  }

  // ---- account profiles and their MCP servers (exact paths before `{id}`; the rest of
  // `/api/ma/` answers "not found")
  {
    accounts::Service& acc = *app.account_routes;
    namespace ma = accounts::api;
    // The same path appears again below as a POST. Method and pattern select a route together, so
    // the two do not compete.
    r.push_back(get("/api/ma/accounts", on(acc, ma::accounts_list)));
    r.push_back(get("/api/ma/limits/{id}", on(acc, ma::limits)));
    r.push_back(post("/api/ma/accounts", on(acc, ma::account_add)));
    r.push_back(post("/api/ma/active", on(acc, ma::set_active)));
    r.push_back(post("/api/ma/alias", on(acc, ma::set_alias)));
    r.push_back(post("/api/ma/accounts/{id}/remove", on(acc, ma::account_remove)));
    r.push_back(post("/api/ma/login", on(acc, ma::login), LOCAL_ONLY));
    // Must stand before `/api/ma/mcp/{id}`, which would otherwise take `login-status` for an
    // account id and answer with a server list.
    r.push_back(get("/api/ma/mcp/login-status", on(acc, ma::mcp_login_status)));
    r.push_back(post("/api/ma/mcp/login-input", on(acc, ma::mcp_login_input), LOCAL_ONLY));
    r.push_back(get("/api/ma/mcp/{id}", on(acc, ma::mcp_list)));
    r.push_back(post("/api/ma/mcp/{id}/add", on(acc, ma::mcp_add)));
    r.push_back(post("/api/ma/mcp/{id}/remove", on(acc, ma::mcp_remove)));
    r.push_back(post("/api/ma/mcp/{id}/login", on(acc, ma::mcp_login), LOCAL_ONLY));
    // One catch-all for each method closes the block. New `/api/ma/` routes go above these two
    // lines, or they end in `unknown`.
    r.push_back(get("/api/ma/{rest*}", on(acc, ma::unknown)));
    r.push_back(post("/api/ma/{rest*}", on(acc, ma::unknown)));
  }

  // ---- settings and state
  r.push_back(get("/api/config", [&, providers](const Request& rq) {
    // `providers` is a local variable and is copied into the handler; a reference to it would
    // dangle once this function returns. `s`, `cli` and `platform` are references to objects of
    // the App, so capturing them by reference is enough.
    return config_api::get_config(s, cli, platform, providers, rq);
  }));
  // These setters need nothing but the settings, so they are bound to them directly, without a
  // service in between.
  r.push_back(post("/api/account/confirm", on(s, config_api::post_account_confirm)));
  r.push_back(post("/api/concurrency", on(s, config_api::post_concurrency)));
  r.push_back(post("/api/effort", on(s, config_api::post_effort)));
  r.push_back(post("/api/language", on(s, config_api::post_language)));
  r.push_back(post("/api/model", on(s, config_api::post_model)));
  r.push_back(post("/api/permmode", on(s, config_api::post_permmode)));
  r.push_back(post("/api/selfdev", on(s, config_api::post_selfdev)));
  r.push_back(post("/api/timeout", on(s, config_api::post_timeout)));

  // ---- agents (the exact create, share and hide paths stand before any `/api/agents/{slug}`)
  {
    namespace aa = agents::api;
    agents::Authoring& au = *app.authoring;
    // Copied into the handlers below, so a later change of the timing does not reach routes that
    // are already built.
    const double beat = app.timing.heartbeat;
    // The lists and the share and hide switches work on the settings alone; creating, refining,
    // saving and deleting go through the authoring service.
    r.push_back(get("/api/agents", on(s, aa::agents_list)));
    r.push_back(get("/api/agents/global", on(s, aa::agents_global)));
    r.push_back(get("/api/agents/hidden", on(s, aa::agents_hidden)));
    r.push_back(post("/api/learn", on(au, aa::learn)));
    // A direct form waits for the CLI; heartbeat lines keep the connection open meanwhile.
    r.push_back(post("/api/agents/create", [&au, beat](const Request& rq) {
      // The inner lambda copies the request, because the stream's work may outlast the handler
      // call and the reference with it. The authoring service is kept by reference, as it lives as
      // long as the App.
      return http::heartbeat_stream([&au, rq] { return aa::agent_create(au, rq); }, beat);
    }));
    r.push_back(post("/api/cards/agent_create", on(au, aa::agent_create_card)));
    r.push_back(post("/api/cards/agent_refine", on(au, aa::agent_refine_card)));
    r.push_back(post("/api/cards/agent_apply", on(au, aa::agent_apply)));
    r.push_back(post("/api/agents/share", on(s, aa::agents_share)));
    r.push_back(post("/api/agents/hide", on(s, aa::agents_hide)));
    r.push_back(post("/api/agents/{slug}/delete", on(au, aa::agent_delete)));
    r.push_back(post("/api/agents/{slug}/refine", [&au, beat](const Request& rq) {
      // Refusals are answered before the stream opens: once a heartbeat has been sent, the HTTP
      // status is already out and can no longer report an error.
      if (auto refused = aa::agent_refine_refusal(rq)) return *refused;
      return http::heartbeat_stream([&au, rq] { return aa::agent_refine(au, rq); }, beat);
    }));
    r.push_back(post("/api/agents/{slug}", on(au, aa::agent_save)));
    // Takes the POST paths under `/api/agents/` that nothing above matched, such as
    // `/api/agents/a/b/c`. It needs no service, so the function itself is the handler.
    r.push_back(post("/api/agents/{rest*}", aa::agent_bad_path));
    // Lies outside `/api/agents/`, so it may follow the catch-all without being swallowed by it.
    r.push_back(post("/api/main-agent", on(s, aa::main_agent_save)));
  }

  // ---- board: cards (exact paths before `{id}`), categories, tasks, timeline
  {
    board::Cards& cards = *app.cards;
    board::Tasks& tasks = *app.tasks;
    namespace api = board::api;
    // More paths under `/api/cards/` are registered elsewhere: the `agent_` ones above,
    // `conversation` and `apply-vault` further down. Look at those as well before adding a card
    // path.
    r.push_back(get("/api/cards", on(cards, api::cards_list)));
    r.push_back(get("/api/cards/{id#}", on(cards, api::card_get)));
    r.push_back(post("/api/cards", on(cards, api::card_create)));
    r.push_back(post("/api/cards/clear-done", on(cards, api::cards_clear_done)));
    r.push_back(post("/api/cards/{id}/purge", on(cards, api::card_purge)));
    r.push_back(post("/api/cards/{id}/remove", on(cards, api::card_remove)));
    r.push_back(post("/api/cards/{id}/stop", on(cards, api::card_stop)));
    r.push_back(post("/api/cards/{id}/chat", on(cards, api::card_chat)));
    r.push_back(post("/api/cards/{id}/done", on(cards, api::card_done)));
    r.push_back(post("/api/cards/{id}/task", on(cards, api::card_task)));
    r.push_back(post("/api/cards/{id}/rename", on(cards, api::card_rename)));
    r.push_back(post("/api/cards/{id}/depends", on(cards, api::card_depends)));
    r.push_back(post("/api/cards/{id}/move", on(cards, api::card_move)));
    r.push_back(post("/api/cards/{id}/answer", on(cards, api::card_answer)));
    r.push_back(post("/api/cards/{id}/compact", on(cards, api::card_compact)));
    // ---- board: file-operation approvals
    r.push_back(post("/api/cards/{id}/apply-fs", on(cards, api::card_apply_fs)));
    // Categories, tasks and the timeline share the `tasks` service; `cards` serves only the card
    // paths of this block.
    r.push_back(get("/api/categories", on(tasks, api::categories_list)));
    r.push_back(post("/api/categories", on(tasks, api::category_create)));
    r.push_back(post("/api/categories/{id}/edit", on(tasks, api::category_edit)));
    r.push_back(post("/api/categories/{id}/delete", on(tasks, api::category_delete)));
    r.push_back(get("/api/tasks", on(tasks, api::tasks_list)));
    r.push_back(post("/api/tasks", on(tasks, api::task_create)));
    r.push_back(post("/api/tasks/{id}/edit", on(tasks, api::task_edit)));
    r.push_back(post("/api/tasks/{id}/complete", on(tasks, api::task_complete)));
    r.push_back(post("/api/tasks/{id}/reopen", on(tasks, api::task_reopen)));
    r.push_back(post("/api/tasks/{id}/delete", on(tasks, api::task_delete)));
    r.push_back(get("/api/timeline", on(tasks, api::timeline)));
  }

  // ---- conversation: a card's dialogue, a session's owner, continuing a session as a card
  {
    conversation::Service& conv = *app.conversation;
    namespace cv = conversation::api;
    // A card path served by the conversation service. Its extra segment keeps it apart from the
    // GET of a single card above.
    r.push_back(get("/api/cards/{id}/conversation", on(conv, cv::card_conversation)));
    r.push_back(get("/api/session-account/{rest*}", on(conv, cv::session_account)));
    // Takes every remaining POST under `/api/session/`. The GET routes on the same prefix in the
    // sessions block are unaffected, because the method differs.
    r.push_back(post("/api/session/{rest*}", on(conv, cv::session_continue)));
  }

  // ---- chat
  {
    chat::Chat& ch = *app.chat;
    r.push_back(post("/api/chat", [&ch](const Request& rq) { return ch.post(rq); }));
  }

  // ---- sessions and artifacts (`/api/session-account/{id}` belongs before these)
  {
    sessions::Sessions& index = *app.sessions;
    sessions::Artifacts& arts = *app.artifacts;
    namespace sa = sessions::api;
    r.push_back(get("/api/sessions", on(index, sa::sessions_list)));
    r.push_back(post("/api/sessions/hide", on(index, sa::sessions_hide)));
    // Bound to the settings, unlike `sessions_hide`, which gets the session index; the pair does
    // not share a service.
    r.push_back(post("/api/sessions/unhide", on(s, sa::sessions_unhide)));
    // Matches exactly two segments, a project and a session id. With one segment or three, as in
    // `/api/session/a` or `/api/session/a/b/c`, the request falls through to `session_bad_path` on
    // the next line.
    r.push_back(get("/api/session/{project}/{sid}", on(index, sa::session_read)));
    r.push_back(get("/api/session/{rest*}", sa::session_bad_path));
    r.push_back(get("/api/artifacts", on(arts, sa::artifacts_list)));
    r.push_back(get("/api/filetext", on(arts, sa::filetext)));
    r.push_back(get("/view", on(arts, sa::view)));
    r.push_back(post("/api/reveal", on(arts, sa::reveal)));
    r.push_back(post("/api/openfile", on(arts, sa::openfile)));
    r.push_back(post("/api/copy", on(arts, sa::copy)));
    r.push_back(post("/api/copytext", on(arts, sa::copytext)));
    r.push_back(post("/api/open-workdir", on(arts, sa::open_workdir)));
  }

  // ---- artifact editing and the workbook preview
  {
    const artifact_edit::Editor& ed = *app.artifact_edit;
    namespace ae = artifact_edit::api;
    const double beat = app.timing.heartbeat;
    // `edit` takes the heartbeat interval as a third argument, which `on` cannot pass, so the
    // lambda carries it.
    r.push_back(post("/api/artifacts/edit", [&ed, beat](const Request& rq) { return ae::edit(ed, rq, beat); }));
    r.push_back(post("/api/artifacts/backup", [&ed](const Request& rq) { return ae::backup(ed, rq); }));
    r.push_back(post("/api/artifacts/undo", [&ed](const Request& rq) { return ae::undo(ed, rq); }));
    r.push_back(get("/api/xlsx", [&ed](const Request& rq) { return ae::xlsx(ed, rq); }));
  }

  // ---- vault and connectors (exact paths before `{id}` and `{name}`)
  {
    vault::Service& v = *app.vault;
    namespace va = vault::api;
    r.push_back(get("/api/connected", on(v, va::connected_list)));
    // Adding a key is the one route of this block with the local mark; the import, the
    // authorisation and the deletions have none.
    r.push_back(post("/api/connected/key", on(v, va::key_add), LOCAL_ONLY));
    r.push_back(get("/api/connected/import", on(v, va::key_import_preview)));  // what an import would add
    r.push_back(post("/api/connected/import", on(v, va::key_import)));
    r.push_back(post("/api/connected/mcp/auth", on(v, va::mcp_auth)));
    r.push_back(post("/api/connected/key/{id}/delete", on(v, va::key_delete)));
    r.push_back(post("/api/connected/mcp/{name}/delete", on(v, va::mcp_delete)));
    // This route and the next use the vault service although their paths lie under `/api/cards/`
    // and `/api/workdir/`. Search by service as well as by path when changing the vault.
    r.push_back(post("/api/cards/{id}/apply-vault", on(v, va::card_apply_vault)));
    r.push_back(post("/api/workdir/import-env", on(v, va::import_env)));
  }

  // ---- working folder: browser, dialog, set-up, lock switch, tidy-up, recent list
  {
    workdir::Service& wd = *app.workdir;
    namespace wa = workdir::api;
    r.push_back(get("/api/browse", on(wd, wa::browse)));
    // The only folder route with the local mark. `/api/browse` has none, so it can also serve a
    // remote page.
    r.push_back(post("/api/pickfolder", on(wd, wa::pickfolder), LOCAL_ONLY));
    r.push_back(post("/api/mkdir", on(wd, wa::make_folder)));
    r.push_back(get("/api/checkclaude", on(wd, wa::checkclaude)));
    r.push_back(post("/api/setup", on(wd, wa::setup)));
    r.push_back(post("/api/filelock", on(wd, wa::filelock)));
    r.push_back(get("/api/workdir/scan", on(wd, wa::scan)));
    r.push_back(post("/api/workdir/organize", on(wd, wa::organize)));
    r.push_back(post("/api/workdir/recent/remove", on(wd, wa::recent_remove)));
  }

  // ---- schedules (exact paths before `{rest*}`)
  {
    scheduling::Schedules& sched = *app.schedules;
    namespace sc = scheduling::api;
    r.push_back(get("/api/schedules", on(sched, sc::schedules_list)));
    r.push_back(get("/api/schedules/calendar", on(sched, sc::schedules_calendar)));
    r.push_back(get("/api/schedules/upcoming", on(sched, sc::schedules_upcoming)));
    r.push_back(post("/api/schedules", on(sched, sc::schedule_create)));
    // Every POST below `/api/schedules/` lands in this one function, which has to work out from
    // the remaining path what is asked. A POST with an exact path of its own would have to stand
    // above it.
    r.push_back(post("/api/schedules/{rest*}", on(sched, sc::schedule_post)));
  }

  // ---- custom features (the exact link path before `{id}`; plug-ins under /api/x/)
  {
    custom::Features& feats = *app.features;
    namespace ca = custom::api;
    r.push_back(get("/custom/bundle.js", on(feats, ca::bundle)));
    r.push_back(get("/api/custom", on(feats, ca::list)));
    r.push_back(post("/api/custom/link", on(feats, ca::link)));
    r.push_back(post("/api/custom/{id}/toggle", on(feats, ca::toggle)));
    r.push_back(post("/api/custom/{id}/delete", on(feats, ca::remove)));
    // GET and POST under `/api/x/` share one function, so it can tell them apart only by looking
    // at the request.
    r.push_back(get("/api/x/{rest*}", on(feats, ca::call)));
    r.push_back(post("/api/x/{rest*}", on(feats, ca::call)));
  }
  // ---- assets, uploads and the prompt pickers
  {
    assets::Assets& as = *app.assets;
    namespace asa = assets::api;
    r.push_back(get("/api/assets", on(as, asa::assets_list)));
    // Singular and plural are two separate exact paths: `/api/assets` lists, `/api/asset` reads
    // one, and neither pattern covers the other.
    r.push_back(get("/api/asset", on(as, asa::asset_read)));
    r.push_back(post("/api/upload", on(as, asa::upload)));
    r.push_back(post("/api/clipboard-image", on(as, asa::clipboard_image)));
    r.push_back(get("/api/files", on(as, asa::files)));
    r.push_back(get("/api/commands", on(as, asa::commands)));
    r.push_back(get("/api/card-search", on(as, asa::card_search)));
  }
  // ---- remote access (the switch and the install are local only, whoever is logged in)
  r.push_back(get("/api/tunnel", on(tunnel, remote::api::tunnel_get)));
  r.push_back(post("/api/tunnel", on(tunnel, remote::api::tunnel_post), LOCAL_ONLY));
  r.push_back(post("/api/cloudflared-install", on(tunnel, remote::api::cloudflared_install), LOCAL_ONLY));
  // ---- self-update and restart
  {
    update::Updater& up = *app.updater;
    namespace ua = update::api;
    r.push_back(get("/api/app-update/status", on(up, ua::status)));
    r.push_back(get("/api/app-update/progress", on(up, ua::progress)));
    r.push_back(post("/api/app-update/install", on(up, ua::install)));
    r.push_back(post("/api/app-update/download", on(up, ua::download)));
    r.push_back(get("/api/release-notes", on(up, ua::release_notes)));
    // Bound to the relaunch object rather than to the updater, although its handler comes from the
    // same namespace as the update routes.
    r.push_back(post("/api/restart", on(*app.relaunch, ua::restart)));
  }
  // ---- desktop shells: the pet page and its flags, notifications (exact pet paths)
  r.push_back(get("/pet", [&paths](const Request& rq) { return desktop::api::pet_page(paths, rq); }));
  r.push_back(post("/api/pet", on(shell, desktop::api::pet_set)));
  r.push_back(post("/api/pet/focus", on(shell, desktop::api::pet_focus)));
  r.push_back(post("/api/pet/dismiss", on(shell, desktop::api::pet_dismiss)));
  // Goes to the platform directly, while the pet routes above work on the shell link.
  r.push_back(post("/api/notify", on(platform, desktop::api::notify)));
  return r;
}

}  // namespace mossdeck
