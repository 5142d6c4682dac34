#include "foundation/text.hpp"
#include "http/pages.hpp"
#include "http/server.hpp"

#include <gtest/gtest.h>

#include "service_home.hpp"

using namespace mossdeck;
using namespace mossdeck::http;
namespace fs = std::filesystem;

namespace {

struct Fixture : testkit::ServiceHome {
  Fixture() {
    fs::create_directories(paths.uploads);
    testkit::write_file(paths.static_dir / "index.html", "<html><head></head><body>page</body></html>");
    testkit::write_file(paths.static_dir / "assets/app.JS", "js");
    testkit::write_file(paths.uploads / "shot.png", "png");
    testkit::write_file(dir / "secret.txt", "secret");
    fs::create_symlink(dir / "secret.txt", paths.static_dir / "link.txt");
    auto echo = [](const Request& rq) { return json_reply(Json{{"route", rq.path}, {"params", rq.params}, {"body", rq.body}}); };
    serve({
        {"GET", "/static/{path*}", false, [this](const Request& rq) { return static_file(paths, rq.param("path")); }},
        {"GET", "/", false, [this](const Request&) { return main_page(paths); }},
        {"GET", "/api/cards/{id}/conversation", false, echo},
        {"GET", "/api/cards/{id#}", false, echo},
        {"POST", "/api/cards/{id}/answer", false, echo},
        {"POST", "/api/access-password", true, echo},
        {"GET", "/api/x/{id}/{sub*}", false, echo},
    });
  }
  Reply call(const std::string& method, const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
             const std::string& body = "", const std::string& peer = "127.0.0.1") {
    Request rq;
    rq.method = method;
    rq.path = path;
    rq.peer = peer;
    rq.headers = std::move(headers);
    bool host = false;
    for (auto& [k, v] : rq.headers) host |= k == "Host";
    if (!host) rq.headers.emplace_back("Host", "127.0.0.1:8787");
    rq.raw_body = body;
    return service->handle(rq);
  }
};

}  // namespace

TEST(Service, AccessRulesAsATable) {
  Fixture f;
  const std::vector<std::pair<std::string, std::string>> remote = {{"X-Forwarded-For", "1.2.3.4"}};
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string contains;
  } cases[] = {
      {"GET", "/api/cards/7", {}, 200, "\"id\":\"7\""},
      {"GET", "/api/cards/7", remote, 200, "<title>Mossdeck</title>"},  // login page, not the data
      {"POST", "/api/cards/7/answer", remote, 401, "auth required"},
      {"POST", "/api/access-password", {}, 200, "/api/access-password"},
      {"GET", "/api/nothing", {}, 404, "not found"},
      {"POST", "/api/nothing", {}, 404, "not found"},
      {"GET", "/api/cards/7", {{"Host", "attacker.example"}}, 403, "forbidden origin"},
      {"POST", "/api/cards/7/answer", {{"Origin", "https://attacker.example"}}, 403, "forbidden origin"},
      {"POST", "/api/cards/7/answer", {{"Origin", "http://localhost:8787"}}, 200, "answer"},
  };
  for (const auto& c : cases) {
    Reply r = f.call(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.method << " " << c.path << ": " << r.body;
  }
}

TEST(Service, LocalOnlyRoutesRefuseRemoteEvenWhenLoggedIn) {
  Fixture f;
  Request set;
  set.body = {{"password", "remote-password"}};
  f.access->set_password(set);
  Reply login = f.call("POST", "/api/login", {{"X-Forwarded-For", "1.2.3.4"}}, R"({"password":"remote-password"})");
  ASSERT_EQ(Json::parse(login.body)["ok"], true);
  std::string cookie = login.headers[0].second.substr(0, login.headers[0].second.find(';'));
  std::vector<std::pair<std::string, std::string>> remote = {{"Cf-Connecting-Ip", "1.2.3.4"}, {"Cookie", cookie}};
  EXPECT_EQ(f.call("GET", "/api/cards/1", remote).status, 200);
  EXPECT_NE(f.call("GET", "/api/cards/1", remote).body.find("\"id\":\"1\""), std::string::npos);
  Reply refused = f.call("POST", "/api/access-password", remote, "{}");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"local only"})");
}

