// Plan limits, token refresh and model discovery against a mock of the vendor's services
// that records each request, with the fake CLI for the status check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "cliadmin/admin.hpp"
#include "foundation/cli.hpp"
#include "foundation/platform.hpp"
#include "foundation/settings.hpp"
#include "mock_vendor.hpp"
#include "temp_home.hpp"

using namespace mossdeck;
using namespace mossdeck::cliadmin;
using testkit::MockVendor;

namespace {

// Drives plan limits, token refresh, model discovery and the update check through one admin object
// whose vendor hosts all point at the same mock. A test writes a credentials file, sets the mock's
// answers by path, calls the admin, then checks the reply, the recorded requests and what was
// stored on disk or in the settings. Time comes from a manual clock starting at NOW, so cache and
// cooldown edges are reached by advancing it, never by waiting. The concurrent test needs the
// token endpoint to accept each refresh token once, which rotating_tokens provides.
constexpr double NOW = 1.7e9;
// Two usable members, one null and one unlisted object. The expected limits hold just the first
// two, so code that accepted every object with a utilization would fail on "extra".
const char* USAGE_OK = R"({"five_hour":{"utilization":12.5,"resets_at":"2026-12-21T10:00:00Z"},
  "seven_day":{"utilization":40,"resets_at":"2026-12-25T00:00:00Z"},"seven_day_sonnet":null,"extra":{"utilization":1}})";

// Tests compare the whole reply with this, so any member beside "error" fails them.
Json err(const std::string& code) { return Json::object({{"error", code}}); }

// The clock counts seconds but expiresAt holds milliseconds: NOW + 30 becomes 1700000030000.
long long ms(double s) { return static_cast<long long>(s * 1000); }

// gtest builds a new fixture for each test, so the clock, request log, cache and cooldown start
// afresh. Members are destroyed in reverse order, so admin goes before the cli, settings,
// platform, mock and clock it was built from; keep that order when adding fields.
struct Vendor : testing::Test {
  testkit::TempHome home;
  ManualClock clock{NOW};
  MockVendor vendor;
  PosixPlatform platform;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<Cli> cli;
  std::unique_ptr<CliAdmin> admin;
  fs::path creds;

  void SetUp() override {
    settings = std::make_unique<Settings>(home.paths, home.env);
    // getenv returns null when PATH is unset, hence the fallback to an empty string below.
    const char* path = std::getenv("PATH");
    cli = std::make_unique<Cli>((testkit::build_dir() / "fake_bin/claude").string(), path ? path : "", platform);
    // With the same base for every service, requests are told apart by path alone.
    VendorHosts hosts{vendor.base(), vendor.base(), vendor.base(), vendor.base()};
    admin = std::make_unique<CliAdmin>(*cli, *settings, clock, home.path(), hosts);
    // Only the path is set here. No file exists until a test calls write_creds or writes one
    // itself.
    creds = home.paths.home / ".claude/.credentials.json";
    // The default answer. A test that sets another one for this path replaces it.
    vendor.always(USAGE_PATH, {200, USAGE_OK});
  }
  // An expires_ms of 0 stands for no recorded expiry, and an empty refresh leaves the member out
  // altogether. The "other" member lets a test see that a refresh keeps data it does not own.
  void write_creds(const std::string& access, long long expires_ms, const std::string& refresh = "r1") {
    Json rec{{"accessToken", access}, {"expiresAt", expires_ms}, {"scopes", {"user:inference"}}};
    if (!refresh.empty()) rec["refreshToken"] = refresh;
    testkit::write_file(creds, Json{{"claudeAiOauth", rec}, {"other", {{"kept", true}}}}.dump());
  }
  //! The token endpoint hands out t1, t2, … and rotates the refresh token; a refresh
  //! token used a second time is refused, as the vendor does.
  void rotating_tokens() {
    // Shared ownership is needed because the handler outlives this call, and a mutex cannot be
    // copied into the lambda.
    auto state = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
    auto n = std::make_shared<std::atomic<int>>(0);
    vendor.on(TOKEN_PATH, [state, n](const MockVendor::Seen& s) -> MockVendor::Answer {
      httplib::Params form;
      httplib::detail::parse_query_text(s.body, form);
      // A missing field reads as empty and is refused below like a spent token.
      std::string rt = form.count("refresh_token") ? form.find("refresh_token")->second : "";
      // Held until the answer is built, so two simultaneous requests with the same token cannot
      // both pass the check.
      std::lock_guard<std::mutex> hold(state->first);
      // insert reports false for a value already in the set: the first r1 is accepted, a second r1
      // gets 400. Any other non-empty token is accepted once, which is how the r1 from write_creds
      // gets in.
      if (rt.empty() || !state->second.insert(rt).second) return {400, R"({"error":"invalid_grant"})"};
      int k = ++*n;
      // Numbering follows the file's starting r1: the first success has k = 1 and gives t1 with
      // r2.
      return {200, Json{{"access_token", "t" + std::to_string(k)},
                        {"refresh_token", "r" + std::to_string(k + 1)},
                        {"expires_in", 7200}}.dump()};
    });
  }
};

}  // namespace

