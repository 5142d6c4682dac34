// The tunnel that exposes the local port to the user's phone.
#pragma once

#include "foundation/settings.hpp"

namespace mossdeck::remote {

//! `running`, `url`, `fixed`, `reconnecting` of the tunnel.
Json tunnel_status();
//! Start the tunnel client (at start when `tunnel_on` was set). The tunnel client arrives
//! with remote access; until then there is nothing to start and the status stays off.
void tunnel_start(Settings& settings);

}  // namespace mossdeck::remote
