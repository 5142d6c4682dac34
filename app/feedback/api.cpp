/*
 * Thin adapters between HTTP and the feedback objects: the parsed body goes in, and the returned
 * Json, failures included, becomes the reply.
 */
#include "feedback/api.hpp"

namespace mossdeck::feedback {

http::Reply post_feedback(const Feedback& feedback, const http::Request& req) {
  return http::json_reply(feedback.send(req.body));
}

http::Reply post_i18n_missing(MissingLog& log, const http::Request& req) {
  auto it = req.body.find("strings");
  return http::json_reply(log.record(it == req.body.end() ? Json::array() : *it));
}

}  // namespace mossdeck::feedback