// Fetches at 0 s, 59.9 s and 60 s. The second comes from the cache and the third reaches the
// vendor again.
TEST_F(Vendor, LimitsAnswerTheObjectMembersInOrderAndAreCachedForAMinute) {
  write_creds("tok", ms(NOW + 3600));
  Json a = admin->limits().fetch_limits();
  EXPECT_EQ(a, Json::parse(R"({"limits":[
    {"key":"five_hour","label":"5시간 세션","utilization":12.5,"resets_at":"2026-12-21T10:00:00Z"},
    {"key":"seven_day","label":"7일 주간","utilization":40,"resets_at":"2026-12-25T00:00:00Z"}],
    "fetched_at":1700000000.0})"));
  auto seen = vendor.seen(USAGE_PATH);
  // An ASSERT, because seen[0] is read next and must exist.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("anthropic-beta"), "oauth-2025-04-20");
  EXPECT_EQ(seen[0].header("User-Agent"), "claude-code/2.1.110");

  clock.advance(59.9);
  // Equality includes fetched_at, so a refetch with the same figures but a later time would fail
  // here too.
  EXPECT_EQ(admin->limits().fetch_limits(), a);
  EXPECT_EQ(vendor.seen(USAGE_PATH).size(), 1u);
  // The entry is now 60 s old, which already counts as stale.
  clock.advance(0.1);
  admin->limits().fetch_limits();
  EXPECT_EQ(vendor.seen(USAGE_PATH).size(), 2u);
  EXPECT_TRUE(vendor.seen(TOKEN_PATH).empty());
}

// A status other than 200 is passed on as http_ and its number. A 200 whose body is HTML, an array
// instead of an object, or JSON cut short becomes fetch_failed.
TEST_F(Vendor, OddOrFailingAnswersBecomeErrorCodesAndAreNotCached) {
  write_creds("tok", ms(NOW + 3600));
  struct Case {
    MockVendor::Answer answer;
    std::string code;
  } cases[] = {
      {{429, R"({"error":"rate"})"}, "http_429"},
      {{500, "oops", "text/plain"}, "http_500"},
      {{200, "<html>not json</html>", "text/html"}, "fetch_failed"},
      {{200, "[1,2]"}, "fetch_failed"},
      {{200, R"({"five_hour":{"utilization":1)", "application/json", 0}, "fetch_failed"},
  };
  std::size_t asked = 0;
  for (const auto& c : cases) {
    vendor.always(USAGE_PATH, c.answer);
    EXPECT_EQ(admin->limits().fetch_limits(), err(c.code)) << c.answer.body;
    // The clock never moves between cases, so a cached error would leave the count behind by one.
    EXPECT_EQ(vendor.seen(USAGE_PATH).size(), ++asked) << "an error answer was cached: " << c.answer.body;
  }
}

