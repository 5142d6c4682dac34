/*
 * Checks who may use the server: password hashes, local and same-origin requests, the login guard,
 * session cookies, and the lookup of the user who owns a connecting socket. The Access tests send
 * requests through a Fixture, whose manual clock moves lockouts and time windows without waiting.
 * Replaceable password checks count calls or hold attempts inside the check, which makes
 * concurrent logins repeatable. The Peer tests open real loopback connections or feed hand-made
 * kernel table lines to the matcher.
 */
#include "foundation/crypto.hpp"
#include "foundation/text.hpp"
#include "http/access.hpp"
#include "http/peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "service_home.hpp"

using namespace mossdeck;
using namespace mossdeck::http;
namespace fs = std::filesystem;

namespace {

// Access is built on the settings and clock of the base, which therefore have to exist first. With
// a null `check` Access verifies passwords itself; tests that pass their own avoid the cost of
// hashing on each attempt.
struct Fixture : testkit::ServiceHome {
  explicit Fixture(GuardLimits limits = {}, PasswordCheck check = nullptr) : ServiceHome(1000) {
    access = std::make_unique<Access>(*settings, clock, limits, std::move(check));
  }
  // Looks like a request through a tunnel on this machine: the peer is loopback, and the
  // forwarding header names the client the login guard counts by.
  Request remote(const std::string& path, Json body = Json::object(), const std::string& client = "203.0.113.9") {
    Request rq;
    rq.method = "POST";
    rq.path = path;
    rq.peer = "127.0.0.1";
    rq.headers = {{"X-Forwarded-For", client}};
    rq.body = std::move(body);
    return rq;
  }
  // Returns the body only; tests that need the cookie call access->login themselves.
  Json login(const std::string& pw, const std::string& client = "203.0.113.9") {
    return Json::parse(access->login(remote("/api/login", {{"password", pw}}, client)).body);
  }
  // The reply is dropped, so a password under ten characters would be refused unnoticed.
  void set_password(const std::string& pw) {
    Request rq;
    rq.body = {{"password", pw}};
    access->set_password(rq);
  }
};

// Long enough for the ten-character rule. Gate and counting() compare with this constant and
// ignore the stored hash.
constexpr const char* RIGHT = "correct-horse-1";

//! A password check that counts its calls and, for wrong passwords, waits until the test
//! opens it: attempts can be held inside their check to see what runs beside them.
struct Gate {
  // Guards the counters and `open`. The tests read the counters without it, but only after joining
  // their threads.
  std::mutex mu;
  std::condition_variable cv;
  int checks = 0;     //!< checks begun
  int waiting = 0;    //!< wrong-password checks held now
  int seen = -1;      //!< checks in progress when the right password was checked
  bool open = false;  //!< wrong-password checks return at once
  // The check keeps a pointer to this Gate, so the Gate is declared before the Fixture and
  // outlives it.
  PasswordCheck check() {
    return [this](std::string_view pw, std::string_view) {
      std::unique_lock<std::mutex> lk(mu);
      ++checks;
      if (pw == RIGHT) {
        // Counts itself too: with four wrong attempts held this is 5.
        seen = waiting + 1;
        return true;
      }
      ++waiting;
      cv.notify_all();
      // Waiting releases `mu`, which lets further checks come in. The time limit makes a failing
      // test end instead of hang.
      cv.wait_for(lk, std::chrono::seconds(10), [&] { return open; });
      --waiting;
      return false;
    };
  }
  //! Waits until `n` wrong-password checks are held; false after a few seconds.
  bool hold(int n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(5), [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
    cv.notify_all();
  }
};

//! A check that answers at once and counts its calls.
PasswordCheck counting(int& calls) {
  // Holds a reference to `calls` and adds without a lock, so it suits only tests that log in from
  // one thread.
  return [&calls](std::string_view pw, std::string_view) {
    ++calls;
    return pw == RIGHT;
  };
}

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
  // A damaged hash has to fail verification without throwing: a salt that is not hex, a count that
  // is not a number, missing parts.
  for (const std::string& bad : std::vector<std::string>{"pbkdf2$200000$zz$00", "pbkdf2$x$00112233445566778899aabbccddeeff$" + parts[3],
                                "pbkdf2$200000$0011", "pbkdf2$"})
    EXPECT_FALSE(crypto::verify_pw("hunter2hunter2", bad)) << bad;
  EXPECT_TRUE(crypto::verify_pw("plain-old", "plain-old"));  // an old plain value
  // Plain comparison would accept two empty strings, yet an empty stored value means no password
  // is set.
  EXPECT_FALSE(crypto::verify_pw("", ""));
}

TEST(Access, LocalityNeedsLoopbackAndNoForwardingHeader) {
  Request rq;
  EXPECT_TRUE(is_local("127.0.0.1", rq));
  EXPECT_TRUE(is_local("::1", rq));
  // The IPv4-mapped form, which a dual-stack socket reports for an IPv4 client.
  EXPECT_TRUE(is_local("::ffff:127.0.0.1", rq));
  EXPECT_FALSE(is_local("192.168.1.5", rq));
  // Such a header shows that a proxy on this machine passed the request on, so a loopback peer
  // proves nothing about its sender.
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
    // A missing Origin is left out, not sent empty: that is accepted even for POST, while the text
    // "null" is refused.
    if (!c.origin.empty()) rq.headers.emplace_back("Origin", c.origin);
    EXPECT_EQ(same_origin(rq, 8787, true), c.with6) << c.method << " " << c.host << " " << c.origin;
    EXPECT_EQ(same_origin(rq, 8787, false), c.without6) << c.method << " " << c.host << " " << c.origin;
  }
}

