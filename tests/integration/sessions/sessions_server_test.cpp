// The session routes on the real server, over hand-written transcripts and over one that
// the real CLI wrote.
#include "foundation/process.hpp"
#include "foundation/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "temp_home.hpp"

using namespace mossdeck;
using namespace mossdeck::testkit;

namespace {


// Builds one transcript line as a user turn with its working folder, the field by which the
// session list picks the sessions of the current one. The tests put transcript files below
// .claude/projects in a temporary home, start the server on it and ask the session routes: the
// list, one session by project folder and id, hide and unhide. Hidden ids are kept in the server's
// settings file, so one call changes what a later one answers, and the order of the calls within a
// test matters.
std::string user_line(const std::string& text, const std::string& cwd) {
  return Json{{"type", "user"}, {"cwd", cwd}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
}

using Served = ServedHome;

}  // namespace

TEST(SessionRoutes, ListReadHideAndBadPaths) {
  Served s;
  fs::path proj = s / ".claude" / "projects" / "-wd";
  write_file(proj / "s1.jsonl", user_line("첫 작업", s.work.string()) +
                                    R"({"type":"assistant","message":{"model":"m","content":[{"type":"text","text":"끝"}]}})" "\n");
  write_file(proj / "s2.jsonl", user_line("다른 폴더", "/somewhere/else"));
  s.start();
  Client c = s.server->client();

  Response list = c.get("/api/sessions");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json().size(), 1u) << list.body;
  EXPECT_EQ(list.json()[0]["id"], "s1");
  EXPECT_EQ(list.json()[0]["preview"], "첫 작업");
  // The escaped query is the UTF-8 form of 첫, the first character of s1's preview.
  EXPECT_EQ(c.get("/api/sessions?q=%EC%B2%AB&since=abc").json().size(), 1u);  // a bad bound is ignored
  EXPECT_EQ(c.get("/api/sessions?q=nothing-like-this").json().size(), 0u);

  Response read = c.get("/api/session/-wd/s1");
  ASSERT_EQ(read.status, 200);
  ASSERT_EQ(read.json().size(), 2u) << read.body;
  EXPECT_EQ(read.json()[1], (Json{{"role", "assistant"}, {"text", "끝"}, {"side", false}, {"sub", ""}}));

  // Encoded separators and dot names never leave the projects folder.
  for (const char* path : {"/api/session/%2E%2E/s1", "/api/session/-wd/%2E%2E", "/api/session/-wd/"}) {
    Response r = c.get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.json(), Json::array()) << path;
  }
  // The server decodes the path before routing, so an encoded separator adds a part.
  for (const char* path : {"/api/session/a/b/c", "/api/session/a", "/api/session/-wd/..%2F-wd%2Fs1"}) {
    // The last path decodes to -wd/../-wd/s1, four parts where the route takes two. Too few parts
    // give the same 404.
    Response r = c.get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.json(), (Json{{"error", "bad path"}})) << path;
  }

  EXPECT_EQ(c.post_json("/api/sessions/hide", {{"id", "s1"}}).json(), (Json{{"ok", true}, {"hidden", 1}}));
  // The hidden member counts the ids newly hidden by this call, not those hidden in total, so the
  // repeat gives 0.
  EXPECT_EQ(c.post_json("/api/sessions/hide", {{"id", "s1"}}).json(), (Json{{"ok", true}, {"hidden", 0}}));
  EXPECT_EQ(c.post_json("/api/sessions/hide", Json::object()).json(), (Json{{"ok", true}, {"hidden", 0}}));
  EXPECT_EQ(c.get("/api/sessions?kanban=1").json().size(), 0u);
  EXPECT_EQ(c.get("/api/sessions?kanban=yes").json().size(), 1u);

  // Shown again, by one id or by a list; ids that were not hidden count for nothing.
  EXPECT_EQ(c.post_json("/api/sessions/hide", {{"id", "s9"}}).json(), (Json{{"ok", true}, {"hidden", 1}}));
  EXPECT_EQ(c.post_json("/api/sessions/unhide", {{"id", "s1"}}).json(), (Json{{"ok", true}, {"shown", 1}}));
  EXPECT_EQ(c.get("/api/sessions?kanban=1").json().size(), 1u);
  EXPECT_EQ(c.post_json("/api/sessions/unhide", {{"ids", {"s1", "s9", "never"}}}).json(), (Json{{"ok", true}, {"shown", 1}}));
  EXPECT_EQ(c.post_json("/api/sessions/unhide", Json::object()).json(), (Json{{"ok", true}, {"shown", 0}}));
}