TEST_F(Vendor, NoTokenIsNoCredentials) {
  EXPECT_EQ(admin->limits().fetch_limits(), err("no_credentials"));
  // A file that cannot be parsed is treated like a missing one.
  testkit::write_file(creds, "{not json");
  EXPECT_EQ(admin->limits().fetch_limits(), err("no_credentials"));
  // Called without a path, this covers every request: nothing is sent when there is no token.
  EXPECT_TRUE(vendor.seen().empty());
}

TEST_F(Vendor, ATokenExpiringWithinAMinuteIsRefreshedFirstAndWrittenBackPrivately) {
  rotating_tokens();
  // 30 s left is inside the one-minute margin although the token has not yet expired.
  write_creds("old", ms(NOW + 30));
  Json a = admin->limits().fetch_limits();
  ASSERT_TRUE(a.contains("limits")) << a;
  auto posts = vendor.seen(TOKEN_PATH);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(posts[0].header("Accept"), "application/json");
  EXPECT_EQ(posts[0].header("User-Agent"), "claude-code/2.1.110");
  EXPECT_EQ(posts[0].body, std::string("grant_type=refresh_token&refresh_token=r1&client_id=") + OAUTH_CLIENT_ID);
  // The usage request already carries the new token, so the refresh came first.
  EXPECT_EQ(vendor.seen(USAGE_PATH).at(0).header("Authorization"), "Bearer t1");

  Json file = Json::parse(testkit::read_file(creds));
  // The new expiry is (1700000000 + 7200) * 1000. Scopes and "other" must survive, so the refresh
  // has to edit the stored record and not replace the file with its own fields.
  EXPECT_EQ(file, Json::parse(R"({"claudeAiOauth":{"accessToken":"t1","expiresAt":1700007200000,
    "scopes":["user:inference"],"refreshToken":"r2"},"other":{"kept":true}})"));
  struct stat st {};
  ASSERT_EQ(::stat(creds.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Together with the 30 s case this brackets the refresh margin from above.
TEST_F(Vendor, ATokenWithTwoMinutesLeftIsUsedAsItIs) {
  rotating_tokens();
  write_creds("still-good", ms(NOW + 120));
  admin->limits().fetch_limits();
  EXPECT_TRUE(vendor.seen(TOKEN_PATH).empty());
  EXPECT_EQ(vendor.seen(USAGE_PATH).at(0).header("Authorization"), "Bearer still-good");
}

TEST_F(Vendor, AFailedRefreshLeavesTheFileByteForByteAndCoolsDown) {
  vendor.always(TOKEN_PATH, {400, R"({"error":"invalid_grant"})"});
  write_creds("old", ms(NOW + 30));
  // Kept as raw text, since parsed JSON would hide a change of layout.
  const std::string before = testkit::read_file(creds);
  // During the cooldown the current token is still tried.
  EXPECT_TRUE(admin->limits().fetch_limits().contains("limits"));
  EXPECT_EQ(vendor.seen(USAGE_PATH).at(0).header("Authorization"), "Bearer old");
  EXPECT_EQ(testkit::read_file(creds), before);
  EXPECT_EQ(vendor.seen(TOKEN_PATH).size(), 1u);

  clock.advance(61);  // past the cache, inside the cooldown
  // The clock has passed the old expiry, so the file is rewritten with 30 s left. A refresh is
  // then wanted again and only the cooldown holds it back.
  write_creds("old", ms(clock.now() + 30));
  const std::string again = testkit::read_file(creds);
  admin->limits().fetch_limits();
  EXPECT_EQ(vendor.seen(TOKEN_PATH).size(), 1u);
  EXPECT_EQ(testkit::read_file(creds), again);

  clock.advance(120);  // 181 s after the failure
  write_creds("old", ms(clock.now() + 30));
  admin->limits().fetch_limits();
  // A second post shows that the cooldown ends: still active at 61 s, over by 181 s.
  EXPECT_EQ(vendor.seen(TOKEN_PATH).size(), 2u);
}

TEST_F(Vendor, ARefusedTokenIsRefreshedOnceAndFetchedAgain) {
  rotating_tokens();
  // Only t1 is accepted. The path is a request with "revoked", a 401, one refresh with r1, then a
  // request with t1, which makes one token post and two usage requests.
  vendor.on(USAGE_PATH, [](const MockVendor::Seen& s) -> MockVendor::Answer {
    if (s.header("Authorization") == "Bearer t1") return {200, USAGE_OK};
    return {401, R"({"error":"expired"})"};
  });
  write_creds("revoked", 0);  // no expiry recorded: used until the vendor refuses it
  Json a = admin->limits().fetch_limits();
  EXPECT_TRUE(a.contains("limits")) << a;
  EXPECT_EQ(vendor.seen(TOKEN_PATH).size(), 1u);
  EXPECT_EQ(vendor.seen(USAGE_PATH).size(), 2u);
}

TEST_F(Vendor, ARefusedTokenWithoutARefreshIsTokenExpired) {
  vendor.always(USAGE_PATH, {401, R"({"error":"expired"})"});
  // The far expiry rules out an early refresh, and the empty refresh token leaves nothing to post
  // after the 401.
  write_creds("revoked", ms(NOW + 3600), "");
  EXPECT_EQ(admin->limits().fetch_limits(), err("token_expired"));
  EXPECT_TRUE(vendor.seen(TOKEN_PATH).empty());
  EXPECT_EQ(vendor.seen(USAGE_PATH).size(), 2u);  // once more after the CLI's status check
}

TEST_F(Vendor, ConcurrentLimitsAndModelDiscoverySpendTheRotatingRefreshTokenOnce) {
  rotating_tokens();
  vendor.always("/v1/models?limit=100", {200, R"({"data":[{"id":"claude-opus-4-5","created_at":"2025-11-01"}]})"});
  // 10 s left, so all eight threads start with a token that is due for a refresh.
  write_creds("old", ms(NOW + 10));
  std::vector<std::thread> ts;
  // Sized before the threads start, so each writes its own element without a lock or a
  // reallocation.
  std::vector<Json> answers(8);
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] { answers[i] = i % 2 ? admin->discover_models() : admin->limits().fetch_limits(); });
  for (auto& t : ts) t.join();
  for (const auto& a : answers) EXPECT_FALSE(a.contains("error")) << a;
  // A second thread posting r1 would raise this count and be answered 400.
  EXPECT_EQ(vendor.seen(TOKEN_PATH).size(), 1u);
  // No request may go out with "old", even from a thread that read the file before the refresh.
  for (const auto& s : vendor.seen())
    if (s.path != TOKEN_PATH) EXPECT_EQ(s.header("Authorization"), "Bearer t1") << s.path;
  EXPECT_EQ(Json::parse(testkit::read_file(creds))["claudeAiOauth"]["refreshToken"], "r2");
}