TEST(Access, CookieToken) {
  // The token ends at the first character that is not a hex digit, and the first cookie of that
  // name wins.
  EXPECT_EQ(cookie_token("a=b; frw_auth=0a1bZZ; x=y"), "0a1b");
  EXPECT_EQ(cookie_token("frw_auth=abc; frw_auth=def"), "abc");
  EXPECT_EQ(cookie_token("other=1"), "");
}

TEST(Access, LoginGuardLocksOutWithGrowingPauses) {
  Fixture f;
  f.access->set_password([] { Request r; r.body = {{"password", "correct-horse-1"}}; return r; }());
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(f.login("wrong")["error"], MSG_WRONG) << i;
  EXPECT_EQ(f.login("wrong")["error"], "비밀번호가 틀렸습니다. 시도가 많아 5초간 잠깁니다.");
  // Half of the 5 s lock is left. The message cuts 2.5 down to 2.
  f.clock.advance(2.5);
  EXPECT_EQ(f.login("correct-horse-1")["error"], "시도가 너무 많습니다. 2초 후 다시 시도하세요.");  // refused, not counted
  // Now 5.5 s have passed and the lock is over, but the count is not: the sixth failure locks for
  // twice as long.
  f.clock.advance(3);
  EXPECT_EQ(f.login("wrong")["error"], "비밀번호가 틀렸습니다. 시도가 많아 10초간 잠깁니다.");
  f.clock.advance(11);
  // The pause doubles with each further failure, 5, 10, 20 up to 640, and stays at 900 where 1280
  // would follow.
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
  // One login more than the thirty tokens kept, so the first cookie drops out and the second is
  // the oldest still valid.
  for (int i = 0; i < 31; ++i) {
    Reply r = f.access->login(f.remote("/api/login", {{"password", "a-long-password"}}));
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_NE(r.headers[0].second.find("; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax"), std::string::npos);
    // Cutting at the first semicolon leaves name and value, which is what a browser sends back.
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
  // Setting the same password again also ends the sessions.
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
  // The length is taken after trimming and in characters, so nine Hangul syllables are too few
  // although they fill 27 bytes.
  EXPECT_EQ(set("123456789")["error"], "비밀번호는 10자 이상으로 설정하세요 (원격 접속용이라 길수록 안전).");
  EXPECT_EQ(set("  가나다라마바사아자  ")["ok"], false);  // nine characters once trimmed
  EXPECT_EQ(set("가나다라마바사아자차")["has_password"], true);  // ten characters, more bytes
  // White space alone trims to nothing and clears the password instead of being refused as too
  // short.
  EXPECT_EQ(set("   "), (Json{{"ok", true}, {"has_password", false}}));
  EXPECT_EQ(f.settings->get("access_password"), "");
}

TEST(Access, LoginGuardBoundsTheFailuresOfAllClientsTogether) {
  int checks = 0;
  Fixture f({}, counting(checks));
  f.set_password(RIGHT);
  int n = 0;
  auto fresh = [&] { return "198.51.100." + std::to_string(n++); };  // a new client name for every try
  for (int i = 0; i < 15; ++i) EXPECT_EQ(f.login("guess", fresh())["error"], MSG_WRONG) << i;
  // Fifteen failures at 0 s and fifteen at 20 s fill the window. The oldest leaves at 60 s, hence
  // the 40 s in the answers below.
  f.clock.advance(20);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(f.login("guess", fresh())["error"], MSG_WRONG) << i;
  // Thirty failures within a minute: every attempt is refused unchecked, the right
  // password too, until the oldest failure is a minute old.
  EXPECT_EQ(f.login("guess", fresh())["error"], format_int(MSG_TOO_MANY, 40));
  EXPECT_EQ(f.login(RIGHT, fresh())["error"], format_int(MSG_TOO_MANY, 40));
  f.clock.advance(39.5);
  // Half a second is left; the wait shown is never below 1. The three refusals add nothing to
  // `checks`.
  EXPECT_EQ(f.login(RIGHT, fresh())["error"], format_int(MSG_TOO_MANY, 1));
  EXPECT_EQ(checks, 30);
  f.clock.advance(0.5);  // the first fifteen have left the window
  EXPECT_EQ(f.login(RIGHT, fresh())["ok"], true);
  // The success at 60 s did not empty the shared window: the fifteen failures from 20 s still
  // count, so fifteen more fill it again. The next place comes free at 80 s, 20 s from now.
  // Checks: 30 + 1 + 15 = 46.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(f.login("guess", fresh())["error"], MSG_WRONG) << i;
  EXPECT_EQ(f.login("guess", fresh())["error"], format_int(MSG_TOO_MANY, 20));
  EXPECT_EQ(checks, 46);
}

TEST(Access, LoginGuardRemembersABoundedNumberOfClients) {
  int checks = 0;
  GuardLimits limits;
  // Raised so that the limit for all clients together does not step in before the entry limit
  // under test.
  limits.window_fails = 1000;
  limits.entries = 8;
  Fixture f(limits, counting(checks));
  f.set_password(RIGHT);
  for (int i = 0; i < LOCKOUT_AFTER; ++i) f.login("guess", "locked");  // locked out for 5 s
  for (int i = 0; i < 40; ++i) {
    // The small step gives each client its own last-seen time, so the order of forgetting is
    // definite. Forty steps take 0.4 s, leaving 4.6 s of the lock, shown as 4.
    f.clock.advance(0.01);
    EXPECT_EQ(f.login("guess", "c" + std::to_string(i))["error"], MSG_WRONG) << i;
    EXPECT_LE(f.access->guard_entries(), limits.entries);
  }
  // Clients not locked out are forgotten first, the ones seen longest ago first.
  EXPECT_EQ(f.login(RIGHT, "locked")["error"], format_int(MSG_TOO_MANY, 4));
  // c39 still has its one failure from the loop above; these three make four, and the next one
  // locks.
  for (int i = 2; i < LOCKOUT_AFTER; ++i) EXPECT_EQ(f.login("guess", "c39")["error"], MSG_WRONG) << i;
  EXPECT_EQ(f.login("guess", "c39")["error"], format_int(MSG_WRONG_LOCKED, 5));  // its fifth failure
  // Had c0's earlier failure been kept, the last of these four would be its fifth and lock it out.
  for (int i = 1; i < LOCKOUT_AFTER; ++i) EXPECT_EQ(f.login("guess", "c0")["error"], MSG_WRONG) << i;  // counted anew
  EXPECT_EQ(f.access->guard_entries(), limits.entries);

  // When every client is locked out, the one seen longest ago goes.
  limits.entries = 3;
  Fixture g(limits, counting(checks));
  g.set_password(RIGHT);
  for (const char* client : {"a", "b", "c"}) {
    for (int i = 0; i < LOCKOUT_AFTER; ++i) g.login("guess", client);
    g.clock.advance(0.01);
  }
  EXPECT_EQ(g.login("guess", "d")["error"], MSG_WRONG);
  // `d` had pushed out `a`, the oldest of three locked clients. Now `a` returns and pushes out
  // `d`, the only one not locked, so `b` is still locked below.
  EXPECT_EQ(g.login("guess", "a")["error"], MSG_WRONG);  // forgotten
  EXPECT_EQ(g.login("guess", "b")["error"], format_int(MSG_TOO_MANY, 4));
  EXPECT_EQ(g.access->guard_entries(), 3u);

  // A client name of any length is one entry of bounded size, never merged with another.
  Fixture h(GuardLimits{}, counting(checks));
  h.set_password(RIGHT);
  const std::string long_name(10000, 'x');
  // The two names differ only in their last character, so merely cutting long names would merge
  // them.
  for (int i = 0; i < LOCKOUT_AFTER; ++i) h.login("guess", long_name + "1");
  EXPECT_EQ(h.login("guess", long_name + "1")["error"], format_int(MSG_TOO_MANY, 5));
  EXPECT_EQ(h.login("guess", long_name + "2")["error"], MSG_WRONG);
}

TEST(Access, CorrectLoginIsNotHeldUpByOtherClientsChecks) {
  Gate gate;
  Fixture f({}, gate.check());
  f.set_password(RIGHT);
  constexpr int GUESSERS = 4;
  std::vector<std::thread> guessers;
  for (int i = 0; i < GUESSERS; ++i)
    guessers.emplace_back([&f, i] { f.login("guess", "198.51.100." + std::to_string(i)); });
  bool held = gate.hold(GUESSERS);
  // Runs while the four guessers are still inside their checks, so it can only finish if checks do
  // not wait for each other.
  Json answer = held ? f.login(RIGHT, "192.0.2.1") : Json();
  // Released and joined before the ASSERT: a failing ASSERT returns from the test, and destroying
  // a thread not yet joined ends the program.
  gate.release();
  for (auto& t : guessers) t.join();
  ASSERT_TRUE(held) << "the guessers' checks did not run side by side";
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(gate.seen, GUESSERS + 1);  // checked while every guesser was inside its own check
}

TEST(Access, ConcurrentAttemptsOfOneClientAreAllCounted) {
  Gate gate;
  Fixture f({}, gate.check());
  f.set_password(RIGHT);
  // Sized up front, so each thread writes its own element and needs no lock.
  std::vector<std::string> answers(LOCKOUT_AFTER);
  std::vector<std::thread> tries;
  for (int i = 0; i < LOCKOUT_AFTER; ++i) tries.emplace_back([&, i] { answers[i] = f.login("guess")["error"]; });
  // No check has finished yet, so the lockout seen below shows that an attempt is counted before
  // its check, not after.
  bool held = gate.hold(LOCKOUT_AFTER);
  // While they are being checked, the client is already locked out by the fifth of them.
  Json during = held ? f.login(RIGHT) : Json();
  gate.release();
  for (auto& t : tries) t.join();
  ASSERT_TRUE(held) << "the client's checks did not run side by side";
  EXPECT_EQ(during["error"], format_int(MSG_TOO_MANY, 5));
  // Which thread draws the lockout depends on scheduling, so the answers are counted, not looked
  // up by index.
  EXPECT_EQ(std::count(answers.begin(), answers.end(), MSG_WRONG), LOCKOUT_AFTER - 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), format_int(MSG_WRONG_LOCKED, 5)), 1);
  EXPECT_EQ(gate.checks, LOCKOUT_AFTER);  // the refused attempt was not checked
}

