/*
 * Translates each HTTP request into one call on the Assets object passed in and wraps the outcome
 * as a JSON or error reply. The handlers keep no state, and a body field that is missing or not a
 * string reads as empty text, so deciding what to refuse is left to Assets.
 */
#include "assets/api.hpp"

#include "assets/assets.hpp"
#include "assets/texts.hpp"

namespace mossdeck::assets::api {

namespace {

std::string body_text(const Request& rq, const char* key) {
  auto it = rq.body.find(key);
  return it != rq.body.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Reply assets_list(Assets& a, const Request& rq) { return http::json_reply(a.list_assets(rq.q("tier", GLOBAL_TIER))); }

Reply asset_read(Assets& a, const Request& rq) {
  auto content = a.asset_content(rq.q("path"));
  if (!content) return http::error_reply(NOT_ALLOWED, 404);
  return http::json_reply({{"content", *content}});
}

Reply upload(Assets& a, const Request& rq) {
  Upload up = a.save_upload(body_text(rq, "data"), body_text(rq, "name"));
  if (up.path) return http::json_reply({{"path", up.path->string()}});
  // A result with neither path nor error means the data was unreadable, so the generic text fills
  // in for the empty reason.
  return http::error_reply(up.error.empty() ? BAD_FILE : up.error, 400);
}

Reply clipboard_image(Assets& a, const Request&) { return http::json_reply(a.clipboard_image()); }

Reply files(Assets& a, const Request& rq) { return http::json_reply(a.list_files(rq.q("q"))); }

Reply commands(Assets& a, const Request&) { return http::json_reply(a.list_commands()); }

Reply card_search(Assets& a, const Request& rq) { return http::json_reply(a.card_search(rq.q("q"))); }

}  // namespace mossdeck::assets::api
