// HTTP handlers of the agent catalogue and of the main desk.
#pragma once

#include "http/message.hpp"

#include <optional>

namespace mossdeck {
class Settings;
}

namespace mossdeck::agents {
class Authoring;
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

// ---- authoring. The direct forms answer a result object, which the route streams behind
// heartbeat lines while the CLI works; the others answer at once.

//! POST /api/learn {prompt, model}: the learning run starts in the background; `{ok}`.
Reply learn(Authoring& a, const Request& rq);
//! POST /api/agents/create {name, role, model, color, shape, scope}: the result object.
Json agent_create(Authoring& a, const Request& rq);
//! POST /api/cards/agent_create {as above}: `{ok, card_id}` or `{error}`.
Reply agent_create_card(Authoring& a, const Request& rq);
//! POST /api/cards/agent_refine {file, instruction, model}: `{ok, card_id}` or `{error}`.
Reply agent_refine_card(Authoring& a, const Request& rq);
//! POST /api/cards/agent_apply {card_id}: `{ok, file}` or `{error}`.
Reply agent_apply(Authoring& a, const Request& rq);
//! POST /api/agents/{slug}/delete: 200 `{ok: true}`, or 400 `{ok: false}`.
Reply agent_delete(Authoring& a, const Request& rq);
//! POST /api/agents/{slug}/refine {instruction, model}: the result object (a preview).
Json agent_refine(Authoring& a, const Request& rq);
//! The answer to a refinement of a slug that is not one safe file name: 400 with the
//! refusal, before anything is streamed or started; nothing for a good slug.
std::optional<Reply> agent_refine_refusal(const Request& rq);
//! POST /api/agents/{slug} {raw, label, color, shape}: 200 `{ok: true}`, or 400 `{ok: false}`.
Reply agent_save(Authoring& a, const Request& rq);
//! POST /api/agents/… with more than one segment (a slug whose `/` arrived encoded): 400
//! `{ok: false}`, as for any slug that is not one file name.
Reply agent_bad_path(const Request& rq);

}  // namespace mossdeck::agents::api
