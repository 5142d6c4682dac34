// The CLI from the page, as a user meets it: the real server, the fake CLI, and a mock of
// the vendor's services that records what it was asked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "mock_vendor.hpp"
#include "testlib.hpp"

using namespace mossdeck::testkit;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Each test starts at least one server process, drives it over HTTP and then checks the JSON
// answer, the files under the server's home and the records the fake CLI leaves in its log folder.
// starts() filters those records by their leading arguments, and all_argv() joins them so that a
// test can show a secret stayed off the command lines. Work that goes on after an answer is
// awaited with eventually(). Where the vendor's services matter, the mock is created before the
// server, because its address goes into the server's environment at start.
const std::vector<std::pair<std::string, std::string>> REMOTE = {{"X-Forwarded-For", "198.51.100.7"}};
const char* CODE_PROMPT_URL = "https://claude.ai/oauth/authorize?code=true&state=abc";

// Calls the condition about every 20 ms until it holds or the time is up. The condition runs many
// times, so it must bear repetition, including any request it sends.
bool eventually(const std::function<bool()>& ok, double seconds = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try after the deadline, so that a condition which came true during the final sleep
  // still counts.
  return ok();
}

//! The fake CLI's records of its starts whose arguments begin with `args`.
std::vector<Json> starts(const ServerProcess& srv, const std::vector<std::string>& args) {
  std::vector<Json> out;
  std::error_code ec;
  // With the error code, a log folder that does not exist yields an empty list instead of an
  // exception, so a check for "nothing started" works before any CLI has run.
  for (const auto& e : fs::directory_iterator(srv.fake_log(), ec)) {
    if (e.path().extension() != ".json") continue;
    // A record caught half written parses to a discarded value and is skipped; a caller that polls
    // sees it on a later round.
    Json j = Json::parse(read_file(e.path()), nullptr, false);
    if (j.is_discarded() || !j["argv"].is_array() || j["argv"].size() < args.size()) continue;
    bool match = true;
    // Compares only the leading arguments: {"auth", "login"} also matches a start with "auth login
    // --claudeai", and an empty list matches every record. The folder is read in no fixed order,
    // so index the result only when a single match is expected.
    for (std::size_t i = 0; i < args.size(); ++i) match = match && j["argv"][i] == args[i];
    if (match) out.push_back(j);
  }
  return out;
}

//! Every argument of every CLI start, joined.
std::string all_argv(const ServerProcess& srv) {
  std::string s;
  for (const auto& j : starts(srv, {}))
    for (const auto& a : j["argv"]) s += a.get<std::string>() + " ";
  return s;
}

}  // namespace

