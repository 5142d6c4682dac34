// The tunnel in-process: the fake tunnel client first on the search path, a mock broker on
// loopback, and a watchdog that cycles in hundredths of a second.
#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "remote/broker.hpp"
#include "remote/tunnel.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "remote_fixture.hpp"
#include "temp_home.hpp"

using namespace mossdeck;
using namespace mossdeck::remote;
using namespace mossdeck::testkit;

namespace {

// Drives a real Tunnel object against a fake client program, a mock broker and a mock site, and
// checks both its answers and the processes it leaves behind. TunnelHome gathers the folders, the
// settings and a config with short waits; a test adjusts these, then calls make(), then start().
// The fake client logs each start under its process id, so starts(), argv() and env() show what
// was launched, and running() counts the clients still alive. A usable broker answer gives a fixed
// tunnel, a stored token and host stand in when it is away, otherwise a quick one starts.
const std::regex QUICK_URL(R"(https://fake-\d+-\d+\.trycloudflare\.com)");
const std::vector<std::string> QUICK_ARGS = {"tunnel", "--url", "http://localhost:8787", "--protocol", "http2",
                                             "--no-autoupdate"};
const std::vector<std::string> FIXED_ARGS = {"tunnel", "run", "--protocol", "http2", "--no-autoupdate"};
constexpr const char* NOBODY = "http://127.0.0.1:1";  // a broker that cannot be reached

// Members are destroyed in reverse order, so the tunnel goes first, while the settings it was
// built from and the folder of the fake client still exist. Keep it declared last.
struct TunnelHome : TempHome {
  FakeTools tools{dir / "fakebin"};
  std::unique_ptr<Settings> settings = std::make_unique<Settings>(paths, env);
  TunnelConfig cfg;
  std::unique_ptr<Tunnel> tunnel;

  TunnelHome() {
    cfg.path_value = tools.bin.string() + ":/usr/bin:/bin";
    cfg.home = path();
    cfg.program_dir = dir / "prog";
    cfg.port = 8787;
    cfg.broker_url = NOBODY;
    // At 0.02 s a cycle, a sleep of 500 ms spans 25 cycles and a probe every 12 cycles comes about
    // every 0.24 s. The fixed waits in the tests rest on this value.
    cfg.cycle = 0.02;
    cfg.address_wait = 10;
    cfg.drain_grace = 0.5;
  }
  // Builds from cfg and *settings as they stand now, so a test that changes either does it before
  // this call.
  Tunnel& make() {
    tunnel = std::make_unique<Tunnel>(*settings, cfg);
    return *tunnel;
  }
};

}  // namespace

TEST(Tunnel, QuickTunnelStartsOnceStopsAndComesBackWithANewAddress) {
  TunnelHome h;
  Tunnel& t = h.make();
  Json first = t.start();
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["running"], true);
  EXPECT_EQ(first["fixed"], false);
  EXPECT_EQ(first["error"], "");
  const std::string url = first["url"];
  EXPECT_TRUE(std::regex_match(url, QUICK_URL)) << url << " (the address on standard output is a decoy)";
  ASSERT_EQ(h.tools.starts().size(), 1u);
  const int pid = h.tools.starts()[0];
  EXPECT_EQ(h.tools.argv(pid), QUICK_ARGS);
  // The fake writes this marker for a variable that was not set; a quick tunnel must run without
  // any token in its environment.
  EXPECT_EQ(h.tools.env(pid)["TUNNEL_TOKEN"], "<unset>");
  EXPECT_EQ(t.status(), (Json{{"running", true}, {"url", url}, {"fixed", false}, {"reconnecting", false}}));

  // Starting while it runs answers at once with the same address and starts nothing.
  Json again = t.start();
  EXPECT_EQ(again["ok"], true);
  EXPECT_EQ(again["url"], url);
  EXPECT_EQ(h.tools.starts().size(), 1u);

  EXPECT_EQ(t.stop(), (Json{{"ok", true}, {"running", false}, {"url", ""}}));
  EXPECT_EQ(t.status(), (Json{{"running", false}, {"url", ""}, {"fixed", false}, {"reconnecting", false}}));
  EXPECT_TRUE(wait_until([&] { return !process_runs(pid); }, 5)) << "the stopped client is gone";

  Json back = t.start();
  ASSERT_EQ(back["ok"], true) << back.dump();
  EXPECT_TRUE(std::regex_match(back["url"].get<std::string>(), QUICK_URL));
  EXPECT_NE(back["url"], url) << "a quick tunnel gets a new address";
  EXPECT_EQ(h.tools.running(), 1);
}

