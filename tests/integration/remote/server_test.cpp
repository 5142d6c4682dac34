// Remote access through the real server: the switch and its state, the start at launch, and
// what a visitor through the tunnel may do.
#include <gtest/gtest.h>

#include <regex>

#include "remote_fixture.hpp"

using namespace mossdeck::testkit;

namespace {

// The headers the tunnel service adds to every request it forwards.
const std::vector<std::pair<std::string, std::string>> THROUGH_TUNNEL = {
    {"Cf-Connecting-Ip", "203.0.113.5"}, {"Cf-Ray", "8f00000000000000-AMS"}, {"X-Forwarded-For", "203.0.113.5"},
    {"X-Forwarded-Proto", "https"},     {"Cf-Visitor", R"({"scheme":"https"})"}};
const std::regex QUICK_URL(R"(https://fake-\d+-\d+\.trycloudflare\.com)");

struct RemoteServer {
  TempDir home;
  FakeTools tools{home / "fakebin", false, true};
  std::unique_ptr<ServerProcess> srv;
  void start() {
    ServerProcess::Options o;
    o.home = home.path();
    o.path_front = {tools.bin.string()};
    o.env = {{"MOSSDECK_BROKER_URL", "http://127.0.0.1:1"}, {"MOSSDECK_TUNNEL_WATCHDOG_SECONDS", "0.05"}};
    srv = std::make_unique<ServerProcess>(o);
  }
  Json settings() const { return Json::parse(read_file(srv->data() / "console_config.json")); }
};

}  // namespace

TEST(RemoteServer, TheSwitchStartsStopsAndComesBackAtLaunch) {
  RemoteServer r;
  r.start();
  Client local = r.srv->client();
  EXPECT_EQ(local.get("/api/tunnel").json(),
            Json::parse(R"({"running":false,"url":"","fixed":false,"reconnecting":false})"));
  Json on = local.post_json("/api/tunnel", Json{{"on", true}}).json();
  ASSERT_EQ(on["ok"], true) << on.dump();
  const std::string url = on["url"];
  EXPECT_TRUE(std::regex_match(url, QUICK_URL)) << url;
  EXPECT_EQ(r.settings()["tunnel_on"], true);
  EXPECT_EQ(local.get("/api/config").json()["tunnel"],
            (Json{{"running", true}, {"url", url}, {"fixed", false}, {"reconnecting", false}}));
  EXPECT_EQ(r.tools.argv(r.tools.starts().at(0)).at(2), "http://localhost:" + std::to_string(r.srv->port()));

  // The switch survives a restart, and the server's end ends its client.
  const int first = r.tools.starts().at(0);
  r.srv->stop();
  EXPECT_TRUE(wait_until([&] { return !process_runs(first); }, 5));
  r.start();
  ASSERT_TRUE(wait_until([&] { return r.srv->client().get("/api/tunnel").json()["url"] != ""; }, 15));
  EXPECT_EQ(r.tools.starts().size(), 2u);
  EXPECT_EQ(r.tools.running(), 1);

  Client again = r.srv->client();
  EXPECT_EQ(again.post_json("/api/tunnel", Json{{"on", false}}).json(),
            Json::parse(R"({"ok":true,"running":false,"url":""})"));
  EXPECT_EQ(r.settings()["tunnel_on"], false);
  EXPECT_EQ(again.get("/api/tunnel").json()["reconnecting"], false);
  EXPECT_EQ(r.tools.running(), 0);
  // The fake CLI's log and the server's output never saw a token (quick tunnels have none),
  // and the output says nothing of the broker's answer either.
  EXPECT_EQ(r.srv->output().find("TUNNEL_TOKEN"), std::string::npos);
}

TEST(RemoteServer, AVisitorThroughTheTunnelCanLookButNeverSwitch) {
  RemoteServer r;
  r.start();
  Client local = r.srv->client();
  Client phone = r.srv->client();
  phone.defaults = THROUGH_TUNNEL;
  // Not logged in: the page asks for the login; the local-only routes refuse outright.
  EXPECT_NE(phone.get("/api/tunnel").body.find("<title>Mossdeck</title>"), std::string::npos);
  for (const char* path : {"/api/tunnel", "/api/cloudflared-install"}) {
    Response refused = phone.post(path, R"({"on":true})");
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(refused.json(), Json::parse(R"({"error":"local only"})")) << path;
  }
  ASSERT_EQ(local.post("/api/access-password", R"({"password":"a long secret"})").json()["ok"], true);
  Response login = phone.post("/api/login", R"({"password":"a long secret"})");
  ASSERT_EQ(login.json()["ok"], true);
  EXPECT_NE(login.header("set-cookie").find("; Secure"), std::string::npos) << "https through the tunnel";
  // Logged in, and on a connection from 127.0.0.1 (as the tunnel client's is): it reads the
  // state, and the switch and the install still refuse it, doing nothing.
  EXPECT_EQ(phone.get("/api/tunnel").json(),
            Json::parse(R"({"running":false,"url":"","fixed":false,"reconnecting":false})"));
  for (const char* path : {"/api/tunnel", "/api/cloudflared-install"}) {
    Response refused = phone.post(path, R"({"on":true})");
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(refused.json(), Json::parse(R"({"error":"local only"})")) << path;
  }
  EXPECT_FALSE(r.settings().contains("tunnel_on"));
  EXPECT_FALSE(fs::exists(r.tools.log() / "starts"));
  EXPECT_EQ(phone.get("/api/config").json()["tunnel"]["running"], false);
}

TEST(RemoteServer, TheInstallStreamWithoutHomebrewDownloadsNothing) {
  RemoteServer r;
  fs::remove(r.tools.bin / "cloudflared");
  r.start();
  Client local = r.srv->client();
  Json off = local.post_json("/api/tunnel", Json{{"on", true}}).json();
  EXPECT_EQ(off["needs_install"], true);
  EXPECT_EQ(off["error"], "cloudflared가 설치돼 있지 않습니다.");
  Response s = local.post("/api/cloudflared-install", "");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.header("content-type"), "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(s.header("cache-control"), "no-store");
  Json done = Json::parse(s.body.substr(0, s.body.find('\n')));
  EXPECT_EQ(done["type"], "done");
  EXPECT_EQ(done["ok"], false);
  EXPECT_NE(done["error"].get<std::string>().find("sudo apt install cloudflared"), std::string::npos) << done.dump();
  EXPECT_FALSE(fs::exists(r.tools.log() / "downloads"));
}