TEST(CliFromThePage, LoginShowsTheLinkAsksForTheCodeAndSendsItOnlyToTheCli) {
  ServerProcess::Options o;
  // The default login is the CLI's own folder even when the server was started with another.
  o.env = {{"FAKE_CLAUDE_LOGIN_URL", CODE_PROMPT_URL}, {"CLAUDE_CONFIG_DIR", "/nonexistent/profile"}};
  ServerProcess srv(o);
  Client c = srv.client();
  EXPECT_EQ(c.get("/api/login-url").json(), Json::parse(R"({"url":"","needs_code":false})"));
  EXPECT_EQ(c.post("/api/claude-login-code", R"({"code":"early"})").json(),
            Json::parse(R"({"ok":false,"error":"no active login"})"));

  EXPECT_EQ(c.post("/api/claude-login", "").json(), Json::parse(R"({"ok":true})"));
  // The CLI prints its prompt for the code without a line end and waits.
  ASSERT_TRUE(eventually([&] { return c.get("/api/login-url").json()["needs_code"] == true; }));
  EXPECT_EQ(c.get("/api/login-url").json()["url"], CODE_PROMPT_URL);  // the colour code is no part of it

  struct Case {
    std::string body;
    Json answer;
  } refused[] = {
      {R"({"code":"   "})", Json::parse(R"({"ok":false,"error":"no active login"})")},
      {R"({"code":"abc\ndef"})", Json::parse(R"({"ok":false,"error":"invalid code"})")},
      {R"({"code":"abc\u001bdef"})", Json::parse(R"({"ok":false,"error":"invalid code"})")},
  };
  for (const auto& k : refused) EXPECT_EQ(c.post("/api/claude-login-code", k.body).json(), k.answer) << k.body;
  // The blanks around the code are trimmed: the CLI's record below holds "secret-code#42".
  EXPECT_EQ(c.post("/api/claude-login-code", R"({"code":"  secret-code#42  "})").json(), Json::parse(R"({"ok":true})"));

  // The record exists as soon as the CLI starts but gains login_code only later, so both
  // conditions are awaited before it is read.
  ASSERT_TRUE(eventually([&] {
    auto l = starts(srv, {"auth", "login", "--claudeai"});
    return l.size() == 1 && l[0].contains("login_code");
  }));
  Json login = starts(srv, {"auth", "login", "--claudeai"})[0];
  EXPECT_EQ(login["login_code"], "secret-code#42");  // the refused ones never reached it
  // Indexing a non-const Json by a missing key gives null, so this holds when the variable is
  // absent from the record.
  EXPECT_EQ(login["env"]["CLAUDE_CONFIG_DIR"], nullptr);
  EXPECT_TRUE(eventually([&] { return fs::exists(srv.home() / ".claude/.credentials.json"); }));
  // The CLI has ended: nothing takes a code any more, and the link stays for the page.
  ASSERT_TRUE(eventually([&] {
    return c.post("/api/claude-login-code", R"({"code":"again"})").json()["error"] == "no active login";
  }));
  EXPECT_EQ(c.get("/api/login-url").json()["url"], CODE_PROMPT_URL);  // the colour code is no part of it
  // Arguments can be seen in the system's process list and output may be kept in logs, so the code
  // must appear in neither.
  EXPECT_EQ(all_argv(srv).find("secret-code"), std::string::npos);
  EXPECT_EQ(srv.output().find("secret-code"), std::string::npos);
}

TEST(CliFromThePage, ASecondLoginEndsTheFirst) {
  ServerProcess srv;
  Client c = srv.client();
  ASSERT_EQ(c.post("/api/claude-login", "").json()["ok"], true);
  ASSERT_TRUE(eventually([&] { return starts(srv, {"auth", "login"}).size() == 1; }));
  // The pid has to be taken before the second login, while there is just one record to choose
  // from.
  int first = starts(srv, {"auth", "login"})[0]["pid"];
  ASSERT_EQ(c.post("/api/claude-login", "").json()["ok"], true);
  // Signal 0 delivers nothing and only asks whether the pid exists. An ended process that nobody
  // has waited for still exists, so this also needs the first CLI to be reaped.
  EXPECT_TRUE(eventually([&] { return ::kill(first, 0) != 0; }));
  ASSERT_TRUE(eventually([&] { return c.get("/api/login-url").json()["needs_code"] == true; }));
  EXPECT_EQ(c.post("/api/claude-login-code", R"({"code":"c2"})").json()["ok"], true);
  // The code must be in the record of the second process. value() yields null for a start that
  // received no code, so such a record is passed over.
  EXPECT_TRUE(eventually([&] {
    for (const auto& s : starts(srv, {"auth", "login"}))
      if (s.value("login_code", Json()) == "c2" && s["pid"] != first) return true;
    return false;
  }));
}

TEST(CliFromThePage, LocalOnlyRoutesRefuseAnAuthenticatedRemoteRequestAndStartNothing) {
  MockVendor vendor;
  // The script leaves a marker file in the home, so a run that should not have happened can be
  // seen afterwards.
  vendor.always("/install.sh", {200, "#!/bin/sh\ntouch \"$HOME/installer-ran\"\n", "text/plain"});
  ServerProcess::Options o;
  o.env = {{"MOSSDECK_CLI_RELEASES", vendor.base()}};
  ServerProcess srv(o);
  Client local = srv.client();
  Client phone = srv.client();
  // Both clients connect from the same machine; the forwarded-for header is what makes this one
  // count as remote.
  phone.defaults = REMOTE;
  ASSERT_EQ(local.post("/api/access-password", R"({"password":"a long secret"})").json()["ok"], true);
  // The phone is logged in, so the 403 answers below come from where the request is from and not
  // from a missing session.
  ASSERT_EQ(phone.post("/api/login", R"({"password":"a long secret"})").json()["ok"], true);
  // Gives a wrongly accepted logout something to delete; the last check of the test looks for this
  // file.
  write_file(srv.home() / ".claude/.credentials.json", R"({"claudeAiOauth":{"accessToken":"t"}})");
  for (const char* path : {"/api/claude-login", "/api/claude-login-code", "/api/claude-logout", "/api/claude-install"}) {
    Response r = phone.post(path, R"({"code":"x"})");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.json(), Json::parse(R"({"error":"local only"})")) << path;
  }
  EXPECT_EQ(phone.get("/api/login-url").status, 200);
  // That nothing happens cannot be polled for, so a process started by mistake gets 300 ms to
  // leave a trace.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(starts(srv, {"auth", "login"}).empty());
  EXPECT_TRUE(starts(srv, {"auth", "logout"}).empty());
  EXPECT_TRUE(vendor.seen().empty());
  EXPECT_FALSE(fs::exists(srv.home() / "installer-ran"));
  EXPECT_TRUE(fs::exists(srv.home() / ".claude/.credentials.json"));
}

TEST(CliFromThePage, LogoutRemovesTheDefaultLoginsCredentialsOnly) {
  ServerProcess srv;
  // The two credentials files, with and without the leading dot, must go. The settings beside them
  // and the login of another account under the data folder must stay.
  write_file(srv.home() / ".claude/.credentials.json", "{}");
  write_file(srv.home() / ".claude/credentials.json", "{}");
  write_file(srv.home() / ".claude/settings.json", "{}");
  write_file(srv.data() / "accounts/a1/.credentials.json", "{}");
  EXPECT_EQ(srv.client().post("/api/claude-logout", "").json(), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(starts(srv, {"auth", "logout"}).size(), 1u);
  EXPECT_FALSE(fs::exists(srv.home() / ".claude/.credentials.json"));
  EXPECT_FALSE(fs::exists(srv.home() / ".claude/credentials.json"));
  EXPECT_TRUE(fs::exists(srv.home() / ".claude/settings.json"));
  EXPECT_TRUE(fs::exists(srv.data() / "accounts/a1/.credentials.json"));
}

TEST(CliFromThePage, PreflightReadsTheCliAndItsLogin) {
  {
    ServerProcess srv;
    Json p = srv.client().get("/api/preflight").json();
    // Equality of ordered_json compares the order of keys too, so the expected object lists them
    // as the server sends them.
    EXPECT_EQ(p, (Json{{"installed", true}, {"authed", true}, {"email", "fake@example.com"}, {"plan", "max"},
                       {"org", "Fake Org"}, {"method", "subscription"},
                       {"claude_bin", (build_dir() / "fake_bin/claude").string()}}));
  }
  {
    ServerProcess::Options o;
    o.env = {{"FAKE_CLAUDE_AUTH_STATUS", R"({"loggedIn":false})"}};
    ServerProcess srv(o);
    EXPECT_EQ(srv.client().get("/api/preflight").json()["authed"], false);
    // The CLI still reports loggedIn false, so the credentials file alone turns authed to true,
    // and on the very next request.
    write_file(srv.home() / ".claude/.credentials.json", "{}");
    Json p = srv.client().get("/api/preflight").json();
    EXPECT_EQ(p["authed"], true);
    EXPECT_EQ(p["method"], "subscription");
  }
  {
    ServerProcess::Options o;
    // Without a CLI the path falls back to the bare name "claude", and an update answers with an
    // error code.
    o.fake_cli = false;
    ServerProcess srv(o);
    EXPECT_EQ(srv.client().get("/api/preflight").json(),
              Json::parse(R"({"installed":false,"authed":false,"email":"","plan":"","org":"","method":"","claude_bin":"claude"})"));
    EXPECT_EQ(srv.client().post("/api/update/cli", "").json(), Json::parse(R"({"ok":false,"error":"claude_not_found"})"));
  }
}

TEST(CliFromThePage, UpdateAnswersTheCliOutputAndStatus) {
  {
    ServerProcess srv;
    Response r = srv.client().post("/api/update/cli", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), (Json{{"ok", true}, {"version", "2.1.353"},
                              {"output", "Current version: 2.1.353\nChecking for updates...\nClaude Code is up to date (2.1.353)"}}));
  }
  {
    ServerProcess::Options o;
    // The CLI's exit status decides the answer: the run above gives 200, and exit 1 gives 400 with
    // ok false.
    o.env = {{"FAKE_CLAUDE_UPDATE_EXIT", "1"}};
    ServerProcess srv(o);
    Response r = srv.client().post("/api/update/cli", "");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["ok"], false);
  }
}