TEST(Access, LoginCookieIsSecureWhenTheTunnelSpokeHttps) {
  int checks = 0;
  Fixture f({}, counting(checks));
  f.set_password(RIGHT);
  const std::string plain = "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax";
  // The first entry of X-Forwarded-Proto decides, in any letter case: "https, http" is secure,
  // "http, https" is not. Cf-Visitor has to be JSON with the scheme https; the bare word does not
  // count.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool local;
    bool secure;
  } cases[] = {
      {{{"X-Forwarded-For", "203.0.113.9"}}, false, false},
      {{{"X-Forwarded-Proto", "https"}}, false, true},
      {{{"X-Forwarded-Proto", "HTTPS"}}, false, true},
      {{{"X-Forwarded-Proto", "https, http"}}, false, true},
      {{{"X-Forwarded-Proto", "http"}}, false, false},
      {{{"X-Forwarded-Proto", "http, https"}}, false, false},
      {{{"Cf-Ray", "1"}, {"Cf-Visitor", "{\"scheme\":\"https\"}"}}, false, true},
      {{{"Cf-Ray", "1"}, {"Cf-Visitor", "{ \"scheme\" : \"https\" }"}}, false, true},
      {{{"Cf-Ray", "1"}, {"Cf-Visitor", "{\"scheme\":\"http\"}"}}, false, false},
      {{{"Cf-Ray", "1"}, {"Cf-Visitor", "https"}}, false, false},
      {{{"Cf-Visitor", "{\"scheme\":\"https\"}"}}, true, false},  // a local request has no tunnel
  };
  for (const auto& c : cases) {
    Request rq = f.remote("/api/login", {{"password", RIGHT}});
    rq.headers = c.headers;
    rq.local = c.local;
    Reply r = f.access->login(rq);
    ASSERT_EQ(r.headers.size(), 1u);
    const std::string& cookie = r.headers[0].second;
    // Drops the token, which is new with each login, and keeps the attributes.
    std::string attributes = cookie.substr(cookie.find(';'));
    EXPECT_EQ(attributes, c.secure ? plain + "; Secure" : plain)
        << c.headers.back().first << ": " << c.headers.back().second;
  }
}