TEST(Tunnel, AQuickServiceThatCannotBeReachedIsNotShownAsUp) {
  TunnelHome h;
  h.cfg.address_wait = 1.5;
  h.tools.mode("apifail");
  Tunnel& t = h.make();
  Json a = t.start();
  EXPECT_EQ(a["ok"], false) << a.dump();
  EXPECT_EQ(a["url"], "");
  EXPECT_EQ(a["error"], MSG_NO_ADDRESS);
  EXPECT_EQ(a["running"], true) << "the client keeps running without an address";
  EXPECT_EQ(t.status(), (Json{{"running", true}, {"url", ""}, {"fixed", false}, {"reconnecting", true}}));
}

TEST(Tunnel, TheStateAnswersWhileAStartWaitsForItsAddress) {
  TunnelHome h;
  h.cfg.address_wait = 3;
  h.tools.mode("silent");
  Tunnel& t = h.make();
  // start() blocks until an address comes or the wait ends, so it needs a thread of its own for
  // status() and stop() to be called meanwhile.
  std::thread starting([&] { t.start(); });
  ASSERT_TRUE(wait_until([&] { return t.status()["running"] == true; }, 5));
  EXPECT_EQ(t.status(), (Json{{"running", true}, {"url", ""}, {"fixed", false}, {"reconnecting", true}}));
  // A stop in the middle ends the wait and the client.
  EXPECT_EQ(t.stop()["running"], false);
  // The thread refers to t, so it must end before h goes out of scope; joining first also means
  // running() counts after start() has given up.
  starting.join();
  EXPECT_EQ(h.tools.running(), 0);
}

TEST(Tunnel, NoClientAsksForTheInstall) {
  TunnelHome h;
  fs::remove(h.tools.bin / "cloudflared");
  Tunnel& t = h.make();
  EXPECT_EQ(t.start(), (Json{{"ok", false}, {"running", false}, {"url", ""}, {"needs_install", true},
                             {"error", MSG_NOT_INSTALLED}}));
  EXPECT_EQ(t.status()["reconnecting"], false) << "nothing was started, so nothing is wanted";
}

