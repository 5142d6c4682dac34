// The feedback record: exactly its fields, the server's version, and the answers that
// need no endpoint.
#include "feedback/feedback.hpp"

#include "foundation/settings.hpp"

#include <gtest/gtest.h>

namespace mossdeck::feedback {
namespace {

TEST(FeedbackRecord, HoldsExactlyTheReportFields) {
  // The body also carries keys that have no place in a report, such as password_hash, settings,
  // tokens and vault. The comparison below is on the whole object, so one such key getting through
  // fails the test. The "0.0.1" sent as frw_version must lose to APP_VERSION.
  const Json body = Json::parse(R"({
    "category": "버그", "content": "  화면이 멈춤\n ", "claude_version": "2.1.0", "country": "KR",
    "email": "me@example.com", "attachments": [{"name": "a.png", "data": "iVBO"}],
    "frw_version": "0.0.1", "password_hash": "pbkdf2$x", "settings": {"access_password": "h"},
    "tokens": ["t1"], "vault": {"KEY": "secret"}
  })");
  const Json r = feedback_record(body, 1700000000.5);
  const Json expected = {{"category", "버그"},          {"content", "화면이 멈춤"},
                         {"frw_version", APP_VERSION},   {"claude_version", "2.1.0"},
                         {"country", "KR"},              {"email", "me@example.com"},
                         {"attachments", body["attachments"]}, {"ts", 1700000000.5}};
  EXPECT_EQ(r, expected);
}

TEST(FeedbackRecord, DefaultsForAnEmptyReport) {
  // No field is left out or null when the body lacks it: texts become "", attachments an empty
  // list.
  const Json r = feedback_record(Json::object(), 1.0);
  EXPECT_EQ(r, (Json{{"category", DEFAULT_CATEGORY}, {"content", ""}, {"frw_version", APP_VERSION},
                     {"claude_version", ""}, {"country", ""}, {"email", ""},
                     {"attachments", Json::array()}, {"ts", 1.0}}));
}

TEST(FeedbackSend, AnswersWithoutSendingWhenItCannot) {
  const Clock clock;
  struct Case {
    std::string url;
    Json body;
    const char* error;
  };
  // The rows also fix the order of the checks. Without an address the answer is ERR_NO_CHANNEL
  // even for good content. A body with attachments and no content is not empty, so it gets as far
  // as the size check, where one text of exactly kMaxAttachmentBytes is already too large.
  const Case cases[] = {
      {"", Json{{"content", "hello"}}, ERR_NO_CHANNEL},
      {"http://127.0.0.1:9/", Json{{"content", " \n "}}, ERR_EMPTY},
      {"http://127.0.0.1:9/", Json{{"content", ""}, {"attachments", Json::array()}}, ERR_EMPTY},
      {"http://127.0.0.1:9/", Json{{"attachments", Json::array({std::string(kMaxAttachmentBytes, 'A')})}}, ERR_TOO_LARGE},
      {"https://example.invalid.example/", Json{{"attachments", Json::array({std::string(kMaxAttachmentBytes, 'A')})}},
       ERR_TOO_LARGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(Feedback(c.url, clock).send(c.body), (Json{{"ok", false}, {"error", c.error}}));
  }
}

}  // namespace
}  // namespace mossdeck::feedback