namespace {

//! A loopback connection: the client socket and the server's accepted one, with both
//! ends' addresses (the client's local end is the server's peer).
struct Loopback {
  // -1 marks a socket not opened, which the destructor skips. A failed bind, listen or connect
  // returns early with `accepted` still -1, and tests assert on that.
  int listener = -1, client = -1, accepted = -1;
  sockaddr_storage client_end{}, server_end{};
  explicit Loopback(int family = AF_INET, uid_t as = ::geteuid()) {
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(a);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      len = sizeof v6;
    }
    listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port was left 0, so the kernel picks a free one; getsockname then writes it into `a` for
    // the connect below.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 1) != 0) return;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    if (as == ::geteuid()) {
      // connect succeeds before accept is called because the listener's backlog takes the
      // connection, so one thread can play both ends.
      client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(client, reinterpret_cast<sockaddr*>(&a), len) != 0) return;
    } else {
      // The client socket made by a child of another user, which hands it back and ends.
      int pair[2];
      ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(pair[0]);
        // The group goes first, because after setuid the process may no longer change it. Both
        // come before socket(), since a socket belongs to the user who creates it.
        if (::setgid(as) != 0 || ::setuid(as) != 0) _exit(1);
        int fd = ::socket(family, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) _exit(2);
        char one = 1;
        // On a stream socket a descriptor travels only along with real data, hence the single
        // byte.
        iovec io{&one, 1};
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        // _exit ends the child without running the test program's exit handlers or flushing its
        // copied buffers a second time.
        _exit(::sendmsg(pair[1], &m, 0) == 1 ? 0 : 3);
      }
      ::close(pair[1]);
      char one;
      iovec io{&one, 1};
      alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = ctl;
      m.msg_controllen = sizeof ctl;
      // The kernel installs a new descriptor here for the child's socket, which stays open when
      // the child ends and still belongs to the other user.
      if (::recvmsg(pair[0], &m, 0) == 1 && CMSG_FIRSTHDR(&m)) std::memcpy(&client, CMSG_DATA(CMSG_FIRSTHDR(&m)), sizeof client);
      ::close(pair[0]);
      int st;
      ::waitpid(pid, &st, 0);
    }
    accepted = ::accept(listener, nullptr, nullptr);
    socklen_t l1 = sizeof client_end, l2 = sizeof server_end;
    ::getpeername(accepted, reinterpret_cast<sockaddr*>(&client_end), &l1);
    ::getsockname(accepted, reinterpret_cast<sockaddr*>(&server_end), &l2);
  }
  ~Loopback() {
    for (int fd : {listener, client, accepted})
      if (fd >= 0) ::close(fd);
  }
};

