/*
 * Turns each HTTP request into one call on the profile or MCP service and wraps the Json that
 * comes back into a reply. Ids are taken as text, while aliases, names, addresses and typed input
 * go on as raw Json, so their checks are left to the services. An error reported by a service
 * therefore travels inside an ordinary json_reply; the 404 replies built here stand for the switch
 * being off or an unmatched route.
 */
#include "accounts/api.hpp"

#include "foundation/text.hpp"

namespace mossdeck::accounts::api {

namespace {

constexpr int NOT_FOUND = 404;

//! Runs `fn` only while the profiles are on.
template <class Fn>
http::Reply when_on(Service& s, Fn fn) {
  // `fn` also reads the request, so while the switch is off no parameter or body field is looked
  // at.
  if (!s.profiles.enabled()) return http::error_reply(ERR_DISABLED, NOT_FOUND);
  return http::json_reply(fn());
}

std::string body_text(const http::Request& rq, const char* key) {
  auto it = rq.body.find(key);
  return it != rq.body.end() && it->is_string() ? it->get<std::string>() : "";
}

// A missing key arrives as null, which text_of and clean_alias both turn into an empty string.
Json body_value(const http::Request& rq, const char* key) { return rq.body.value(key, Json()); }

std::string body_id(const http::Request& rq) { return text::trim(body_text(rq, "id")); }

}  // namespace

http::Reply accounts_list(Service& s, const http::Request&) {
  return when_on(s, [&] { return s.profiles.list(); });
}

http::Reply limits(Service& s, const http::Request& rq) {
  return when_on(s, [&] { return s.profiles.limits(rq.param("id")); });
}

http::Reply account_add(Service& s, const http::Request& rq) {
  return when_on(s, [&] { return s.profiles.add(body_value(rq, "alias")); });
}

http::Reply set_active(Service& s, const http::Request& rq) {
  return when_on(s, [&] { return s.profiles.set_active(body_id(rq)); });
}

http::Reply set_alias(Service& s, const http::Request& rq) {
  return when_on(s, [&] { return s.profiles.rename(body_id(rq), body_value(rq, "alias")); });
}

http::Reply account_remove(Service& s, const http::Request& rq) {
  return when_on(s, [&] { return s.profiles.remove(rq.param("id")); });
}

http::Reply login(Service& s, const http::Request& rq) {
  return when_on(s, [&] { return s.profiles.login(body_id(rq)); });
}

http::Reply mcp_login_status(Service& s, const http::Request&) {
  return when_on(s, [&] { return s.mcp.login_status(); });
}

http::Reply mcp_list(Service& s, const http::Request& rq) {
  return when_on(s, [&] { return s.mcp.list(rq.param("id")); });
}

http::Reply mcp_add(Service& s, const http::Request& rq) {
  return when_on(s, [&] { return s.mcp.add(rq.param("id"), body_value(rq, "name"), body_value(rq, "url")); });
}

http::Reply mcp_remove(Service& s, const http::Request& rq) {
  return when_on(s, [&] { return s.mcp.remove(rq.param("id"), body_value(rq, "name")); });
}

http::Reply mcp_login(Service& s, const http::Request& rq) {
  return when_on(s, [&] { return s.mcp.login(rq.param("id"), body_value(rq, "name")); });
}

http::Reply mcp_login_input(Service& s, const http::Request& rq) {
  return when_on(s, [&] { return s.mcp.login_input(body_value(rq, "text")); });
}

http::Reply unknown(Service& s, const http::Request&) {
  // when_on does not fit here: it would wrap the answer in a json_reply, and this one has to be a
  // 404 in both cases.
  if (!s.profiles.enabled()) return http::error_reply(ERR_DISABLED, NOT_FOUND);
  return http::error_reply(ERR_NOT_FOUND, NOT_FOUND);
}

}  // namespace mossdeck::accounts::api
