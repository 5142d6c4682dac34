#include "foundation/crypto.hpp"
#include "foundation/text.hpp"
#include "http/access.hpp"

#include <gtest/gtest.h>

#include "testlib.hpp"

using namespace mossdeck;
using namespace mossdeck::http;
namespace fs = std::filesystem;

namespace {

struct Fixture {
  testkit::TempDir dir;
  Environment env;
  Paths paths;
  ManualClock clock{1000};
  std::unique_ptr<Settings> settings;
  std::unique_ptr<Access> access;
  Fixture() {
    env.home = dir.path().string();
    env.mossdeck_data = (dir / "data").string();
    paths = Paths::resolve(env);
    fs::create_directories(paths.data_dir);
    settings = std::make_unique<Settings>(paths, env);
    access = std::make_unique<Access>(*settings, clock);
  }
  Request remote(const std::string& path, Json body = Json::object()) {
    Request rq;
    rq.method = "POST";
    rq.path = path;
    rq.peer = "127.0.0.1";
    rq.headers = {{"X-Forwarded-For", "203.0.113.9"}};
    rq.body = std::move(body);
    return rq;
  }
  Json login(const std::string& pw) { return Json::parse(access->login(remote("/api/login", {{"password", pw}})).body); }
};

}  // namespace

TEST(Access, PasswordHashFormatAndVerification) {
  std::string h = crypto::hash_pw("hunter2hunter2", "00112233445566778899aabbccddeeff");
  auto parts = mossdeck::text::split(h, '$');
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "pbkdf2");
  EXPECT_EQ(parts[1], "200000");
  EXPECT_EQ(parts[2], "00112233445566778899aabbccddeeff");
  EXPECT_EQ(parts[3].size(), 64u);
  EXPECT_TRUE(crypto::verify_pw("hunter2hunter2", h));
  EXPECT_FALSE(crypto::verify_pw("hunter2hunter3", h));
  for (const std::string& bad : std::vector<std::string>{"pbkdf2$200000$zz$00", "pbkdf2$x$00112233445566778899aabbccddeeff$" + parts[3],
                                "pbkdf2$200000$0011", "pbkdf2$"})
    EXPECT_FALSE(crypto::verify_pw("hunter2hunter2", bad)) << bad;
  EXPECT_TRUE(crypto::verify_pw("plain-old", "plain-old"));  // an old plain value
  EXPECT_FALSE(crypto::verify_pw("", ""));
}

TEST(Access, LocalityNeedsLoopbackAndNoForwardingHeader) {
  Request rq;
  EXPECT_TRUE(is_local("127.0.0.1", rq));
  EXPECT_TRUE(is_local("::1", rq));
  EXPECT_TRUE(is_local("::ffff:127.0.0.1", rq));
  EXPECT_FALSE(is_local("192.168.1.5", rq));
  for (const auto& h : forwarding_headers()) {
    Request f;
    f.headers = {{h, "x"}};
    EXPECT_FALSE(is_local("127.0.0.1", f)) << h;
    Request empty;
    empty.headers = {{h, ""}};
    EXPECT_TRUE(is_local("127.0.0.1", empty)) << "an empty " << h << " does not count";
  }
}

TEST(Access, LocalTrustNeedsOurHostAndOrigin) {
  // `with6`: the answer while we hold [::1]:8787 too; `without6`: while someone else may.
  struct Case { std::string method, host, origin; bool with6, without6; } cases[] = {
      {"GET", "127.0.0.1:8787", "", true, true},
      {"GET", "localhost:8787", "", true, false},
      {"GET", "LOCALHOST:8787", "", true, false},
      {"GET", "[::1]:8787", "", true, false},
      {"GET", "evil.example:8787", "", false, false},  // DNS rebinding
      {"GET", "127.0.0.1:9999", "", false, false},
      {"POST", "127.0.0.1:8787", "http://127.0.0.1:8787", true, true},
      {"POST", "127.0.0.1:8787", "http://localhost:8787", true, false},
      {"POST", "127.0.0.1:8787", "http://[::1]:8787", true, false},
      {"POST", "127.0.0.1:8787", "", true, true},
      {"POST", "127.0.0.1:8787", "https://evil.example", false, false},
      {"POST", "127.0.0.1:8787", "null", false, false},
  };
  for (const auto& c : cases) {
    Request rq;
    rq.method = c.method;
    rq.headers = {{"Host", c.host}};
    if (!c.origin.empty()) rq.headers.emplace_back("Origin", c.origin);
    EXPECT_EQ(same_origin(rq, 8787, true), c.with6) << c.method << " " << c.host << " " << c.origin;
    EXPECT_EQ(same_origin(rq, 8787, false), c.without6) << c.method << " " << c.host << " " << c.origin;
  }
}