//! A lookup that answers what it is told.
struct FixedLookup : PeerLookup {
  std::optional<uid_t> uid;
  std::optional<uid_t> owner_of(int) const override { return uid; }
};

}  // namespace

TEST(Peer, TheKernelTablesNameTheOwnerOfTheClientSocket) {
  for (int family : {AF_INET, AF_INET6}) {
    Loopback c(family);
    ASSERT_GE(c.accepted, 0) << family;
    // Two separate sources, socket diagnostics and the proc tables, have to agree. The client's
    // end comes first, as its owner is the one wanted.
    EXPECT_EQ(diag_socket_uid(c.client_end, c.server_end), ::geteuid()) << family;
    EXPECT_EQ(proc_socket_uid(c.client_end, c.server_end), ::geteuid()) << family;
    EXPECT_EQ(KernelPeerLookup().owner_of(c.accepted), ::geteuid()) << family;
    // The ends the other way round name the server's own socket; a port off names nothing.
    sockaddr_storage off = c.server_end;
    reinterpret_cast<sockaddr_in&>(off).sin_port = htons(1);  // the port sits at the same place in both families
    EXPECT_FALSE(diag_socket_uid(c.client_end, off).has_value()) << family;
    EXPECT_FALSE(proc_socket_uid(c.client_end, off).has_value()) << family;
  }
  EXPECT_TRUE(lookup_answers(KernelPeerLookup()));
}