TEST_F(Vendor, ModelRefreshAppliesTheDiscoveryAndReportsNewIds) {
  write_creds("tok", ms(NOW + 3600));
  // Listed out of date order on purpose for the check below: the families come back as sonnet
  // (2025-09), opus (2025-11), fable (2026-01).
  vendor.always("/v1/models?limit=100", {200, R"({"data":[{"id":"claude-opus-4-5","created_at":"2025-11-01"},
    {"id":"claude-fable-6","created_at":"2026-01-01"},{"id":"claude-sonnet-4-5","created_at":"2025-09-01"}]})"});
  Json r = admin->refresh_models();
  // "new" stays empty on a first discovery, though every id was just learned.
  EXPECT_EQ(r, Json::parse(R"({"ok":true,"families":["sonnet","opus","fable"],"new":[]})"));
  auto m = vendor.seen("/v1/models?limit=100").at(0);
  EXPECT_EQ(m.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(m.header("anthropic-beta"), "oauth-2025-04-20");
  EXPECT_EQ(m.header("Authorization"), "Bearer tok");
  Runtime rt = settings->runtime();
  EXPECT_EQ(rt.models, (std::vector<std::string>{"sonnet", "opus", "fable"}));
  // A family name resolves to the full id found by the discovery.
  EXPECT_EQ(model_arg(rt, "fable"), "claude-fable-6");
  EXPECT_EQ(settings->get("models_cache")["ts"], 1700000000);

  vendor.always("/v1/models?limit=100", {200, R"({"data":[{"id":"claude-opus-4-5","created_at":"2025-11-01"},
    {"id":"claude-zeta-1","created_at":"2026-02-01"},{"id":"claude-fable-6","created_at":"2026-01-01"}]})"});
  // Compared with the first catalogue, only zeta is new. Sonnet is gone from the vendor's list and
  // so from the families.
  EXPECT_EQ(admin->refresh_models(), Json::parse(R"({"ok":true,"families":["opus","fable","zeta"],"new":["claude-zeta-1"]})"));
}

