/*
 * Maps requests about agents onto the catalogue and the Authoring object. The handlers pull fields
 * out of the body or the path parameters, pass them on and wrap the result as JSON, choosing
 * status 400 for refused input. Handlers that return plain Json cannot set a status themselves,
 * which is why refinement has a separate refusal check.
 */
#include "agents/api.hpp"

#include "agents/agent_text.hpp"
#include "agents/authoring.hpp"
#include "agents/authoring_texts.hpp"
#include "agents/catalogue.hpp"
#include "agents/main_agent.hpp"
#include "foundation/text.hpp"

namespace mossdeck::agents::api {

namespace {

bool on_flag(const Request& rq) {
  auto it = rq.body.find("on");
  // A missing "on" counts as off, so a request without it unshares or unhides the agent.
  return it != rq.body.end() && text::truthy(*it);
}

//! The default model of the settings, for a body that names none.
std::string model_or_default(const Settings& s, const Request& rq) {
  return text::str(rq.body, "model", s.runtime().default_model);
}

Reply ok_or_400(bool ok) { return http::json_reply(Json{{"ok", ok}}, ok ? 200 : 400); }

}  // namespace

Reply agents_list(const Settings& s, const Request&) { return http::json_reply(list_agents(s)); }

Reply agents_global(const Settings& s, const Request&) { return http::json_reply(list_global_agents(s)); }

Reply agents_hidden(const Settings& s, const Request&) { return http::json_reply(list_hidden_agents(s)); }

Reply agents_share(const Settings& s, const Request& rq) {
  return http::json_reply(share_agent(s, text::str(rq.body, "slug"), on_flag(rq)));
}

Reply agents_hide(const Settings& s, const Request& rq) {
  return http::json_reply(hide_agent(s, text::str(rq.body, "slug"), on_flag(rq)));
}

Reply main_agent_save(Settings& s, const Request& rq) { return http::saved_reply(save_main_agent(s, rq.body)); }

Reply learn(Authoring& a, const Request& rq) {
  // No outcome is taken from this call, so the reply says ok whatever becomes of the learning.
  a.learn(text::str(rq.body, "prompt"), model_or_default(a.settings(), rq));
  return http::json_reply(Json{{"ok", true}});
}

Json agent_create(Authoring& a, const Request& rq) { return a.create_agent(create_form(rq.body)); }

Reply agent_create_card(Authoring& a, const Request& rq) {
  return http::json_reply(a.create_agent_card(create_form(rq.body)));
}

Reply agent_refine_card(Authoring& a, const Request& rq) {
  // The slug arrives in the body here, so it is checked before anything is created for it.
  if (!valid_slug(text::str(rq.body, "file"))) return http::json_reply(Json{{"error", ERR_BAD_PATH}}, 400);
  return http::json_reply(a.refine_agent_card(text::str(rq.body, "file"), text::str(rq.body, "instruction"),
                                              model_or_default(a.settings(), rq)));
}

Reply agent_apply(Authoring& a, const Request& rq) {
  auto it = rq.body.find("card_id");
  // A missing id, or one that is not a JSON integer, such as "12" in quotes, becomes 0 and is left
  // for apply_agent_refine to judge.
  long long id = it != rq.body.end() && it->is_number_integer() ? it->get<long long>() : 0;
  Json r = a.apply_agent_refine(id);
  // A card whose title names no safe file is refused like any other bad slug.
  return http::json_reply(r, text::str(r, "error") == ERR_BAD_FILE_NAME ? 400 : 200);
}

Reply agent_delete(Authoring& a, const Request& rq) { return ok_or_400(a.delete_agent(rq.param("slug"))); }

Json agent_refine(Authoring& a, const Request& rq) {
  return a.refine_agent(rq.param("slug"), text::str(rq.body, "instruction"), model_or_default(a.settings(), rq));
}

// Has to run before agent_refine, which passes the slug on unchecked. An empty optional means the
// request may proceed; otherwise the 400 reply is to be sent instead.
std::optional<Reply> agent_refine_refusal(const Request& rq) {
  if (valid_slug(rq.param("slug"))) return std::nullopt;
  return http::json_reply(Json{{"error", ERR_BAD_PATH}}, 400);
}

// Answers a fixed refusal without looking at the request.
Reply agent_bad_path(const Request&) { return ok_or_400(false); }

Reply agent_save(Authoring& a, const Request& rq) {
  return ok_or_400(a.save_agent(rq.param("slug"), text::str(rq.body, "raw"), text::str(rq.body, "label"),
                                text::str(rq.body, "color"), text::str(rq.body, "shape")));
}

}  // namespace mossdeck::agents::api
