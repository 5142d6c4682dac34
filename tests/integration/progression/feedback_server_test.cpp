// Feedback and the missing-translation log over the real server: no channel, a loopback
// endpoint that receives exactly the record, the attachment bound, a failing endpoint.
#include <gtest/gtest.h>

#include "foundation/settings.hpp"
#include "mock_vendor.hpp"
#include "temp_home.hpp"
#include "testlib.hpp"

using namespace mossdeck::testkit;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Compared whole with the server's answer, so a change of wording there has to be made here too.
constexpr const char* NO_CHANNEL = "제보 채널이 아직 설정되지 않았습니다. 관리자에게 문의하세요.";
constexpr const char* TOO_LARGE = "첨부 파일은 모두 합쳐 10 MiB까지 보낼 수 있습니다.";
constexpr std::size_t MIB10 = 10 * 1024 * 1024;
// Values of the settings that must never travel with a report.
constexpr const char* HASH = "pbkdf2_sha256$260000$SALTSALT$HASHHASHHASH";
constexpr const char* TOKEN = "TOKEN-7f3a9c-never-sent";

//! Attachments whose JSON text is exactly `bytes` long.
Json attachments_of_size(std::size_t bytes) {
  // The JSON around the empty data string is 31 bytes, and each 'A' adds exactly one because it
  // needs no escaping: for 10 MiB that is 10485760 - 31 = 10485729 of them. A size below 31 would
  // wrap the unsigned subtraction.
  const std::string shell = R"([{"name":"shot.png","data":""}])";
  return Json::array({{{"name", "shot.png"}, {"data", std::string(bytes - shell.size(), 'A')}}});
}

struct Feedback : ::testing::Test, ServedHome {
  MockVendor endpoint;
  // The endpoint's address is known only at run time, so the settings are written here, before the
  // start. The secrets beside it are there to be searched for in what the endpoint receives.
  void start_with_channel() {
    write_config({{"feedback_url", endpoint.base() + "/collect"},
                  {"access_password", HASH},
                  {"auth_tokens", Json::array({TOKEN})},
                  {"vault_note", "sk-live-SECRET"}});
    start();
  }
};

TEST_F(Feedback, WithoutAChannelSaysSoAndSendsNothing) {
  write_config();
  start();
  const Json r = server->client().post_json("/api/feedback", {{"content", "hello"}}).json();
  // An ordered_json object compares its keys in order too, so this fixes the sequence of the
  // fields as well as their values.
  EXPECT_EQ(r, (Json{{"ok", false}, {"error", NO_CHANNEL}}));
}

TEST_F(Feedback, EndpointReceivesExactlyTheRecord) {
  endpoint.always("/collect", {200, R"({"result":"success"})"});
  start_with_channel();
  // Each odd field tests one rule: the padded content arrives trimmed, the attachments sit exactly
  // on the limit and pass, frw_version is replaced by the server's own version, and
  // access_password and settings are dropped.
  const Json body = {{"category", "버그"},        {"content", "  멈춤  "},  {"claude_version", "2.1.3"},
                     {"country", "KR"},          {"email", ""},            {"attachments", attachments_of_size(MIB10)},
                     {"frw_version", "0.0.0"},   {"access_password", "x"}, {"settings", {{"a", 1}}}};
  const auto before = std::chrono::system_clock::now();
  const Json r = server->client().post_json("/api/feedback", body).json();
  EXPECT_EQ(r, (Json{{"ok", true}}));

  const auto seen = endpoint.seen("/collect");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), std::string("Mossdeck/") + mossdeck::APP_VERSION);
  Json got = Json::parse(seen[0].body);
  ASSERT_TRUE(got["ts"].is_number());
  const double ts = got["ts"].get<double>();
  EXPECT_NEAR(ts, std::chrono::duration<double>(before.time_since_epoch()).count(), 30);
  // The time differs on each run, so it is checked by range above and removed before the exact
  // comparison.
  got.erase("ts");
  EXPECT_EQ(got, (Json{{"category", "버그"},
                       {"content", "멈춤"},
                       {"frw_version", mossdeck::APP_VERSION},
                       {"claude_version", "2.1.3"},
                       {"country", "KR"},
                       {"email", ""},
                       {"attachments", body["attachments"]}}));
  // Searching the raw body finds a secret under any key and at any depth.
  for (const char* secret : {HASH, TOKEN, "sk-live-SECRET"})
    EXPECT_EQ(seen[0].body.find(secret), std::string::npos) << secret;
}

TEST_F(Feedback, AttachmentsOverTenMebibytesAreRefusedUnsent) {
  endpoint.always("/collect", {200, "{}"});
  start_with_channel();
  // One byte over the limit, 10485761, is enough for the refusal. The content is empty as well,
  // yet the answer names the size.
  const Json r = server->client()
                     .post_json("/api/feedback", {{"content", ""}, {"attachments", attachments_of_size(MIB10 + 1)}})
                     .json();
  EXPECT_EQ(r, (Json{{"ok", false}, {"error", TOO_LARGE}}));
  EXPECT_TRUE(endpoint.seen().empty());
}

TEST_F(Feedback, AnEndpointErrorIsAFailure) {
  endpoint.always("/collect", {500, "boom"});
  start_with_channel();
  const Json r = server->client().post_json("/api/feedback", {{"content", "x"}}).json();
  EXPECT_EQ(r, (Json{{"ok", false}, {"error", "HTTP 500"}}));
}

TEST_F(Feedback, MissingTranslationsAreLoggedInTheDataDirectory) {
  write_config();
  start();
  Client c = server->client();
  // Only the two usable strings count: the number 3 and the blank " " are dropped, giving a total
  // of 2. The next two posts, a bare string instead of a list and no strings at all, are answered
  // with ok but add nothing.
  EXPECT_EQ(c.post_json("/api/i18n-missing", {{"strings", {"Save", "저장", 3, " "}}}).json(),
            (Json{{"ok", true}, {"total", 2}}));
  EXPECT_EQ(c.post_json("/api/i18n-missing", {{"strings", "Save more"}}).json(), (Json{{"ok", true}, {"total", 2}}));
  EXPECT_EQ(c.post_json("/api/i18n-missing", Json::object()).json(), (Json{{"ok", true}, {"total", 2}}));
  EXPECT_EQ(Json::parse(read_file(server->data() / "i18n_missing.json")), Json::parse(R"(["Save","저장"])"));
}

}  // namespace