TEST(CliFromThePage, LimitsComeFromTheVendorOncePerMinute) {
  MockVendor vendor;
  vendor.always("/api/oauth/usage", {200, R"({"five_hour":{"utilization":3,"resets_at":"2026-12-21T12:00:00Z"},
    "seven_day":{"utilization":9.5,"resets_at":null}})"});
  ServerProcess::Options o;
  o.env = {{"MOSSDECK_VENDOR_API", vendor.base()}};
  ServerProcess srv(o);
  Client c = srv.client();
  // The missing login is not remembered as an answer: once the file is written, the next request
  // goes to the vendor.
  EXPECT_EQ(c.get("/api/limits").json(), Json::parse(R"({"error":"no_credentials"})"));
  write_file(srv.home() / ".claude/.credentials.json",
             R"({"claudeAiOauth":{"accessToken":"tok-in-file","expiresAt":0}})");
  Json a = c.get("/api/limits").json();
  ASSERT_TRUE(a.contains("limits")) << a;
  EXPECT_EQ(a["limits"], Json::parse(R"([{"key":"five_hour","label":"5시간 세션","utilization":3,"resets_at":"2026-12-21T12:00:00Z"},
    {"key":"seven_day","label":"7일 주간","utilization":9.5,"resets_at":null}])"));
  // The second answer equals the first while the vendor has still seen one request, so it came
  // from the server's memory.
  EXPECT_EQ(c.get("/api/limits").json(), a);
  EXPECT_EQ(vendor.seen("/api/oauth/usage").size(), 1u);
  EXPECT_EQ(srv.output().find("tok-in-file"), std::string::npos);
  EXPECT_EQ(all_argv(srv).find("tok-in-file"), std::string::npos);
}