TEST(Access, CookieToken) {
  EXPECT_EQ(cookie_token("a=b; frw_auth=0a1bZZ; x=y"), "0a1b");
  EXPECT_EQ(cookie_token("frw_auth=abc; frw_auth=def"), "abc");
  EXPECT_EQ(cookie_token("other=1"), "");
}

TEST(Access, LoginGuardLocksOutWithGrowingPauses) {
  Fixture f;
  f.access->set_password([] { Request r; r.body = {{"password", "correct-horse-1"}}; return r; }());
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(f.login("wrong")["error"], MSG_WRONG) << i;
  EXPECT_EQ(f.login("wrong")["error"], "비밀번호가 틀렸습니다. 시도가 많아 5초간 잠깁니다.");
  f.clock.advance(2.5);
  EXPECT_EQ(f.login("correct-horse-1")["error"], "시도가 너무 많습니다. 2초 후 다시 시도하세요.");  // refused, not counted
  f.clock.advance(3);
  EXPECT_EQ(f.login("wrong")["error"], "비밀번호가 틀렸습니다. 시도가 많아 10초간 잠깁니다.");
  f.clock.advance(11);
  for (int lock : {20, 40, 80, 160, 320, 640, 900, 900}) {
    EXPECT_EQ(f.login("wrong")["error"], format_int(MSG_WRONG_LOCKED, lock));
    f.clock.advance(lock + 1);
  }
  EXPECT_EQ(f.login("correct-horse-1")["ok"], true);
  EXPECT_EQ(f.login("wrong")["error"], MSG_WRONG);  // a success resets the count
}

TEST(Access, NoPasswordMeansNoRemoteLogin) {
  Fixture f;
  EXPECT_EQ(f.login("anything")["error"], MSG_NO_PASSWORD);
  Request rq = f.remote("/api/cards");
  rq.headers.emplace_back("Cookie", "frw_auth=00112233445566778899aabbccddeeff");
  EXPECT_FALSE(f.access->authed(rq));
}

TEST(Access, TokensKeepTheThirtyMostRecentAndPasswordChangeLogsOut) {
  Fixture f;
  Request set;
  set.body = {{"password", "a-long-password"}};
  f.access->set_password(set);
  std::vector<std::string> cookies;
  for (int i = 0; i < 31; ++i) {
    Reply r = f.access->login(f.remote("/api/login", {{"password", "a-long-password"}}));
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_NE(r.headers[0].second.find("; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax"), std::string::npos);
    cookies.push_back(r.headers[0].second.substr(0, r.headers[0].second.find(';')));
  }
  auto authed = [&](const std::string& cookie) {
    Request rq = f.remote("/api/cards");
    rq.headers.emplace_back("Cookie", cookie);
    return f.access->authed(rq);
  };
  EXPECT_FALSE(authed(cookies[0]));
  EXPECT_TRUE(authed(cookies[1]));
  EXPECT_TRUE(authed(cookies[30]));
  EXPECT_FALSE(authed("frw_auth=" + std::string(32, 'f')));
  Json answer = Json::parse(f.access->set_password(set).body);
  EXPECT_EQ(answer, (Json{{"ok", true}, {"has_password", true}}));
  EXPECT_FALSE(authed(cookies[30]));
}

TEST(Access, NewPasswordNeedsTenCharacters) {
  Fixture f;
  auto set = [&](const std::string& pw) {
    Request rq;
    rq.body = {{"password", pw}};
    return Json::parse(f.access->set_password(rq).body);
  };
  EXPECT_EQ(set("123456789")["error"], "비밀번호는 10자 이상으로 설정하세요 (원격 접속용이라 길수록 안전).");
  EXPECT_EQ(set("  가나다라마바사아자  ")["ok"], false);  // nine characters once trimmed
  EXPECT_EQ(set("가나다라마바사아자차")["has_password"], true);  // ten characters, more bytes
  EXPECT_EQ(set("   "), (Json{{"ok", true}, {"has_password", false}}));
  EXPECT_EQ(f.settings->get("access_password"), "");
}
