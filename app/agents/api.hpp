// HTTP handlers of the agent catalogue and of the main desk.
#pragma once

#include "http/message.hpp"

namespace mossdeck {
class Settings;
}

namespace mossdeck::agents::api {

using http::Reply;
using http::Request;

//! GET /api/agents: the agents visible in the working folder.
Reply agents_list(const Settings& s, const Request& rq);
//! GET /api/agents/global: every outside agent, with `loaded`.
Reply agents_global(const Settings& s, const Request& rq);
//! GET /api/agents/hidden: `{file, label}` of the hidden slugs.
Reply agents_hidden(const Settings& s, const Request& rq);
//! POST /api/agents/share {slug, on}
Reply agents_share(const Settings& s, const Request& rq);
//! POST /api/agents/hide {slug, on}
Reply agents_hide(const Settings& s, const Request& rq);
//! POST /api/main-agent {label, color, shape}
Reply main_agent_save(Settings& s, const Request& rq);

}  // namespace mossdeck::agents::api