TEST(Tunnel, FixedTunnelFromTheBrokerKeepsItsTokenOffTheCommandLine) {
  TunnelHome h;
  MockBroker broker;
  // The token contains the word secret so that the argument check below can look for that
  // fragment, which also finds a token glued to an option.
  const std::string token = "eyJhIjoiMTIzIn0-secret-token";
  broker.answer(200, text::dump(Json{{"ok", true}, {"token", token}, {"url", "https://desk-1.example.net"},
                                     {"hostname", "desk-1.example.net"}}));
  // The extra path and its closing slash test the joining: /base/ plus provision must arrive as
  // /base/provision, with one slash between.
  h.cfg.broker_url = broker.url() + "/base/";
  Tunnel& t = h.make();
  Json a = t.start();
  EXPECT_EQ(a, (Json{{"ok", true}, {"running", true}, {"url", "https://desk-1.example.net"}, {"fixed", true}}));
  // The address of a fixed tunnel comes from the broker, not from the client's output, so start()
  // can answer before the client has written its log.
  ASSERT_TRUE(wait_until([&] { return fs::exists(h.tools.log() / "starts"); }));
  ASSERT_EQ(h.tools.starts().size(), 1u);
  const int pid = h.tools.starts()[0];
  EXPECT_EQ(h.tools.argv(pid), FIXED_ARGS);
  for (const auto& arg : h.tools.argv(pid)) EXPECT_EQ(arg.find("secret"), std::string::npos) << arg;
  EXPECT_EQ(h.tools.env(pid)["TUNNEL_TOKEN"], token);
  EXPECT_EQ(h.tools.env(pid)["TUNNEL_TOKEN_FILE"], "<unset>");
  // The client's chatty log is read as it comes, so it never stalls on a full pipe.
  EXPECT_TRUE(wait_until([&] { return fs::exists(h.tools.log() / (std::to_string(pid) + ".drained")); }, 10));
  EXPECT_EQ(t.status(), (Json{{"running", true}, {"url", "https://desk-1.example.net"}, {"fixed", true},
                              {"reconnecting", false}}));

  // The broker call, and what was kept of its answer.
  auto seen = broker.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/base/provision");
  EXPECT_EQ(seen[0].get_header_value("User-Agent"), std::string("Mossdeck/") + APP_VERSION);
  EXPECT_EQ(seen[0].get_header_value("Content-Type"), "application/json");
  Json sent = Json::parse(seen[0].body);
  const std::string id = h.settings->get("remote_device_id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
  EXPECT_EQ(sent, (Json{{"instance", id}, {"port", 8787}}));
  EXPECT_EQ(h.settings->get("remote_token"), token);
  EXPECT_EQ(h.settings->get("remote_host"), "desk-1.example.net");

  // The id is this installation's for good: the next call sends the same one.
  t.stop();
  t.start();
  ASSERT_TRUE(wait_until([&] { return h.tools.starts().size() == 2; }));
  ASSERT_EQ(broker.requests().size(), 2u);
  EXPECT_EQ(Json::parse(broker.requests()[1].body)["instance"], id);
  EXPECT_EQ(h.tools.running(), 1);
}

TEST(Tunnel, OddBrokerAnswersStartAQuickTunnelAndKeepNothing) {
  // Each row is unusable for its own reason: in order no token, no url, ok false, plain http, a
  // token that is an object, a body that is not JSON, JSON that is no object, and a status other
  // than 200.
  struct Case {
    int status;
    std::string body;
  } cases[] = {
      {200, R"({"ok":true,"url":"https://a.example","hostname":"a.example"})"},
      {200, R"({"ok":true,"token":"t","hostname":"a.example"})"},
      {200, R"({"ok":false,"token":"t","url":"https://a.example"})"},
      {200, R"({"ok":true,"token":"t","url":"http://a.example"})"},
      {200, R"({"ok":true,"token":{"x":1},"url":"https://a.example"})"},
      {200, "<html>maintenance</html>"},
      {200, "null"},
      {503, R"({"ok":true,"token":"t","url":"https://a.example"})"},
  };
  for (const auto& c : cases) {
    TunnelHome h;
    MockBroker broker;
    broker.answer(c.status, c.body);
    h.cfg.broker_url = broker.url();
    Tunnel& t = h.make();
    Json a = t.start();
    EXPECT_EQ(a["ok"], true) << c.body << " → " << a.dump();
    EXPECT_EQ(a["fixed"], false) << c.body;
    ASSERT_EQ(h.tools.starts().size(), 1u) << c.body;
    EXPECT_EQ(h.tools.argv(h.tools.starts()[0]), QUICK_ARGS) << c.body;
    EXPECT_TRUE(h.settings->get("remote_token").is_null()) << c.body;
    EXPECT_EQ(broker.requests().size(), 1u) << c.body;
  }
}

TEST(Tunnel, TheStoredFixedTunnelServesWhenTheBrokerIsAway) {
  struct Case {
    Json stored;
    bool fixed;
    std::string url;
  } cases[] = {
      {{{"remote_token", "kept-token"}, {"remote_host", "desk-2.example.net"}}, true, "https://desk-2.example.net"},
      {{{"remote_token", "kept-token"}, {"remote_host", ""}}, false, ""},
      {{{"remote_token", ""}, {"remote_host", "desk-2.example.net"}}, false, ""},
      {{{"remote_token", "kept-token"}, {"remote_host", "desk-2.example.net/../x"}}, false, ""},
  };
  for (const auto& c : cases) {
    TunnelHome h;
    h.write_config(c.stored);
    // The Settings object built with the home dates from before the file was written, so it is
    // replaced, and this has to happen before make() passes it on.
    h.settings = std::make_unique<Settings>(h.paths, h.env);
    Tunnel& t = h.make();
    Json a = t.start();
    EXPECT_EQ(a["ok"], true) << c.stored.dump() << " → " << a.dump();
    EXPECT_EQ(a["fixed"], c.fixed) << c.stored.dump();
    ASSERT_TRUE(wait_until([&] { return fs::exists(h.tools.log() / "starts"); }));
    const int pid = h.tools.starts().at(0);
    EXPECT_EQ(h.tools.argv(pid), c.fixed ? FIXED_ARGS : QUICK_ARGS) << c.stored.dump();
    if (c.fixed) {
      EXPECT_EQ(a["url"], c.url);
      EXPECT_EQ(h.tools.env(pid)["TUNNEL_TOKEN"], "kept-token");
    }
    EXPECT_EQ(h.settings->get("remote_token"), c.stored["remote_token"]) << "kept while the broker is away";
  }
}

TEST(Tunnel, WatchdogRestartsADeadClientAndNeverRunsTwo) {
  TunnelHome h;
  Tunnel& t = h.make();
  Json a = t.start();
  ASSERT_EQ(a["ok"], true);
  // Several deaths in a row; each time exactly one client comes back, with a new address.
  std::string url = a["url"];
  for (int round = 1; round <= 3; ++round) {
    const int pid = h.tools.starts().back();
    ::kill(pid, SIGKILL);
    bool never_two = true;
    bool back = wait_until([&] {
      // The running count is sampled at each poll and the first bad sample sticks, since the
      // condition is joined with its previous value.
      never_two = never_two && h.tools.running() <= 1;
      Json s = t.status();
      // Round n expects n + 1 starts, counting the first one, so round 3 ends at 4. The address is
      // awaited too, because a new client runs before it has one.
      return h.tools.starts().size() == static_cast<std::size_t>(round + 1) && s["running"] == true && s["url"] != "";
    }, 15);
    ASSERT_TRUE(back) << "round " << round << ": " << t.status().dump();
    EXPECT_TRUE(never_two) << "round " << round;
    EXPECT_NE(t.status()["url"], url);
    url = t.status()["url"];
  }
  // It keeps watching without starting more.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(h.tools.starts().size(), 4u);
  EXPECT_EQ(h.tools.running(), 1);
}

TEST(Tunnel, WatchdogLeavesAStoppedTunnelAlone) {
  TunnelHome h;
  Tunnel& t = h.make();
  ASSERT_EQ(t.start()["ok"], true);
  t.stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // 25 cycles
  EXPECT_EQ(h.tools.starts().size(), 1u);
  EXPECT_EQ(h.tools.running(), 0);
  EXPECT_EQ(t.status()["reconnecting"], false);
}

TEST(Tunnel, AnyAnswerOfTheAddressCountsAsAlive) {
  for (int status : {200, 404, 501, 302}) {
    MockSite site(status);
    EXPECT_TRUE(address_answers(site.url(), 2)) << status;
    // One request only: the status, even the redirect 302, is taken as the answer itself and not
    // followed up on this site.
    ASSERT_EQ(site.requests().size(), 1u);
    EXPECT_EQ(site.requests()[0].method, "HEAD");
    EXPECT_EQ(site.requests()[0].path, "/");
  }
  EXPECT_FALSE(address_answers(NOBODY, 2));
  EXPECT_FALSE(address_answers("http://example.com", 2)) << "plain http only to loopback";
}

TEST(Tunnel, WatchdogEndsAClientWhoseAddressStoppedAnswering) {
  TunnelHome h;
  auto site = std::make_unique<MockSite>(404);
  MockBroker broker;
  // The mock site's own address is handed out as the tunnel's, so the probes of the watchdog
  // arrive there and can be counted.
  broker.answer(200, text::dump(Json{{"ok", true}, {"token", "tok"}, {"url", site->url()}, {"hostname", "localhost"}}));
  h.cfg.broker_url = broker.url();
  Tunnel& t = h.make();
  ASSERT_EQ(t.start()["fixed"], true);
  ASSERT_TRUE(wait_until([&] { return fs::exists(h.tools.log() / "starts"); }));
  // Answering (with 404): probed every 12 cycles, and left running.
  ASSERT_TRUE(wait_until([&] { return site->requests().size() >= 4; }, 10));
  EXPECT_EQ(h.tools.starts().size(), 1u);
  // Silent: after three probes without an answer the client is ended and started again.
  const std::string url = site->url();
  // Destroying the site closes its port. Three missed probes at 12 cycles of 0.02 s take about
  // 0.72 s, well inside the 15 s limit; the address was copied above because site is null from
  // here on.
  site.reset();
  ASSERT_TRUE(wait_until([&] { return h.tools.starts().size() == 2 && t.status()["running"] == true; }, 15))
      << t.status().dump();
  EXPECT_FALSE(process_runs(h.tools.starts()[0]));
  EXPECT_EQ(h.tools.running(), 1);
  EXPECT_EQ(t.status()["url"], url);
}

TEST(Tunnel, EndingTheTunnelEndsItsClient) {
  TunnelHome h;
  ASSERT_EQ(h.make().start()["ok"], true);
  const int pid = h.tools.starts().at(0);
  ASSERT_TRUE(process_runs(pid));
  h.tunnel.reset();
  // Checked at once, without polling, so the destructor must return only after the client has
  // ended.
  EXPECT_FALSE(process_runs(pid));
}
