/*
 * Maps each HTTP request to one CliAdmin call and wraps its result as a JSON reply, or as an
 * NDJSON stream for the install. Apart from picking the login code out of the body and the status
 * of an update, no decisions are made here.
 */
#include "cliadmin/api.hpp"

#include "foundation/text.hpp"
#include "http/streams.hpp"

namespace mossdeck::cliadmin::api {

http::Reply preflight(CliAdmin& a, const http::Request&) { return http::json_reply(a.preflight()); }

http::Reply login(CliAdmin& a, const http::Request&) { return http::json_reply(a.login().start("")); }

http::Reply login_url(CliAdmin& a, const http::Request&) { return http::json_reply(a.login().state()); }

http::Reply login_code(CliAdmin& a, const http::Request& rq) {
  // Read as Json first, so a number or null does not throw on conversion; anything but a string is
  // sent on as "".
  const Json code = rq.body.value("code", Json(""));
  return http::json_reply(a.login().send_code(code.is_string() ? code.get<std::string>() : ""));
}

http::Reply logout(CliAdmin& a, const http::Request&) { return http::json_reply(a.logout()); }

http::Reply install(CliAdmin& a, const http::Request&) {
  // The server marks every answer no-store; the stream adds its type and Connection: close.
  return http::ndjson_stream([&a](http::NdjsonWriter& w) { a.install(w); });
}

http::Reply models_refresh(CliAdmin& a, const http::Request&) { return http::json_reply(a.refresh_models()); }

http::Reply update_check(CliAdmin& a, const http::Request&) { return http::json_reply(a.update_check()); }

http::Reply update_cli(CliAdmin& a, const http::Request&) {
  Json r = a.update_cli();
  // A missing `ok` counts as failure; the body still carries the reason.
  return http::json_reply(r, r.value("ok", false) ? 200 : 400);
}

http::Reply limits(CliAdmin& a, const http::Request&) { return http::json_reply(a.limits().fetch_limits()); }

}  // namespace mossdeck::cliadmin::api