TEST(CliFromThePage, InstallStreamsTheScriptAndFindsTheCliItInstalled) {
  MockVendor vendor;
  // The script writes one line to stdout and "done" to stderr, and both must arrive as log lines.
  // The CLI it installs prints 2.2.0 whatever it is asked, which is the version expected at the
  // end.
  vendor.always("/install.sh", {200,
                                "#!/bin/sh\necho 'Installing Claude Code native build latest...'\nmkdir -p \"$HOME/.local/bin\"\n"
                                "printf '#!/bin/sh\\necho 2.2.0\\n' > \"$HOME/.local/bin/claude\"\n"
                                "chmod +x \"$HOME/.local/bin/claude\"\necho done >&2\n",
                                "text/plain"});
  ServerProcess::Options o;
  o.fake_cli = false;
  o.env = {{"MOSSDECK_CLI_RELEASES", vendor.base()}};
  ServerProcess srv(o);
  Client c = srv.client();
  EXPECT_EQ(c.get("/api/config").json()["claude_bin"], "claude");
  Response r = c.post("/api/claude-install", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  // The length of a streamed body is not known when the headers go out, so none is announced.
  EXPECT_EQ(r.header("content-length"), "");
  EXPECT_EQ(r.body,
            "{\"type\":\"log\",\"line\":\"설치 스크립트를 내려받습니다…\"}\n"
            "{\"type\":\"log\",\"line\":\"Installing Claude Code native build latest...\"}\n"
            "{\"type\":\"log\",\"line\":\"done\"}\n"
            "{\"type\":\"done\",\"ok\":true}\n");
  Json cfg = c.get("/api/config").json();
  // The running server picks up the new CLI by its full path, without a restart.
  EXPECT_EQ(cfg["claude_bin"], (srv.home() / ".local/bin/claude").string());
  EXPECT_EQ(cfg["cli_version"], "2.2.0");
}

TEST(CliFromThePage, AnInstallScriptCutOffOrRefusedNeverRuns) {
  MockVendor vendor;
  const std::string script = "#!/bin/sh\ntouch \"$HOME/installer-ran\"\n";
  ServerProcess::Options o;
  o.env = {{"MOSSDECK_CLI_RELEASES", vendor.base()}};
  ServerProcess srv(o);
  // Each answer fails in one way: the first has status 200 but is cut off, the second brings the
  // script with status 503. A shell would run part of a script as readily as the whole, so the
  // download has to be judged before anything is executed.
  for (const MockVendor::Answer& a : {MockVendor::Answer{200, script, "text/plain", 100},
                                      MockVendor::Answer{503, script, "text/plain"}}) {
    vendor.always("/install.sh", a);
    Response r = srv.client().post("/api/claude-install", "");
    std::vector<Json> lines;
    std::size_t at = 0, nl;
    while ((nl = r.body.find('\n', at)) != std::string::npos) {
      lines.push_back(Json::parse(r.body.substr(at, nl - at)));
      at = nl + 1;
    }
    // Must stop the test when it fails, since lines[1] is read next.
    ASSERT_EQ(lines.size(), 2u) << r.body;
    EXPECT_EQ(lines[1]["type"], "done");
    EXPECT_EQ(lines[1]["ok"], false);
    EXPECT_TRUE(lines[1].contains("error"));
    EXPECT_FALSE(fs::exists(srv.home() / "installer-ran"));
  }
}