TEST(Peer, AnotherUsersSocketIsTheirs) {
  // Only root may switch the child to another user id.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket as another user";
  for (int family : {AF_INET, AF_INET6}) {
    Loopback c(family, 65534);
    ASSERT_GE(c.accepted, 0) << family;
    EXPECT_EQ(diag_socket_uid(c.client_end, c.server_end), 65534u) << family;
    EXPECT_EQ(proc_socket_uid(c.client_end, c.server_end), 65534u) << family;
    EXPECT_EQ(peer_of(KernelPeerLookup(), c.accepted), Peer::Other) << family;
  }
}

TEST(Peer, ProcTableLinesAreMatchedByBothEnds) {
  sockaddr_storage client{}, server{}, client6{}, server6{};
  auto& c4 = reinterpret_cast<sockaddr_in&>(client);
  c4.sin_family = AF_INET;
  c4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The tables print ports in hex, so this one reads C3AF there.
  c4.sin_port = htons(0xC3AF);
  auto& s4 = reinterpret_cast<sockaddr_in&>(server);
  s4 = c4;
  s4.sin_port = htons(8787);  // 0x2253
  auto& c6 = reinterpret_cast<sockaddr_in6&>(client6);
  c6.sin6_family = AF_INET6;
  c6.sin6_addr = in6addr_loopback;
  c6.sin6_port = htons(0xC3AF);
  auto& s6 = reinterpret_cast<sockaddr_in6&>(server6);
  s6 = c6;
  s6.sin6_port = htons(8787);
  // The kernel prints each 32-bit word of an address as it lies in memory.
  auto word = [](const void* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    char b[9];
    std::snprintf(b, sizeof b, "%08X", static_cast<unsigned>(w));
    return std::string(b);
  };
  const std::string lo = word(&c4.sin_addr);
  const std::string lo6 = word(c6.sin6_addr.s6_addr) + word(c6.sin6_addr.s6_addr + 4) + word(c6.sin6_addr.s6_addr + 8) +
                          word(c6.sin6_addr.s6_addr + 12);
  const std::string title = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // One table row. State 01 is an established connection and 06 is TIME_WAIT.
  auto line = [](const std::string& local, const std::string& remote, const std::string& st, const std::string& uid) {
    return "   3: " + local + " " + remote + " " + st + " 00000000:00000000 00:00000000 00000000  " + uid + "        0 4242 1\n";
  };
  // Both ends of a loopback connection are in the same table, so the row wanted is the one whose
  // local address is the client's. Swapping the arguments names the server's owner, 1000 instead
  // of 1001.
  const std::string table = title + line(lo + ":2253", lo + ":C3AF", "01", "1000") +  // the server's end
                            line(lo + ":C3AF", lo + ":2253", "01", "1001") +         // the client's end
                            line(lo + ":C3B0", lo + ":2253", "06", "0");             // a closed one's remainder
  EXPECT_EQ(table_socket_uid(table, client, server), 1001u);
  EXPECT_EQ(table_socket_uid(table, server, client), 1000u);
  // A row in TIME_WAIT shows uid 0 whoever owned the socket, and taking it would name root as the
  // client.
  EXPECT_FALSE(table_socket_uid(title + line(lo + ":C3AF", lo + ":2253", "06", "0"), client, server).has_value());
  EXPECT_FALSE(table_socket_uid(title, client, server).has_value());
  EXPECT_FALSE(table_socket_uid(table, client, server6).has_value()) << "families differ";
  const std::string table6 = title + line(lo6 + ":C3AF", lo6 + ":2253", "01", "1002");
  EXPECT_EQ(table_socket_uid(table6, client6, server6), 1002u);
  EXPECT_FALSE(table_socket_uid(table6, client, server).has_value());
  // An unreadable uid gives no answer; read as 0 it would mean root.
  EXPECT_FALSE(table_socket_uid(title + line(lo + ":C3AF", lo + ":2253", "01", "x"), client, server).has_value());
}

TEST(Peer, OwnerOtherOrUnknown) {
  FixedLookup lookup;
  EXPECT_EQ(peer_of(lookup, 3), Peer::Unknown);
  lookup.uid = ::geteuid();
  EXPECT_EQ(peer_of(lookup, 3), Peer::Owner);
  // Any uid but our own makes the peer Other, while a missing one stays Unknown.
  lookup.uid = ::geteuid() + 1;
  EXPECT_EQ(peer_of(lookup, 3), Peer::Other);
  FixedLookup none;
  EXPECT_FALSE(lookup_answers(none));
}
