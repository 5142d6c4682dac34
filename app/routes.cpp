// The one route table: every route of the system, in matching order.
//
// Where two patterns overlap, the more specific one stands first. Local-only routes are
// marked here and refused for remote requests by the service before their handler runs.
// A route whose subsystem is not built yet is simply absent (404 "not found").
#include "app.hpp"

#include "agents/api.hpp"
#include "agents/filelock.hpp"
#include "agents/main_agent.hpp"
#include "board/api.hpp"
#include "board/cards.hpp"
#include "board/tasks.hpp"
#include "foundation/config_api.hpp"
#include "foundation/text.hpp"
#include "http/pages.hpp"
#include "remote/tunnel.hpp"
#include "usage/api.hpp"
#include "sessions/api.hpp"
#include "sessions/artifacts.hpp"
#include "sessions/index.hpp"

namespace mossdeck {

namespace {

constexpr bool LOCAL_ONLY = true;

}  // namespace

std::vector<http::Route> build_routes(App& app) {
  using http::Request;
  using http::Reply;
  Settings& s = *app.settings;
  Cli& cli = *app.cli;
  Platform& platform = *app.platform;
  http::Access& access = *app.access;
  const Paths& paths = app.paths;

  ConfigProviders providers;
  providers.filelock_on = [&paths] { return agents::filelock_on(paths); };
  providers.main_agent = [&s] { return agents::main_agent_cfg(s); };
  providers.tunnel_status = [] { return remote::tunnel_status(); };

  auto get = [](std::string pattern, http::Handler h, bool local_only = false) {
    return http::Route{"GET", std::move(pattern), local_only, std::move(h)};
  };
  auto post = [](std::string pattern, http::Handler h, bool local_only = false) {
    return http::Route{"POST", std::move(pattern), local_only, std::move(h)};
  };

  std::vector<http::Route> r;
  // ---- pages
  r.push_back(get("/", [&paths](const Request&) { return http::main_page(paths); }));
  r.push_back(get("/index.html", [&paths](const Request&) { return http::main_page(paths); }));
  r.push_back(get("/static/{path*}", [&paths](const Request& rq) { return http::static_file(paths, rq.param("path")); }));

  // ---- access
  r.push_back(post("/api/access-password", [&access](const Request& rq) { return access.set_password(rq); }, LOCAL_ONLY));

  // ---- live activity
  engine::Engine& eng = *app.engine;
  r.push_back(get("/api/events", [&eng](const Request& rq) { return eng.events(rq); }));

  // ---- usage
  usage::UsageService& use = *app.usage;
  r.push_back(get("/api/usage", [&use](const Request& rq) { return usage::get_usage(use, rq); }));
  r.push_back(get("/api/usage/heatmap", [&use](const Request& rq) { return usage::get_usage_heatmap(use, rq); }));

  // ---- settings and state
  r.push_back(get("/api/config", [&, providers](const Request& rq) {
    return config_api::get_config(s, cli, platform, providers, rq);
  }));
  r.push_back(post("/api/account/confirm", [&s](const Request& rq) { return config_api::post_account_confirm(s, rq); }));
  r.push_back(post("/api/concurrency", [&s](const Request& rq) { return config_api::post_concurrency(s, rq); }));
  r.push_back(post("/api/effort", [&s](const Request& rq) { return config_api::post_effort(s, rq); }));
  r.push_back(post("/api/language", [&s](const Request& rq) { return config_api::post_language(s, rq); }));
  r.push_back(post("/api/model", [&s](const Request& rq) { return config_api::post_model(s, rq); }));
  r.push_back(post("/api/permmode", [&s](const Request& rq) { return config_api::post_permmode(s, rq); }));
  r.push_back(post("/api/selfdev", [&s](const Request& rq) { return config_api::post_selfdev(s, rq); }));
  r.push_back(post("/api/timeout", [&s](const Request& rq) { return config_api::post_timeout(s, rq); }));

  // ---- agents (the exact share and hide paths stand before any `/api/agents/{slug}`)
  {
    namespace aa = agents::api;
    r.push_back(get("/api/agents", [&s](const Request& rq) { return aa::agents_list(s, rq); }));
    r.push_back(get("/api/agents/global", [&s](const Request& rq) { return aa::agents_global(s, rq); }));
    r.push_back(get("/api/agents/hidden", [&s](const Request& rq) { return aa::agents_hidden(s, rq); }));
    r.push_back(post("/api/agents/share", [&s](const Request& rq) { return aa::agents_share(s, rq); }));
    r.push_back(post("/api/agents/hide", [&s](const Request& rq) { return aa::agents_hide(s, rq); }));
    r.push_back(post("/api/main-agent", [&s](const Request& rq) { return aa::main_agent_save(s, rq); }));
  }

  // The session index over the one transcript tree, for the board and the session routes.
  transcripts::ProjectsTree& tree = *app.transcripts;
  auto index = std::make_shared<sessions::Sessions>(paths, s, *app.store, tree);

  // ---- board: cards (exact paths before `{id}`), categories, tasks, timeline
  {
    board::CardHooks hooks;
    Store& store = *app.store;
    hooks.kill_card = [&eng](long long id) { return eng.kill(id); };
    hooks.conversation = [&store, &tree](long long id) { return board::transcript_conversation(store, tree, id); };
    // Clearing the done column also empties the board's list of finished sessions.
    hooks.listed_sessions = [index] {
      sessions::ListQuery q;
      q.hide_dismissed = true;
      std::vector<std::string> ids;
      for (const auto& e : index->list_sessions(q)) ids.push_back(text::str(e, "id"));
      return ids;
    };
    auto cards = std::make_shared<board::Cards>(s, store, *app.clock, std::move(hooks));
    auto tasks = std::make_shared<board::Tasks>(s, store, *app.clock);
    using CardFn = Reply (*)(board::Cards&, const Request&);
    using TaskFn = Reply (*)(board::Tasks&, const Request&);
    auto on_cards = [cards](CardFn f) { return [cards, f](const Request& rq) { return f(*cards, rq); }; };
    auto on_tasks = [tasks](TaskFn f) { return [tasks, f](const Request& rq) { return f(*tasks, rq); }; };
    namespace api = board::api;
    r.push_back(get("/api/cards", on_cards(api::cards_list)));
    r.push_back(get("/api/cards/{id#}", on_cards(api::card_get)));
    r.push_back(post("/api/cards", on_cards(api::card_create)));
    r.push_back(post("/api/cards/clear-done", on_cards(api::cards_clear_done)));
    r.push_back(post("/api/cards/{id}/purge", on_cards(api::card_purge)));
    r.push_back(post("/api/cards/{id}/remove", on_cards(api::card_remove)));
    r.push_back(post("/api/cards/{id}/stop", on_cards(api::card_stop)));
    r.push_back(post("/api/cards/{id}/chat", on_cards(api::card_chat)));
    r.push_back(post("/api/cards/{id}/done", on_cards(api::card_done)));
    r.push_back(post("/api/cards/{id}/task", on_cards(api::card_task)));
    r.push_back(post("/api/cards/{id}/rename", on_cards(api::card_rename)));
    r.push_back(post("/api/cards/{id}/depends", on_cards(api::card_depends)));
    r.push_back(post("/api/cards/{id}/move", on_cards(api::card_move)));
    r.push_back(post("/api/cards/{id}/answer", on_cards(api::card_answer)));
    r.push_back(post("/api/cards/{id}/compact", on_cards(api::card_compact)));
    r.push_back(get("/api/categories", on_tasks(api::categories_list)));
    r.push_back(post("/api/categories", on_tasks(api::category_create)));
    r.push_back(post("/api/categories/{id}/edit", on_tasks(api::category_edit)));
    r.push_back(post("/api/categories/{id}/delete", on_tasks(api::category_delete)));
    r.push_back(get("/api/tasks", on_tasks(api::tasks_list)));
    r.push_back(post("/api/tasks", on_tasks(api::task_create)));
    r.push_back(post("/api/tasks/{id}/edit", on_tasks(api::task_edit)));
    r.push_back(post("/api/tasks/{id}/complete", on_tasks(api::task_complete)));
    r.push_back(post("/api/tasks/{id}/reopen", on_tasks(api::task_reopen)));
    r.push_back(post("/api/tasks/{id}/delete", on_tasks(api::task_delete)));
    r.push_back(get("/api/timeline", on_tasks(api::timeline)));
  }

  // ---- sessions and artifacts (`/api/session-account/{id}` belongs before these)
  {
    namespace sa = sessions::api;
    r.push_back(get("/api/sessions", [index](const Request& rq) { return sa::sessions_list(*index, rq); }));
    r.push_back(post("/api/sessions/hide", [index](const Request& rq) { return sa::sessions_hide(*index, rq); }));
    r.push_back(post("/api/sessions/unhide", [&s](const Request& rq) { return sa::sessions_unhide(s, rq); }));
    r.push_back(get("/api/session/{project}/{sid}", [index](const Request& rq) { return sa::session_read(*index, rq); }));
    r.push_back(get("/api/session/{rest*}", sa::session_bad_path));
    auto arts = std::make_shared<sessions::Artifacts>(paths, s, platform);
    using ArtFn = Reply (*)(sessions::Artifacts&, const Request&);
    auto on_arts = [arts](ArtFn f) { return [arts, f](const Request& rq) { return f(*arts, rq); }; };
    r.push_back(get("/api/artifacts", on_arts(sa::artifacts_list)));
    r.push_back(get("/api/filetext", on_arts(sa::filetext)));
    r.push_back(get("/view", on_arts(sa::view)));
    r.push_back(post("/api/reveal", on_arts(sa::reveal)));
    r.push_back(post("/api/openfile", on_arts(sa::openfile)));
    r.push_back(post("/api/copy", on_arts(sa::copy)));
    r.push_back(post("/api/copytext", on_arts(sa::copytext)));
    r.push_back(post("/api/open-workdir", on_arts(sa::open_workdir)));
  }
  return r;
}

}  // namespace mossdeck
