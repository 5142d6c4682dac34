/*
 * Hands the tunnel requests to one shared `Tunnel`. The switch is stored before the tunnel is
 * started or stopped, and a failed store returns before either call. A missing `on` reads as
 * false, which stops it.
 */
#include "remote/api.hpp"

#include "foundation/text.hpp"
#include "remote/install.hpp"

namespace mossdeck::remote::api {

http::Reply tunnel_get(Tunnel& tunnel, const http::Request&) { return http::json_reply(tunnel.status()); }

http::Reply tunnel_post(Tunnel& tunnel, const http::Request& rq) {
  const bool on = text::truthy(rq.body.value("on", Json(false)));
  Saved saved = tunnel.remember(on);
  if (!saved.ok()) return http::saved_reply(saved);  // a switch that would not survive a restart
  return http::json_reply(on ? tunnel.start() : tunnel.stop());
}

http::Reply cloudflared_install(Tunnel& tunnel, const http::Request&) { return install_stream(tunnel.config()); }

}  // namespace mossdeck::remote::api
