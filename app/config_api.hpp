// The settings routes and GET /api/config, the page's main state.
#pragma once

#include "foundation/cli.hpp"
#include "foundation/settings.hpp"
#include "http/message.hpp"

#include <functional>

namespace mossdeck {

class Platform;

//! Members of /api/config owned by other subsystems, supplied by whoever builds the app.
struct ConfigProviders {
  std::function<bool()> filelock_on;    //!< file locking is on
  std::function<Json()> main_agent;     //!< label, color, shape of the main desk
  std::function<Json()> tunnel_status;  //!< running, url, fixed, reconnecting
  std::function<bool()> accounts_on;    //!< account profiles are switched on
  std::function<bool()> shell_notifies; //!< a desktop shell announces cards, so the page does not
};

//! The IPv4 address of the interface that reaches the internet, or "" (no packet is sent).
std::string lan_ip();

//! The configuration object.
Json config_state(const Settings& settings, const Cli& cli, const Platform& platform,
                  const ConfigProviders& providers);

namespace config_api {
http::Reply get_config(const Settings& s, const Cli& cli, const Platform& p, const ConfigProviders& pr,
                       const http::Request& rq);
http::Reply post_permmode(Settings& s, const http::Request& rq);
http::Reply post_model(Settings& s, const http::Request& rq);
http::Reply post_effort(Settings& s, const http::Request& rq);
http::Reply post_timeout(Settings& s, const http::Request& rq);
http::Reply post_concurrency(Settings& s, const http::Request& rq);
http::Reply post_selfdev(Settings& s, const http::Request& rq);
http::Reply post_account_confirm(Settings& s, const http::Request& rq);
http::Reply post_language(Settings& s, const http::Request& rq);
}  // namespace config_api

}  // namespace mossdeck
