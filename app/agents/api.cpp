#include "agents/api.hpp"

#include "agents/catalogue.hpp"
#include "agents/main_agent.hpp"
#include "foundation/text.hpp"

namespace mossdeck::agents::api {

namespace {

bool on_flag(const Request& rq) {
  auto it = rq.body.find("on");
  return it != rq.body.end() && text::truthy(*it);
}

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

}  // namespace mossdeck::agents::api
