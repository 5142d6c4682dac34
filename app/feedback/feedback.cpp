/*
 * Turns a report from the page into a record of fixed shape and posts it to the configured
 * endpoint. The refusals that need no network come first, then one blocking request is made;
 * failures come back as Json with `ok` false.
 */
#include "feedback/feedback.hpp"

#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "http/client.hpp"

namespace mossdeck::feedback {

namespace {

Json fail(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

Json attachments_of(const Json& body) {
  auto it = body.find("attachments");
  // An explicit null counts as no attachments; a value of another type is passed on unchanged.
  if (it == body.end() || it->is_null()) return Json::array();
  return *it;
}

}  // namespace

Json feedback_record(const Json& body, double now) {
  std::string category = text::str(body, "category");
  if (category.empty()) category = DEFAULT_CATEGORY;
  return Json{{"category", category},
              {"content", text::trim(text::str(body, "content"))},
              {"frw_version", APP_VERSION},
              {"claude_version", text::str(body, "claude_version")},
              {"country", text::str(body, "country")},
              {"email", text::str(body, "email")},
              {"attachments", attachments_of(body)},
              {"ts", now}};
}

Json Feedback::send(const Json& body) const {
  if (url_.empty()) return fail(ERR_NO_CHANNEL);
  Json record = feedback_record(body, clock_.now());
  const Json& attachments = record["attachments"];
  // The record's content is already trimmed, so a report of spaces alone counts as empty unless it
  // has attachments.
  if (record["content"].get_ref<const std::string&>().empty() && !text::truthy(attachments)) return fail(ERR_EMPTY);
  // Measured on the serialized text, so brackets, quotes and keys count towards the limit too.
  if (text::dump(attachments).size() > kMaxAttachmentBytes) return fail(ERR_TOO_LARGE);

  http::OutRequest rq;
  rq.method = "POST";
  rq.url = url_;
  rq.content_type = "application/json";
  rq.headers.emplace_back("User-Agent", std::string("Mossdeck/") + APP_VERSION);
  rq.body = text::dump(record);
  rq.timeout = kSendTimeout;
  const http::OutResult res = http::send(rq);
  if (!res.done) return fail(res.error);
  // The exchange completed but the status is an error, so a 503 reads "HTTP 503".
  if (!res.ok()) return fail("HTTP " + std::to_string(res.status));
  return Json{{"ok", true}};
}

}  // namespace mossdeck::feedback
