/*
 * Translates requests for the custom features into calls on Features, and their results into
 * replies. The plug-in call does the real parsing: it takes the id and subpath from the raw path
 * and sends body and query on as JSON text. Ids are passed on unexamined, because Features
 * resolves them against its folder itself.
 */
#include "custom/api.hpp"

#include "custom/texts.hpp"
#include "foundation/text.hpp"

namespace mossdeck::custom::api {

namespace {

constexpr std::string_view CALL_PREFIX = "/api/x/";

//! The request's path as it came, before the query: the target's, else the path's.
std::string_view raw_path(const http::Request& rq) {
  std::string_view t = rq.target.empty() ? std::string_view(rq.path) : std::string_view(rq.target);
  // Without a `?` the find gives npos and the whole text is kept.
  return t.substr(0, t.find('?'));
}

}  // namespace

http::Reply bundle(Features& f, const http::Request&) {
  http::Reply r = http::text_reply(f.bundle_js(), "application/javascript");
  // Built on every request: a changed script shows at the next reload.
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

http::Reply list(Features& f, const http::Request&) { return http::json_reply(f.list()); }

http::Reply link(Features& f, const http::Request& rq) {
  return http::json_reply(f.link_session(text::str(rq.body, "session_id")));
}

http::Reply toggle(Features& f, const http::Request& rq) {
  Answer a = f.toggle(rq.param("id"));
  return http::json_reply(a.body, a.status);
}

http::Reply remove(Features& f, const http::Request& rq) { return http::json_reply(f.remove(rq.param("id"))); }

http::Reply call(Features& f, const http::Request& rq) {
  std::string_view path = raw_path(rq);
  if (!text::starts_with(path, CALL_PREFIX)) return http::error_reply(MSG_NO_BACKEND, 404);
  std::string_view rest = path.substr(CALL_PREFIX.size());
  const auto slash = rest.find('/');
  // Decoded only after the cut, so an encoded slash stays in the id. The subpath stays encoded:
  // `/api/x/notes/a%20b` gives `notes` and `a%20b`.
  const std::string id = http::percent_decode(rest.substr(0, slash));
  const std::string subpath = slash == std::string_view::npos ? "" : std::string(rest.substr(slash + 1));
  Json payload = Json::object(), query = Json::object();
  if (rq.method == "POST") {
    if (auto body = text::parse(rq.raw_body)) payload = std::move(*body);
  } else {
    // Each name maps to an array even for a single value: `?a=1&b=` becomes `{"a": ["1"]}`.
    for (const auto& [k, v] : rq.query)
      if (!v.empty()) query[k].push_back(v);
  }
  auto r = f.dispatch(id, rq.method, subpath, text::dump(payload), text::dump(query));
  if (!r) return http::error_reply(MSG_NO_BACKEND, 404);
  if (!r->ok) return http::error_reply(MSG_BACKEND_ERROR + r->error, 500);
  http::Reply reply;
  reply.status = r->status;
  reply.body = std::move(r->body);
  return reply;
}

}  // namespace mossdeck::custom::api
