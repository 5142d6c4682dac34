// The working folder on the real server: the set-up as a heartbeat stream that ends with
// its object and moves the board to the new folder, its refusals at once, the folder
// dialog without a display and with a stand-in zenity, and the routes' NUL and home rules.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "temp_home.hpp"

using namespace mossdeck::testkit;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t b = 0;
  for (std::size_t e; (e = s.find('\n', b)) != std::string::npos; b = e + 1) out.push_back(s.substr(b, e - b));
  if (b < s.size()) out.push_back(s.substr(b));
  return out;
}

// Both helpers ask for a client anew on every call, so a test keeps no client of its own between
// requests. The home is declared first and therefore outlives the server object that works in it.
struct Served {
  TempHome home;
  std::unique_ptr<ServerProcess> server;
  explicit Served(std::vector<std::pair<std::string, std::string>> env = {}, std::vector<std::string> front = {}) {
    home.write_config();
    ServerProcess::Options o;
    o.home = home.path();
    o.env = std::move(env);
    o.path_front = std::move(front);
    server = std::make_unique<ServerProcess>(o);
  }
  Client client() const { return server->client(); }
  Response post(const std::string& path, const Json& body) { return client().post_json(path, body); }
  Json get(const std::string& path) { return client().get(path).json(); }
};

