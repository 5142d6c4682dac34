// The server as a user runs it: a real process on a free port, with a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "testlib.hpp"

using namespace mossdeck::testkit;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Starts the built server as its own process and talks to it over HTTP, then checks its answers,
// its output and the files it writes. Requests come from loopback, which the server treats as its
// own user; the forwarding header kept here makes a client count as a remote browser instead.
// Settings made through a route are read back from /api/config and from console_config.json in the
// data folder. No server is shared between tests, but within one the calls build on each other's
// state.
const std::vector<std::pair<std::string, std::string>> REMOTE = {{"X-Forwarded-For", "198.51.100.7"}};

void make_exec(const fs::path& p, const std::string& body) {
  write_file(p, body);
  ::chmod(p.c_str(), 0755);
}

}  // namespace

TEST(Server, ConfigAnswersEveryMember) {
  ServerProcess srv;
  Json c = srv.client().get("/api/config").json();
  const std::pair<const char*, Json::value_t> members[] = {
      {"workdir", Json::value_t::string},         {"acct_confirmed", Json::value_t::boolean},
      {"claude_bin", Json::value_t::string},      {"concurrency", Json::value_t::number_integer},
      {"timeout", Json::value_t::number_integer}, {"filelock", Json::value_t::boolean},
      {"configured", Json::value_t::boolean},     {"recent_workdirs", Json::value_t::array},
      {"home", Json::value_t::string},            {"selfdev", Json::value_t::boolean},
      {"base", Json::value_t::string},            {"permmode", Json::value_t::string},
      {"model", Json::value_t::string},           {"models", Json::value_t::array},
      {"effort", Json::value_t::string},          {"version", Json::value_t::string},
      {"language", Json::value_t::string},        {"main_agent", Json::value_t::object},
      {"cli_version", Json::value_t::string},     {"pet", Json::value_t::boolean},
      {"has_password", Json::value_t::boolean},   {"lan_ip", Json::value_t::string},
      {"tunnel", Json::value_t::object},          {"os", Json::value_t::string},
      {"ma_enabled", Json::value_t::boolean},
      {"shell_notifies", Json::value_t::boolean},
  };
  for (const auto& [name, type] : members) {
    // Asserted before c[name] is used, since indexing a missing key would insert it and spoil the
    // size check after the loop.
    ASSERT_TRUE(c.contains(name)) << name;
    // The parser stores a non-negative number as unsigned, so its type would not equal
    // number_integer; is_number_integer() accepts both forms.
    if (type == Json::value_t::number_integer) EXPECT_TRUE(c[name].is_number_integer()) << name;
    else EXPECT_EQ(c[name].type(), type) << name;
  }
  // Catches members the table does not list: a new one in the answer has to be added above.
  EXPECT_EQ(c.size(), std::size(members));
  EXPECT_EQ(c["workdir"], srv.home().string());
  EXPECT_EQ(c["configured"], false);
  EXPECT_EQ(c["version"], "2.11.0");
  EXPECT_EQ(c["claude_bin"], (build_dir() / "fake_bin/claude").string());
  EXPECT_EQ(c["cli_version"], "2.1.353");
  // The longer delimiter j is needed because the label ends in a bracket followed by a quote,
  // which would close a plain raw string.
  EXPECT_EQ(c["main_agent"], Json::parse(R"j({"label":"공용 (모델 직접)","color":"#d97757","shape":"default"})j"));
  EXPECT_EQ(c["tunnel"], Json::parse(R"({"running":false,"url":"","fixed":false,"reconnecting":false})"));
  EXPECT_EQ(c["filelock"], true);
}

TEST(Server, SettersAnswerAsTheyShould) {
  ServerProcess srv;
  Client c = srv.client();
  // The rows run in order on one server. Bad values are handled in three ways: replaced (sudo
  // becomes std, soon becomes 0), refused with status 200 and an error (gpt-9), or refused with
  // 400 (KO). Others are converted, such as the string "3" to the number 3 and " en " to en.
  struct Case { std::string path; std::string body; int status; Json answer; } cases[] = {
      {"/api/permmode", R"({"mode":"sudo"})", 200, Json::parse(R"({"ok":true,"permmode":"std"})")},
      {"/api/model", R"({"model":"gpt-9"})", 200, Json::parse(R"({"error":"bad model"})")},
      {"/api/model", R"({"model":"opus"})", 200, Json::parse(R"({"ok":true,"model":"opus"})")},
      {"/api/effort", R"({"effort":"max"})", 200, Json::parse(R"({"ok":true,"effort":"max"})")},
      {"/api/timeout", R"({"timeout":-5})", 200, Json::parse(R"({"ok":true,"timeout":0})")},
      {"/api/timeout", R"({"timeout":"soon"})", 200, Json::parse(R"({"ok":true,"timeout":0})")},
      {"/api/concurrency", R"({"n":"3"})", 200, Json::parse(R"({"ok":true,"concurrency":3})")},
      {"/api/selfdev", R"({"on":"yes"})", 200, Json::parse(R"({"ok":true,"selfdev":true})")},
      {"/api/selfdev", R"({"on":0})", 200, Json::parse(R"({"ok":true,"selfdev":false})")},
      {"/api/language", R"({"lang":"KO"})", 400, Json::parse(R"({"ok":false,"error":"bad lang"})")},
      {"/api/language", R"({"lang":" en "})", 200, Json::parse(R"({"ok":true,"lang":"en"})")},
      {"/api/account/confirm", "", 200, Json::parse(R"({"ok":true})")},
  };
  for (const auto& k : cases) {
    Response r = c.post(k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.path << " " << k.body;
    EXPECT_EQ(r.json(), k.answer) << k.path << " " << k.body;
    EXPECT_EQ(r.header("cache-control"), "no-store");
  }
  Json cfg = c.get("/api/config").json();
  EXPECT_EQ(cfg["model"], "opus");
  EXPECT_EQ(cfg["concurrency"], 3);
  EXPECT_EQ(cfg["language"], "en");
  EXPECT_EQ(cfg["acct_confirmed"], true);
  Json file = Json::parse(read_file(srv.data() / "console_config.json"));
  EXPECT_EQ(file["concurrency"], 3);
  struct stat st {};
  ::stat((srv.data() / "console_config.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Server, RemoteBrowserLogsInWithTheCookie) {
  ServerProcess srv;
  Client local = srv.client();
  Client phone = srv.client();
  phone.defaults = REMOTE;
  Response page = phone.get("/api/cards");
  // A remote browser without a login gets the page with status 200 even from an API path, so the
  // body tells the two apart; the changing call below gets 401.
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Mossdeck</title>"), std::string::npos);
  EXPECT_NE(page.body.find("비밀번호를 먼저 설정하세요"), std::string::npos);
  EXPECT_EQ(phone.post("/api/model", R"({"model":"opus"})").status, 401);
  // Setting the password answers 403 and not 401: it is for local use, and logging in does not
  // open it, as the later try shows.
  EXPECT_EQ(phone.post("/api/access-password", R"({"password":"from-the-phone"})").status, 403);

  EXPECT_EQ(local.post("/api/access-password", R"({"password":"a long secret"})").json(),
            Json::parse(R"({"ok":true,"has_password":true})"));
  EXPECT_EQ(phone.post("/api/login", R"({"password":"nope"})").json()["error"], "비밀번호가 틀렸습니다.");
  Response ok = phone.post("/api/login", R"({"password":"a long secret"})");
  EXPECT_EQ(ok.json(), Json::parse(R"({"ok":true})"));
  EXPECT_NE(ok.header("set-cookie").find("HttpOnly; SameSite=Lax"), std::string::npos);
  // The client sends the cookie from the login by itself; the JSON member proves that the real
  // answer came, not the page.
  EXPECT_EQ(phone.get("/api/config").json()["has_password"], true);
  EXPECT_EQ(phone.post("/api/model", R"({"model":"opus"})").json()["ok"], true);
  Response refused = phone.post("/api/access-password", R"({"password":""})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json(), Json::parse(R"({"error":"local only"})"));

  // Clearing the password logs the phone out, and the old cookie stays useless.
  EXPECT_EQ(local.post("/api/access-password", R"({"password":""})").json()["has_password"], false);
  EXPECT_EQ(phone.post("/api/model", R"({"model":"haiku"})").status, 401);
  EXPECT_NE(phone.get("/api/config").body.find("<html"), std::string::npos);
}

TEST(Server, ForeignPagesCannotUseLocalTrust) {
  ServerProcess srv;
  Client c = srv.client();
  // The port is right and only the name is foreign, as when a foreign name has been made to
  // resolve to loopback. Coming from loopback is not enough; the Host must fit as well.
  Response rebinding = c.get("/api/config", {{"Host", "evil.example:" + std::to_string(srv.port())}});
  EXPECT_EQ(rebinding.status, 403);
  EXPECT_EQ(rebinding.json(), Json::parse(R"({"error":"forbidden origin"})"));
  // Here the Host is right and the Origin is foreign, so each header is tested alone.
  Response csrf = c.post("/api/selfdev", R"({"on":true})", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(csrf.status, 403);
  EXPECT_EQ(c.get("/api/config").json()["selfdev"], false);
}

TEST(Server, BadInputGetsAClearAnswerAndTheServerServesOn) {
  ServerProcess srv;
  Client c = srv.client();
  std::string host = "Host: 127.0.0.1:" + std::to_string(srv.port()) + "\r\n";
  // A body larger than the cap: 413, and nothing changes.
  std::string big = c.raw("POST /api/model HTTP/1.1\r\n" + host + "Content-Length: 70000000\r\n\r\n" +
                          std::string(70000000, ' '), 10);
  EXPECT_NE(big.find(" 413 "), std::string::npos) << big.substr(0, 200);
  // A Content-Length that claims more than is sent: the request times out and is dropped.
  std::string lie = c.raw("POST /api/model HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n{\"model\":", 1);
  // Nine bytes of the announced 100 were sent; no setting may be made from such a partial body.
  EXPECT_EQ(lie.find("\"ok\":true"), std::string::npos);
  // Traversal, encoded and double-encoded.
  for (const char* path : {"/static/..%2f..%2fetc%2fpasswd", "/static/%2e%2e/%2e%2e/etc/passwd",
                           "/static/%252e%252e/console_config.json", "/static/uploads/..%2f..%2fconsole_config.json",
                           "/static/index.html%00.png"}) {
    Response r = c.get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << path;
  }
  // A card id that is not a number is id 0, which matches no card: a refusal, not a crash.
  Response no_card = c.post("/api/cards/abc/answer", R"({"text":"hi"})");
  EXPECT_EQ(no_card.status, 400);
  EXPECT_EQ(no_card.json()["ok"], false);
  // Valid JSON but no object, so no model can be read from it and the answer is the default.
  EXPECT_EQ(c.post("/api/model", "[\"opus\"]").json(), Json::parse(R"({"ok":true,"model":"sonnet"})"));
  EXPECT_EQ(c.get("/api/config").status, 200);
}

TEST(Server, BrokenSettingsFilesLoadAsEmpty) {
  for (const std::string content : {"", "{not json", "[1,2]"}) {
    TempDir home;
    write_file(home / "data/console_config.json", content);
    ServerProcess::Options o;
    o.home = home.path();
    ServerProcess srv(o);
    Json c = srv.client().get("/api/config").json();
    EXPECT_EQ(c["model"], "sonnet") << content;
    EXPECT_EQ(srv.client().post("/api/timeout", R"({"timeout":60})").json()["timeout"], 60);
    // The save holds just the setting that was made: the old content is replaced and defaults like
    // the model are not written out.
    EXPECT_EQ(Json::parse(read_file(home / "data/console_config.json")), Json::parse(R"({"timeout":60})"));
  }
}

TEST(Server, SecondStartOpensTheBrowserAndEnds) {
  TempDir tools;
  make_exec(tools / "xdg-open", "#!/bin/sh\necho \"$@\" >> \"" + (tools / "opened").string() + "\"\n");
  ServerProcess first;
  ServerProcess::Options o;
  o.port = first.port();
  // The second process finds the port taken and ends, so there is no ready state of its own to
  // wait for.
  o.wait_ready = false;
  o.path_front = {tools.path().string()};
  ServerProcess second(o);
  auto code = second.wait_exit(10);
  ASSERT_TRUE(code.has_value()) << "the second instance must end by itself";
  EXPECT_EQ(*code, 0);
  // The opener may still be running when the server has ended, so its file is awaited for up to 50
  // × 20 ms, one second.
  for (int i = 0; i < 50 && read_file(tools / "opened").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(read_file(tools / "opened"), "http://127.0.0.1:" + std::to_string(first.port()) + "\n");
  EXPECT_EQ(first.client().get("/api/config").status, 200);
}

TEST(Server, BannerAndCtrlC) {
  ServerProcess srv;
  std::string out = srv.output();
  std::string rule(54, '=');
  // Calling rfind with position 0 matches only at the very start, so nothing may be printed before
  // the banner.
  EXPECT_EQ(out.rfind(rule + "\n Mossdeck  →  http://127.0.0.1:" + std::to_string(srv.port()) + "\n" + rule + "\n", 0), 0u)
      << out;
  EXPECT_NE(out.find(" 동시상한 : 무제한   (비용 상한 없음 — 구독제)\n 종료     : Ctrl+C\n"), std::string::npos);
  srv.stop();
  EXPECT_NE(srv.output().find("\n종료\n"), std::string::npos) << srv.output();
}

TEST(Server, UploadsAreServedAndTheMainPageGetsCustomisations) {
  ServerProcess srv;
  // Both files arrive after the server has started, so they must be looked up when asked for, not
  // loaded at start.
  write_file(srv.data() / "uploads/pic.png", "PNG");
  write_file(srv.data() / "custom.css", ".x{}");
  Client c = srv.client();
  Response up = c.get("/static/uploads/pic.png");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, "PNG");
  // The type follows from the name, as three letters of text are no image.
  EXPECT_EQ(up.header("content-type"), "image/png");
  Response page = c.get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<style>.x{}</style></head>"), std::string::npos);
}
