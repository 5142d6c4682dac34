// The rules of remote access that need no process: reading the quick address, the
// watchdog's decisions cycle by cycle, the checks of addresses and broker answers, and
// where the tunnel client is looked for.
#include "remote/broker.hpp"
#include "remote/tunnel.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testlib.hpp"

using namespace mossdeck;
using namespace mossdeck::remote;
namespace fs = std::filesystem;

// quick_address gets one log line and returns an address, or an empty text when the line holds
// none. The rows fix what counts: https, then one label of lowercase letters, digits or hyphens
// directly before trycloudflare.com, with the host ending there. The api host is passed over and
// the search goes on, so a real address later in the same line is still found. A slash or padding
// after the host is not part of the result.
TEST(QuickAddress, TakesTheTunnelNeverTheService) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"2026-12-21T08:00:00Z INF |  https://calm-river-bird-tune.trycloudflare.com                |",
       "https://calm-river-bird-tune.trycloudflare.com"},
      {"https://a1-b2.trycloudflare.com", "https://a1-b2.trycloudflare.com"},
      {"visit https://abc.trycloudflare.com/ now", "https://abc.trycloudflare.com"},
      // The quick service could not be reached: the line names the service's own host.
      {R"(failed to request quick Tunnel: Post "https://api.trycloudflare.com/tunnel")", ""},
      {R"(Post "https://api.trycloudflare.com/tunnel" then https://real-one.trycloudflare.com)",
       "https://real-one.trycloudflare.com"},
      {"Requesting new quick Tunnel on trycloudflare.com...", ""},
      {"http://plain.trycloudflare.com", ""},
      {"https://Upper.trycloudflare.com", ""},
      {"https://two.parts.trycloudflare.com", ""},
      {"https://abc.trycloudflare.com.attacker.example", ""},
      {"https://abc.trycloudflare.community", ""},
      {"https://.trycloudflare.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(quick_address(c.line), c.want) << c.line;
}

// The whole text, blanks at the ends aside, must read as a finite number above zero. Trailing
// letters as in "1s", zero, negatives, nan and inf all give the default of 15, so a bad setting
// can neither stop the cycle nor make it spin.
TEST(WatchdogCycle, SecondsFromTheEnvironment) {
  struct Case {
    std::string value;
    double want;
  } cases[] = {{"", 15}, {"0.05", 0.05}, {" 2 ", 2}, {"30", 30}, {"0", 15}, {"-1", 15},
               {"abc", 15}, {"1s", 15}, {"nan", 15}, {"inf", 15}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(watchdog_cycle(c.value), c.want) << "'" << c.value << "'";
}

namespace {

//! A watchdog driven cycle by cycle, recording what it did.
struct Drive {
  // Kept across calls of run, so back-off and probe counts carry over from one phase of a test to
  // the next.
  WatchdogState state;
  std::vector<int> starts, probes, ends;
  // Counts from 1 and goes on over several runs. The numbers in starts, probes and ends are
  // therefore positions in the whole life of the Drive, not in the latest run.
  int cycle_no = 0;
  // By default a start fails and a probe is answered. The hooks look these up when called, so a
  // test may replace them between two runs.
  std::function<bool()> start_ok = [] { return false; };
  std::function<bool()> probe_ok = [] { return true; };
  // The three flags stay fixed for the whole run. A start that succeeds does not turn alive on;
  // with alive still false, the next cycle sees a client that has died again.
  void run(int cycles, bool want, bool alive, bool has_url) {
    WatchdogState::Hooks h;
    h.start = [&] { starts.push_back(cycle_no); return start_ok(); };
    h.probe = [&] { probes.push_back(cycle_no); return probe_ok(); };
    h.end_client = [&] { ends.push_back(cycle_no); };
    for (int i = 0; i < cycles; ++i) {
      // Raised before the cycle, so that the hooks record the number of the cycle they were called
      // in.
      ++cycle_no;
      state.cycle(want, alive, has_url, h);
    }
  }
};

}  // namespace

TEST(Watchdog, FailedRestartsWaitLongerEachTimeUpToEightCycles) {
  Drive d;
  d.run(40, true, false, false);
  // Attempts, then 1, 2, 4, 8, 8 cycles skipped between them.
  EXPECT_EQ(d.starts, (std::vector<int>{1, 3, 6, 11, 20, 29, 38}));
  EXPECT_TRUE(d.probes.empty());
}

TEST(Watchdog, ASuccessfulStartEndsTheWait) {
  Drive d;
  d.run(6, true, false, false);  // attempts at 1, 3, 6
  d.start_ok = [] { return true; };
  d.run(5, true, false, false);  // 7, 8 skipped (back-off 4 from the failure at 6), then 11
  EXPECT_EQ(d.starts, (std::vector<int>{1, 3, 6, 11}));
  d.run(1, true, false, false);  // the success reset the back-off: the next death restarts at once
  EXPECT_EQ(d.starts.back(), 12);
  EXPECT_EQ(d.state.backoff, 0);
}

TEST(Watchdog, NotWantedIdlesAndForgetsItsWait) {
  Drive d;
  // Attempts fail at 1, 3 and 6, and the last one leaves four cycles to skip, 7 to 10.
  d.run(6, true, false, false);
  d.run(3, false, false, false);
  EXPECT_EQ(d.starts, (std::vector<int>{1, 3, 6}));
  EXPECT_EQ(d.state.skip, 0);
  EXPECT_EQ(d.state.backoff, 0);
  d.run(1, true, false, false);
  // Had cycles 7 to 9 just counted the wait down, cycle 10 would still be skipped and the start
  // would come at 11.
  EXPECT_EQ(d.starts.back(), 10) << "wanted again: it starts at once";
}

TEST(Watchdog, ProbesEveryTwelfthCycleAndEndsASilentClientAfterThree) {
  Drive d;
  d.run(24, true, true, false);
  EXPECT_TRUE(d.probes.empty()) << "no address, nothing to probe";
  d.run(24, true, true, true);
  // The address is there from cycle 25 on, and the twelfth cycle after that start is 36.
  EXPECT_EQ(d.probes, (std::vector<int>{36, 48}));
  EXPECT_TRUE(d.ends.empty());
  d.probe_ok = [] { return false; };
  d.run(36, true, true, true);
  // The probes at 60, 72 and 84 go unanswered, and the third failure in a row ends the client.
  EXPECT_EQ(d.ends, (std::vector<int>{84}));
  EXPECT_TRUE(d.starts.empty()) << "a running client is never started again";
  // An answer in between resets the count.
  Drive e;
  int n = 0;
  // The second probe, at cycle 24, is the one that is answered. The failure at 12 is forgotten,
  // and those at 36, 48 and 60 make the three in a row.
  e.probe_ok = [&] { return ++n == 2; };
  e.run(12 * 5, true, true, true);
  EXPECT_EQ(e.probes.size(), 5u);
  EXPECT_EQ(e.ends, (std::vector<int>{60})) << "failures 1, answer, then 3 in a row";
}

TEST(UsableUrl, HttpsOrLoopbackHttpOnly) {
  struct Case {
    std::string url;
    bool ok;
    std::string origin, path;
  } cases[] = {
      {"https://broker.example", true, "https://broker.example", ""},
      {"https://broker.example/base/", true, "https://broker.example", "/base"},
      {"https://Broker.Example:8443/v1", true, "https://broker.example:8443", "/v1"},
      {"http://127.0.0.1:5000", true, "http://127.0.0.1:5000", ""},
      {"http://localhost:5000/x", true, "http://localhost:5000", "/x"},
      {"http://[::1]:5000", true, "http://[::1]:5000", ""},
      {"http://broker.example", false},
      {"http://127.0.0.1.attacker.example", false},
      {"ftp://broker.example", false},
      {"https://user:pw@broker.example", false},
      {"https://broker.example/?x=1", false},
      {"https://broker.example:99999999", false},
      {"https://broker.example:", false},
      {"https://bro ker.example", false},
      {"https://", false},
      {"broker.example", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = usable_url(c.url);
    // Stops the test here on a mismatch, because the lines below read through the optional and
    // need it filled.
    ASSERT_EQ(got.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(got->origin, c.origin) << c.url;
    EXPECT_EQ(got->path, c.path) << c.url;
  }
}

// An answer counts when the status is 200 and the body is a JSON object whose ok is the boolean
// true, with a token free of blanks and line breaks and an address that is https or loopback http.
// The hostname may be missing or null, but one that is given must be a plain host name.
TEST(BrokerAnswer, OddAnswersAreErrorsNeverAFixedTunnel) {
  const std::string good = R"({"ok":true,"token":"tok-123","url":"https://a.example","hostname":"a.example"})";
  struct Case {
    int status;
    std::string body;
    bool ok;
  } cases[] = {
      {200, good, true},
      {200, R"({"ok":true,"token":"t","url":"https://a.example"})", true},  // no hostname
      {200, R"({"ok":true,"token":"t","url":"https://a.example","hostname":null})", true},
      {200, R"({"ok":true,"token":"t","url":"http://127.0.0.1:9/"})", true},
      {500, good, false},
      {302, good, false},
      {200, "not json", false},
      {200, "", false},
      {200, "[1,2]", false},
      {200, R"("text")", false},
      {200, R"({"ok":false,"token":"t","url":"https://a.example"})", false},
      {200, R"({"ok":"yes","token":"t","url":"https://a.example"})", false},
      {200, R"({"token":"t","url":"https://a.example"})", false},
      {200, R"({"ok":true,"url":"https://a.example"})", false},
      {200, R"({"ok":true,"token":"","url":"https://a.example"})", false},
      {200, R"({"ok":true,"token":42,"url":"https://a.example"})", false},
      {200, R"({"ok":true,"token":"two words","url":"https://a.example"})", false},
      {200, R"({"ok":true,"token":"t\nX=1","url":"https://a.example"})", false},
      {200, R"({"ok":true,"token":"t"})", false},
      {200, R"({"ok":true,"token":"t","url":"http://a.example"})", false},
      {200, R"j({"ok":true,"token":"t","url":"javascript:alert(1)"})j", false},
      {200, R"({"ok":true,"token":"t","url":["https://a.example"]})", false},
      {200, R"({"ok":true,"token":"t","url":"https://a.example","hostname":"a.example/evil"})", false},
      {200, R"({"ok":true,"token":"t","url":"https://a.example","hostname":7})", false},
  };
  for (const auto& c : cases) {
    BrokerAnswer a = check_broker_answer(c.status, c.body);
    EXPECT_EQ(a.ok, c.ok) << c.status << " " << c.body << " → " << a.error;
    if (c.ok) continue;
    EXPECT_FALSE(a.error.empty()) << c.body;
    // A refused answer carries an error and neither token nor address, so a caller that forgets to
    // look at ok has nothing to start a tunnel with.
    EXPECT_TRUE(a.token.empty() && a.url.empty()) << c.body;
  }
  BrokerAnswer a = check_broker_answer(200, good);
  EXPECT_EQ(a.token, "tok-123");
  EXPECT_EQ(a.url, "https://a.example");
  EXPECT_EQ(a.hostname, "a.example");
}

TEST(BrokerAnswer, AnAddressOtherThanHttpsOrLoopbackIsNeverCalled) {
  // Nothing listens there; the refusal comes before any connection.
  for (const char* base : {"http://broker.example", "ftp://127.0.0.1:1", "not a url"}) {
    BrokerAnswer a = provision(base, "0011223344556677", 8787, 1);
    EXPECT_FALSE(a.ok) << base;
    // A failed connection would also leave ok false. The wording of the error is what shows that
    // the address itself was turned down.
    EXPECT_NE(a.error.find("neither https nor a loopback"), std::string::npos) << base << ": " << a.error;
  }
}

TEST(FindClient, SearchPathFirstThenTheUsualFolders) {
  testkit::TempDir home;
  // The execute bit matters: a plain file of the right name is passed over, as the last step of
  // this test shows.
  auto exe = [](const fs::path& p) {
    testkit::write_file(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
  };
  const fs::path on_path = home / "bin", program = home / "prog";
  fs::create_directories(on_path);
  fs::create_directories(program);
  const std::string path = on_path.string() + ":/usr/bin:/bin";
  // Nothing has been placed yet, and the result is empty. This expects /usr/bin and /bin of the
  // machine to hold no cloudflared, since both are on the search path.
  EXPECT_EQ(find_client(path, home.path(), program), "");
  exe(program / "cloudflared");
  // The program's folder is the last resort; the steps below put clients in places that win over
  // it.
  EXPECT_EQ(find_client(path, home.path(), program), (program / "cloudflared").string());
  exe(home / ".local/bin/cloudflared");
  EXPECT_EQ(find_client(path, home.path(), program), (home / ".local/bin/cloudflared").string());
  exe(on_path / "cloudflared");
  // ~/.local/bin goes in front of the search path when it is not on it already.
  EXPECT_EQ(find_client(path, home.path(), program), (home / ".local/bin/cloudflared").string());
  EXPECT_EQ(find_client((home / ".local/bin").string() + ":" + path, home.path(), program),
            (home / ".local/bin/cloudflared").string());
  // Listed last on the search path, ~/.local/bin keeps that place and is not moved to the front,
  // so the client in bin is met first.
  EXPECT_EQ(find_client(path + ":" + (home / ".local/bin").string(), home.path(), program),
            (on_path / "cloudflared").string());
  // A file that cannot be run is no client.
  fs::remove(home / ".local/bin/cloudflared");
  // Removed before it is written anew, because writing over the old file could keep its execute
  // bit.
  fs::remove(on_path / "cloudflared");
  testkit::write_file(on_path / "cloudflared", "not a program");
  EXPECT_EQ(find_client(path, home.path(), program), (program / "cloudflared").string());
}