TEST(SessionRoutes, HideRefusesWhatIsNoSessionIdAndStoresNothingForIt) {
  Served s;
  s.start();
  Client c = s.server->client();
  const fs::path config = s.server->data() / "console_config.json";
  // Read after the start, so that whatever the server writes on starting is part of the
  // comparison.
  const std::string before = read_file(config);
  // 129 characters is one over the limit that the 128 below just meets. The last id is built with
  // its length, as a plain literal would end at the zero byte and become just a.
  const std::string ids[] = {std::string(300000, 'x'), std::string(129, 'a'), "../../etc/passwd", "a/b", "a\\b",
                             "..", ".", "-rf", "--resume", std::string("a\0b", 3)};
  for (const auto& id : ids) {
    Response r = c.post_json("/api/sessions/hide", {{"id", id}});
    EXPECT_EQ(r.status, 400) << id.substr(0, 40);
    EXPECT_EQ(r.json(), (Json{{"error", "bad session id"}})) << id.substr(0, 40);
  }
  EXPECT_EQ(read_file(config), before);
  EXPECT_EQ(c.post_json("/api/sessions/hide", {{"id", std::string(128, 'a')}}).json(), (Json{{"ok", true}, {"hidden", 1}}));
  const Json stored = Json::parse(read_file(config));
  EXPECT_EQ(stored["hidden_sessions"], Json::array({std::string(128, 'a')}));
}

TEST(SessionRoutes, ReadsATranscriptTheRealCliWrote) {
  // The cache script installs the CLI once and prints its executable.
  SpawnOptions install;
  install.argv = {"/bin/bash", INSTALL_REAL_CLI_SCRIPT};
  CaptureResult inst = run_capture(install, 600);
  std::string cli = mossdeck::text::trim(inst.out);
  if (!inst.started || inst.exit_code != 0 || cli.empty() || !fs::exists(cli))
    GTEST_SKIP() << "the real CLI is not cached and could not be installed from npm: " << inst.err.substr(0, 300);
  Served s;
  SpawnOptions o;
  o.argv = {cli, "-p", "hi", "--output-format", "stream-json", "--verbose"};
  o.cwd = s.work;
  o.env_set = {{"HOME", s.path().string()}};
  // Either variable would lead the CLI out of the test: the first moves its folder away from the
  // temporary HOME, the second lets it use the caller's key.
  o.env_unset = {"CLAUDE_CONFIG_DIR", "ANTHROPIC_API_KEY"};
  CaptureResult run = run_capture(o, 120);
  // Only the start is required. The exit code is not checked, as a transcript is all the test
  // needs, even from a run that failed.
  ASSERT_TRUE(run.started) << "the real CLI does not start: " << run.error;
  fs::path written;
  std::error_code ec;
  // With the error code a missing folder ends the loop instead of throwing, and written stays
  // empty for the check below.
  for (fs::recursive_directory_iterator it(s / ".claude" / "projects", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".jsonl") written = it->path();
  ASSERT_FALSE(written.empty()) << "the real CLI wrote no transcript (exit " << run.exit_code << "): " << run.out.substr(0, 300)
                 << run.err.substr(0, 300);
  s.start();
  Client c = s.server->client();
  const std::string project = written.parent_path().filename().string();
  const std::string sid = written.stem().string();
  Json list = c.get("/api/sessions").json();
  ASSERT_FALSE(list.empty()) << "the CLI's own session of the working folder is listed";
  EXPECT_EQ(list[0]["id"], sid);
  EXPECT_EQ(list[0]["preview"], "hi");
  Json msgs = c.get("/api/session/" + project + "/" + sid).json();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0]["role"], "user");
  EXPECT_EQ(msgs[0]["text"], "hi");
}
