// The remote-access routes: the tunnel switch and its state, and the client's install.
#pragma once

#include "http/message.hpp"
#include "remote/tunnel.hpp"

namespace mossdeck::remote::api {

//! GET /api/tunnel: the tunnel's state.
http::Reply tunnel_get(Tunnel& tunnel, const http::Request& rq);
//! POST /api/tunnel (local only): store `tunnel_on` = `on`, then start or stop.
http::Reply tunnel_post(Tunnel& tunnel, const http::Request& rq);
//! POST /api/cloudflared-install (local only): the install stream.
http::Reply cloudflared_install(Tunnel& tunnel, const http::Request& rq);

}  // namespace mossdeck::remote::api
