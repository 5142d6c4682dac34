// The pet's routes, its setting and page, and the notification route, through the real
// server. The shell's side of the same flags is in tests/desktop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "testlib.hpp"

using namespace mossdeck::testkit;

namespace {

//! A session bus address where nothing listens: no notification service.
const std::pair<std::string, std::string> NO_BUS = {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};

//! A `notify-send` that writes its arguments, one per line, to a file beside it.
fs::path fake_notify_send(const fs::path& bin) {
  const fs::path log = bin / "notify-send.log";
  write_file(bin / "notify-send", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log.string() + "'\n");
  ::chmod((bin / "notify-send").c_str(), 0755);
  return log;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

}  // namespace

TEST(DesktopServer, PetFlagsAndTheSettingThatKeepsThem) {
  TempDir home;
  ServerProcess::Options o;
  o.home = home.path();
  auto srv = std::make_unique<ServerProcess>(o);
  Client c = srv->client();
  EXPECT_EQ(c.get("/api/config").json()["pet"], false);
  EXPECT_EQ(c.get("/api/config").json()["shell_notifies"], false);  // no shell runs this server

  EXPECT_EQ(c.post_json("/api/pet", Json{{"on", true}}).json(), (Json{{"ok", true}, {"pet", true}}));
  EXPECT_EQ(c.get("/api/config").json()["pet"], true);
  EXPECT_EQ(Json::parse(read_file(srv->data() / "console_config.json"))["pet"], true);
  EXPECT_EQ(c.post("/api/pet/focus", "").json(), (Json{{"ok", true}}));
  EXPECT_EQ(c.post("/api/pet/dismiss", "").json(), (Json{{"ok", true}}));
  // Dismissing closes the pet for now; the setting stays on.
  EXPECT_EQ(c.get("/api/config").json()["pet"], true);

  // The setting survives a restart; switching off is kept too.
  srv->stop();
  srv = std::make_unique<ServerProcess>(o);
  c = srv->client();
  EXPECT_EQ(c.get("/api/config").json()["pet"], true);
  EXPECT_EQ(c.post_json("/api/pet", Json{{"on", false}}).json(), (Json{{"ok", true}, {"pet", false}}));
  EXPECT_EQ(Json::parse(read_file(srv->data() / "console_config.json"))["pet"], false);
}

TEST(DesktopServer, PetPageIsServedFromTheStaticFolder) {
  ServerProcess srv;
  Response r = srv.client().get("/pet?win=1");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.header("Content-Type").find("text/html"), std::string::npos) << r.header("Content-Type");
  EXPECT_EQ(r.body, read_file(source_dir() / "static/pet.html"));
  EXPECT_NE(r.body.find("/api/pet/focus"), std::string::npos);
  EXPECT_NE(r.body.find("/api/pet/dismiss"), std::string::npos);
}

TEST(DesktopServer, RemoteRequestsNeedTheLoginLikeAnyOther) {
  ServerProcess srv;
  Client c = srv.client();
  c.post_json("/api/access-password", Json{{"password", "correct horse battery"}});
  c.defaults = {{"X-Forwarded-For", "203.0.113.9"}};
  for (const char* path : {"/api/pet", "/api/pet/focus", "/api/pet/dismiss", "/api/notify"})
    EXPECT_EQ(c.post_json(path, Json{{"on", true}}).status, 401) << path;
  EXPECT_EQ(srv.client().get("/api/config").json()["pet"], false);
}

TEST(DesktopServer, NotifyWithoutANotificationServiceAnswersOkFalse) {
  TempDir home;
  ServerProcess::Options o;
  o.home = home.path();
  o.env = {NO_BUS};
  ServerProcess srv(o);
  Json a = srv.client().post_json("/api/notify", Json{{"title", "t"}, {"body", "b"}}).json();
  EXPECT_EQ(a["ok"], false) << a.dump();
  EXPECT_FALSE(a.value("error", "").empty()) << a.dump();
}

TEST(DesktopServer, NotifyCutsTitleAndBodyAndNamesAnEmptyTitle) {
  TempDir home;
  const fs::path bin = home / "fakebin";
  fs::create_directories(bin);
  const fs::path log = fake_notify_send(bin);
  ServerProcess::Options o;
  o.home = home.path();
  o.path_front = {bin.string()};
  o.env = {NO_BUS};
  ServerProcess srv(o);
  Client c = srv.client();
  std::string title_130, body_300;
  for (int i = 0; i < 130; ++i) title_130 += "가";
  for (int i = 0; i < 300; ++i) body_300 += "b";
  struct Case {
    Json in;
    std::string title, body;
  };
  const Case cases[] = {
      {Json{{"title", title_130}, {"body", body_300}}, title_130.substr(0, 120 * 3), body_300.substr(0, 200)},
      {Json{{"body", "two\nlines"}}, "Mossdeck", "two lines"},
      {Json{{"title", "  \n "}, {"body", 5}}, "Mossdeck", ""},
      {Json{{"title", "-n \"quoted\""}, {"body", "x"}}, "-n \"quoted\"", "x"},
  };
  for (const auto& k : cases) {
    fs::remove(log);
    EXPECT_EQ(c.post_json("/api/notify", k.in).json(), (Json{{"ok", true}})) << k.in.dump();
    std::vector<std::string> argv = lines(read_file(log));
    ASSERT_GE(argv.size(), 3u) << k.in.dump();
    // The texts come after `--`, so a title that looks like an option stays a title.
    EXPECT_EQ(argv[argv.size() - 3], "--");
    EXPECT_EQ(argv[argv.size() - 2], k.title);
    EXPECT_EQ(argv[argv.size() - 1], k.body);
  }
}
