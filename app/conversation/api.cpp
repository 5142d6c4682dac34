/*
 * Serves a card's thread, a session's owning account and the continuation of a stored session,
 * each by reading its arguments from the request and handing them with the shared service
 * references to the conversation functions.
 */
#include "conversation/api.hpp"

#include "conversation/continue.hpp"
#include "conversation/conversation.hpp"
#include "conversation/texts.hpp"
#include "foundation/text.hpp"

namespace mossdeck::conversation::api {

namespace {

//! Parts of `/api/session/{project}/{sid}/continue` split at slashes, the empty first one included.
constexpr std::size_t CONTINUE_PATH_PARTS = 6;
constexpr const char* SESSION_ACCOUNT_PREFIX = "/api/session-account/";

// A missing member, or one that is not a string, reads as empty, so the functions behind see plain
// text whatever the JSON held.
std::string body_text(const http::Request& rq, const char* key) {
  auto it = rq.body.find(key);
  return it != rq.body.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

http::Reply card_conversation(Service& s, const http::Request& rq) {
  return http::json_reply(conversation::card_conversation(s.store, s.index, s.settings, rq.number("id")));
}

http::Reply session_account(Service& s, const http::Request& rq) {
  std::string_view rest(rq.path);
  rest.remove_prefix(std::min(rest.size(), std::string_view(SESSION_ACCOUNT_PREFIX).size()));
  return http::json_reply(Json{{"account", account_of_session(s.accounts, http::percent_decode(rest))}});
}

http::Reply session_continue(Service& s, const http::Request& rq) {
  // Splitting comes before decoding, so an encoded slash cannot shift the parts:
  // `/api/session/p/s1/continue` gives "", api, session, p, s1, continue, with the id at index 4.
  const auto parts = text::split(rq.path, '/');
  if (parts.size() != CONTINUE_PATH_PARTS || parts[5] != "continue") return http::error_reply(ERR_BAD_PATH, 404);
  ContinueRequest in{body_text(rq, "text"), body_text(rq, "model"), body_text(rq, "perm"), body_text(rq, "effort"),
                     body_text(rq, "account")};
  // The project part is decoded but not needed: the session id alone finds the transcript.
  return http::json_reply(session_continue_card(s.store, s.settings, s.accounts, http::percent_decode(parts[4]), in));
}

}  // namespace mossdeck::conversation::api