TEST(WorkdirServer, SetupStreamsAndEndsWithItsObject) {
  Served s;
  // A card of the old folder, which the board stops showing once the folder changes.
  ASSERT_EQ(s.post("/api/cards", {{"title", "old"}, {"prompt", "old card"}}).status, 200);
  ASSERT_EQ(s.get("/api/cards").size(), 1u);
  fs::path target = s.home.path() / "shop";
  // The marker inside the purpose determines the text the fake run returns; the same heading is
  // looked for in CLAUDE.md below.
  Response r = s.post("/api/setup", {{"path", target.string()}, {"purpose", "재고 @@FAKE:result:## 개요@@"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.header("Content-Type").find("ndjson"), std::string::npos);
  std::vector<std::string> lines = lines_of(r.body);
  ASSERT_FALSE(lines.empty());
  // Lines before the last are heartbeats and must be empty. Their number is not checked, since it
  // depends on how long the set-up takes.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], "") << i;
  // Must follow the set-up, because canonical() throws for a folder that does not exist. The
  // server reports the resolved path, so links in the temporary path would break a comparison with
  // target.
  fs::path real = fs::canonical(target);
  EXPECT_EQ(Json::parse(lines.back()), (Json{{"ok", true}, {"path", real.string()}}));
  EXPECT_NE(read_file(real / "CLAUDE.md").find("## 개요"), std::string::npos);
  Json settings = Json::parse(read_file(real / ".claude" / "settings.local.json"));
  EXPECT_EQ(settings["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "bash .claude/hooks/lock.sh");
  // The board follows the folder.
  Json cfg = s.get("/api/config");
  EXPECT_EQ(cfg["workdir"], real.string());
  EXPECT_EQ(cfg["recent_workdirs"][0], real.string());
  EXPECT_EQ(s.get("/api/cards"), Json::array());
  ASSERT_EQ(s.post("/api/cards", {{"title", "new"}, {"prompt", "new card"}}).status, 200);
  Json now = s.get("/api/cards");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0]["workdir"], real.string());
  // The recent list forgets a folder on request.
  EXPECT_EQ(s.post("/api/workdir/recent/remove", {{"path", " " + real.string() + " "}}).json(), (Json{{"ok", true}}));
  // A missing entry would come back as null and fail here: the list has to be present and empty.
  EXPECT_EQ(Json::parse(read_file(s.home.paths.config)).value("recent_workdirs", Json()), Json::array());
}

TEST(WorkdirServer, RefusalsAnswerAtOnceAsJson) {
  Served s;
  // Strings with a NUL are built with an explicit length, or they would end at the NUL. With 14
  // characters the second path keeps "/../../../etc" after it; code that stopped at the NUL would
  // see only the work folder and accept it. Likewise "a\0b" would pass as the plain name "a".
  struct Case {
    std::string route;
    Json body;
    std::string error;
  } cases[] = {
      {"/api/setup", {{"path", "/etc"}}, "홈 폴더 안의 경로만 가능합니다."},
      {"/api/setup",
       {{"path", s.home.work.string() + std::string("\0/../../../etc", 14)}},
       "홈 폴더 안의 경로만 가능합니다."},
      {"/api/mkdir", {{"parent", s.home.work.string()}, {"name", std::string("a\0b", 3)}}, "잘못된 폴더 이름"},
      {"/api/mkdir", {{"parent", s.home.work.string()}, {"name", ".."}}, "잘못된 폴더 이름"},
      {"/api/mkdir", {{"parent", "/tmp"}, {"name", "x"}}, "홈 폴더 안에서만 만들 수 있습니다."},
  };
  for (const auto& c : cases) {
    Response r = s.post(c.route, c.body);
    EXPECT_EQ(r.status, 400) << c.route << " " << c.body.dump();
    EXPECT_NE(r.header("Content-Type").find("application/json"), std::string::npos);
    EXPECT_EQ(r.json()["error"], c.error) << c.body.dump();
  }
  EXPECT_FALSE(fs::exists(s.home.path() / "a"));
}

TEST(WorkdirServer, BrowseCheckAndMkdirStayInsideHome) {
  Served s;
  fs::path home = fs::canonical(s.home.path());
  // A path outside home is not an error here: the listing falls back to home, and a null parent
  // offers no way further up.
  Json b = s.get("/api/browse?path=%2Fetc");
  EXPECT_EQ(b["path"], home.string());
  EXPECT_TRUE(b["parent"].is_null());
  // The part before the NUL is a valid folder inside home, yet the whole path is rejected and home
  // is listed instead.
  b = s.get("/api/browse?path=" + s.home.work.string() + "%00x");
  EXPECT_EQ(b["path"], home.string());
  write_file(s.home.work / "CLAUDE.md", "x");
  EXPECT_EQ(s.get("/api/checkclaude?path=" + s.home.work.string())["has_claude"], true);
  // The folder that has just answered true answers false once a NUL follows its path.
  EXPECT_EQ(s.get("/api/checkclaude?path=" + s.home.work.string() + "%00")["has_claude"], false);
  EXPECT_EQ(s.get("/api/checkclaude?path=%2Fetc")["has_claude"], false);
  Response m = s.post("/api/mkdir", {{"parent", s.home.work.string()}, {"name", "new"}});
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.json()["path"], (home / "work" / "new").string());
}

TEST(WorkdirServer, TheLockSwitchShowsInTheConfiguration) {
  Served s;
  EXPECT_EQ(s.get("/api/config")["filelock"], true);
  EXPECT_EQ(s.post("/api/filelock", {{"on", false}}).json(), (Json{{"ok", true}, {"on", false}}));
  EXPECT_EQ(s.get("/api/config")["filelock"], false);
  // The off state is kept as a marker file in the data directory.
  EXPECT_TRUE(fs::exists(s.home.paths.data_dir / "locks_off"));
  // The number 1 is accepted as on, and the reply turns it into a real boolean.
  EXPECT_EQ(s.post("/api/filelock", {{"on", 1}}).json(), (Json{{"ok", true}, {"on", true}}));
  EXPECT_EQ(s.get("/api/config")["filelock"], true);
}

TEST(WorkdirServer, ScanAndTidyUpOfTheWorkingFolder) {
  Served s;
  write_file(s.home.work / "agents" / "x.md", "x");
  write_file(s.home.work / "skills" / "pdf" / "SKILL.md", "pdf");
  write_file(s.home.work / ".env", "FRESH_KEY=1\nEMPTY=\n");
  Json scan = s.get("/api/workdir/scan");
  // Comparing the whole object also rejects unexpected fields. From .env only the name FRESH_KEY
  // is reported, without its value, and EMPTY is left out because nothing follows its equals sign.
  EXPECT_EQ(scan, (Json{{"agents", {"agents/x.md"}},
                        {"skills", {"skills/pdf"}},
                        {"env", {{"path", ".env"}, {"keys", {"FRESH_KEY"}}}},
                        {"mcp_ok", false}}));
  // Both kinds by default.
  Json moved = s.post("/api/workdir/organize", Json::object()).json();
  // The scan gave paths relative to the working folder, such as agents/x.md; this reply gives bare
  // names, and the files end up under .claude.
  EXPECT_EQ(moved, (Json{{"agents", {"x.md"}}, {"skills", {"pdf"}}, {"skipped", Json::array()}}));
  EXPECT_TRUE(fs::exists(s.home.work / ".claude" / "agents" / "x.md"));
  EXPECT_TRUE(fs::exists(s.home.work / ".claude" / "skills" / "pdf" / "SKILL.md"));
}

TEST(WorkdirServer, TheFolderDialogWithoutADisplayAnswersAnErrorAtOnce) {
  TempDir tools;
  // A zenity that would hang: it must not even be started.
  write_file(tools / "zenity", "#!/bin/sh\nsleep 600\n");
  ::chmod((tools / "zenity").c_str(), 0755);
  // Both variables are emptied, so a display of the machine running the test cannot leak in.
  Served s({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, {tools.path().string()});
  auto t0 = std::chrono::steady_clock::now();
  Json r = s.post("/api/pickfolder", Json::object()).json();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_NE(r.value("error", ""), "");
  EXPECT_FALSE(r.contains("cancelled"));
  EXPECT_FALSE(r.contains("path"));
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(WorkdirServer, ADisplayWithoutZenityIsAnErrorNotACancel) {
  // An installed zenity would be found by the server, and the case under test could not arise.
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"})
    if (fs::exists(fs::path(dir) / "zenity")) GTEST_SKIP() << "this machine has a zenity of its own";
  // Naming the type fixes how the braces are read: as a list of name and value pairs.
  Served s(std::vector<std::pair<std::string, std::string>>{{"DISPLAY", ":99"}, {"WAYLAND_DISPLAY", ""}});
  Json r = s.post("/api/pickfolder", Json::object()).json();
  EXPECT_NE(r.value("error", ""), "");
  EXPECT_FALSE(r.contains("cancelled"));
}

TEST(WorkdirServer, TheFolderDialogThroughZenity) {
  TempDir tools;
  // Prints the file `out` and exits with the code in `code`; logs its arguments.
  write_file(
      tools / "zenity",
      "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" > \"$d/args\"\ncat \"$d/out\"\nexit $(cat \"$d/code\")\n");
  ::chmod((tools / "zenity").c_str(), 0755);
  Served s({{"DISPLAY", ":99"}, {"WAYLAND_DISPLAY", ""}}, {tools.path().string()});
  // One trailing slash, the newline and surrounding spaces are removed from the answer. Empty
  // output counts as a cancel even with exit code 0, just as with code 1.
  struct Case {
    std::string out, code;
    Json want;
  } cases[] = {
      {"/home/me/프로젝트/\n", "0", {{"path", "/home/me/프로젝트"}}},
      {"  /home/me/x  \n", "0", {{"path", "/home/me/x"}}},
      {"", "0", {{"cancelled", true}}},
      {"", "1", {{"cancelled", true}}},
  };
  // The script reads both files when it runs, so rewriting them before each request lets one
  // server serve all the cases.
  for (const auto& c : cases) {
    write_file(tools / "out", c.out);
    write_file(tools / "code", c.code);
    EXPECT_EQ(s.post("/api/pickfolder", Json::object()).json(), c.want) << c.out << c.code;
  }
  // The script overwrites args on each run, so this shows the last request, one argument per line.
  EXPECT_EQ(read_file(tools / "args"), "--file-selection\n--directory\n--title=작업 폴더를 선택하세요\n");
  // Any other ending is an error, never a cancel.
  for (std::string code : {"5", "255", "2"}) {
    write_file(tools / "out", "/home/me/x\n");
    write_file(tools / "code", code);
    Json r = s.post("/api/pickfolder", Json::object()).json();
    EXPECT_NE(r.value("error", ""), "") << code;
    EXPECT_FALSE(r.contains("cancelled")) << code;
  }
}

}  // namespace