TEST(Service, MatchingOrderAndParameters) {
  Fixture f;
  auto route = [&](const std::string& path) { return Json::parse(f.call("GET", path).body); };
  EXPECT_EQ(route("/api/cards/3/conversation")["route"], "/api/cards/3/conversation");
  EXPECT_EQ(route("/api/cards/abc").value("error", ""), "not found");  // the plain form needs digits
  EXPECT_EQ(route("/api/x/feat/a/b/c")["params"]["sub"], "a/b/c");
  EXPECT_EQ(path_id("/api/cards/12/answer"), 12);
  EXPECT_EQ(path_id("/api/cards/x1/answer"), 0);
  EXPECT_EQ(path_id("/api/cards"), 0);
}

TEST(Service, BodiesThatAreNotObjectsReadAsEmpty) {
  Fixture f;
  for (const std::string body : {"", "not json", "[1,2,3]", "42", "\"text\"", "{\"a\":1", "\xff\xfe"}) {
    Reply r = f.call("POST", "/api/cards/1/answer", {}, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body)["body"], Json::object()) << body;
  }
  Reply ok = f.call("POST", "/api/cards/1/answer", {}, R"({"answer":"네"})");
  EXPECT_EQ(Json::parse(ok.body)["body"]["answer"], "네");
}

TEST(Service, StaticFilesAreConfinedAfterResolvingLinks) {
  Fixture f;
  struct Case { std::string path; int status; std::string body; } cases[] = {
      {"/static/index.html", 200, "<html><head></head><body>page</body></html>"},
      {"/static/assets/app.JS", 200, "js"},
      {"/static/uploads/shot.png", 200, "png"},
      {"/static/../secret.txt", 404, ""},
      {"/static/assets/../../secret.txt", 404, ""},
      {"/static/uploads/../../secret.txt", 404, ""},
      {"/static/link.txt", 404, ""},  // a link that leads out of the folder
      {"/static/assets", 404, ""},
      {"/static/missing.css", 404, ""},
      {std::string("/static/index.html\0x", 20), 404, ""},
  };
  for (const auto& c : cases) {
    Reply r = f.call("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 200) EXPECT_EQ(r.body, c.body) << c.path;
  }
  EXPECT_EQ(f.call("GET", "/static/assets/app.JS").content_type, "application/javascript");
  EXPECT_EQ(f.call("GET", "/static/uploads/shot.png").content_type, "image/png");
}

TEST(Service, MainPageInjectsTheUsersStyleAndScript) {
  Fixture f;
  EXPECT_EQ(f.call("GET", "/").body, "<html><head></head><body>page</body></html>");
  testkit::write_file(f.paths.data_dir / "custom.css", "body{color:red}");
  testkit::write_file(f.paths.data_dir / "custom.js", "console.log(1)");
  EXPECT_EQ(f.call("GET", "/").body,
            "<html><head><style>body{color:red}</style></head><body>page<script>console.log(1)</script></body></html>");
}

TEST(Service, LoginPageShowsTheFormOnlyWithAPassword) {
  std::string without = login_page(false).body;
  EXPECT_NE(without.find("이 콘솔의 Mac에서 [설정 → 원격 접속]에 비밀번호를 먼저 설정하세요."), std::string::npos);
  EXPECT_EQ(without.find("<input"), std::string::npos);
  std::string with = login_page(true).body;
  EXPECT_NE(with.find("placeholder=\"비밀번호\""), std::string::npos);
  EXPECT_NE(with.find(">접속</button>"), std::string::npos);
  EXPECT_NE(with.find("원격 접속 — 비밀번호를 입력하세요"), std::string::npos);
  EXPECT_EQ(login_page(true).content_type, "text/html; charset=utf-8");
}