TEST_F(Vendor, ModelDiscoveryErrorsChangeNothing) {
  write_creds("tok", 0, "");  // no expiry recorded and nothing to refresh it with
  const Json before = settings->get("models_cache");
  struct Case {
    MockVendor::Answer answer;
    std::string code;
  } cases[] = {
      {{401, "{}"}, "token_expired"},
      {{403, "{}"}, "http_403"},
      {{200, "nope", "text/plain"}, "fetch_failed"},
  };
  for (const auto& c : cases) {
    vendor.always("/v1/models?limit=100", c.answer);
    // The code is spliced between two string pieces, giving for example
    // {"ok":false,"error":"http_403"}.
    EXPECT_EQ(admin->refresh_models(), Json::parse(R"({"ok":false,"error":")" + c.code + "\"}"));
  }
  EXPECT_EQ(settings->get("models_cache"), before);
}

TEST_F(Vendor, TheFirstUpdateCheckAppliesModelsSilentlyAndComparesVersions) {
  write_creds("tok", ms(NOW + 3600));
  vendor.always("/v1/models?limit=100", {200, R"({"data":[{"id":"claude-opus-4-5"}]})"});
  // The trailing newline must not reach the reported version.
  vendor.always(LATEST_PATH, {200, "2.1.400\n", "text/plain"});
  Json r = admin->update_check();
  // "has" is true if either part has news: here the CLI alone, in the second check the models
  // alone.
  EXPECT_EQ(r, Json::parse(R"({"cli":{"installed":"2.1.353","latest":"2.1.400","has_update":true},
    "models":{"has_new":false,"new":[]},"has":true})"));
  EXPECT_EQ(vendor.seen(LATEST_PATH).at(0).header("User-Agent"), "ferrowline");
  EXPECT_EQ(settings->runtime().models, (std::vector<std::string>{"opus"}));

  vendor.always("/v1/models?limit=100", {200, R"({"data":[{"id":"claude-opus-4-5"},{"id":"claude-opus-5"}]})"});
  // A failed version lookup gives an empty latest and no update, without spoiling the models part.
  vendor.always(LATEST_PATH, {500, "down", "text/plain"});
  r = admin->update_check();
  EXPECT_EQ(r, Json::parse(R"({"cli":{"installed":"2.1.353","latest":"","has_update":false},
    "models":{"has_new":true,"new":["claude-opus-5"]},"has":true})"));
  // A check only reports: the catalogue stays as the first discovery left it.
  EXPECT_EQ(settings->get("models_cache")["ids"], Json::parse(R"(["claude-opus-4-5"])"));
}
