// The one route table: every route of the system, in matching order.
//
// Where two patterns overlap, the more specific one stands first. Local-only routes are
// marked here and refused for remote requests by the service before their handler runs.
// A route whose subsystem is not built yet is simply absent (404 "not found").
#include "app.hpp"

#include "agents/filelock.hpp"
#include "agents/main_agent.hpp"
#include "foundation/config_api.hpp"
#include "http/pages.hpp"
#include "remote/tunnel.hpp"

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
  return r;
}

}  // namespace mossdeck
