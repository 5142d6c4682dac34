// The install stream against a mock release server: the whole script first, then its
// output as it comes, ticks while it is silent, and a script that did not arrive whole
// never runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "cliadmin/install.hpp"
#include "cliadmin/vendor.hpp"
#include "foundation/cli.hpp"
#include "foundation/platform.hpp"
#include "mock_vendor.hpp"
#include "testlib.hpp"

using namespace mossdeck;
using namespace mossdeck::cliadmin;
using testkit::MockVendor;

namespace {

struct Install : testing::Test {
  testkit::TempDir dir;
  MockVendor vendor;
  PosixPlatform platform;
  std::unique_ptr<Cli> cli;
  std::vector<Json> lines;
  bool rediscovered = false;

  void SetUp() override {
    const char* path = std::getenv("PATH");
    cli = std::make_unique<Cli>("claude", path ? path : "", platform);
  }
  //! Run an install whose script is `script` (served as `answer` says); every line the
  //! page would get is in `lines`. `on_line` may refuse a line (the page left).
  void run(MockVendor::Answer answer, double tick = 8, std::function<bool(const Json&)> on_line = nullptr) {
    vendor.always(INSTALL_PATH, answer);
    InstallJob job;
    job.script_url = vendor.base() + INSTALL_PATH;
    job.tick = tick;
    job.cli = cli.get();
    job.rediscover = [this] {
      rediscovered = true;
      return fs::exists(dir / "installed");
    };
    http::StreamWrite write = [&](const std::string& chunk) {
      Json j = Json::parse(chunk);
      lines.push_back(j);
      return on_line ? on_line(j) : true;
    };
    http::NdjsonWriter w(write);
    run_install(job, w);
  }
  std::string script(const std::string& body) { return "#!/bin/sh\nD='" + dir.path().string() + "'\n" + body; }
};

Json log(const std::string& t) { return Json{{"type", "log"}, {"line", t}}; }

}  // namespace

TEST_F(Install, RunsTheDownloadedScriptAndStreamsItsLines) {
  run({200, script("echo 'Installing Claude Code…   '\necho\necho oops >&2\ntouch \"$D/installed\"\n"), "text/plain"});
  EXPECT_EQ(lines, (std::vector<Json>{log("설치 스크립트를 내려받습니다…"), log("Installing Claude Code…"), log("oops"),
                                      Json::parse(R"({"type":"done","ok":true})")}));
  EXPECT_TRUE(rediscovered);
}

TEST_F(Install, AScriptThatDidNotArriveWholeNeverRuns) {
  const std::string body = script("touch \"$D/ran\"\n");
  struct Case {
    MockVendor::Answer answer;
    std::string error;
  } cases[] = {
      {{500, body, "text/plain"}, "download failed: HTTP 500"},
      {{404, body, "text/html"}, "download failed: HTTP 404"},
      {{200, body, "text/plain", 4096}, "download failed: "},  // cut off before its length
  };
  for (const auto& c : cases) {
    lines.clear();
    rediscovered = false;
    run(c.answer);
    ASSERT_EQ(lines.size(), 2u) << c.error;
    EXPECT_EQ(lines[1]["type"], "done");
    EXPECT_EQ(lines[1]["ok"], false);
    EXPECT_EQ(lines[1]["error"].get<std::string>().rfind(c.error, 0), 0u) << lines[1];
    EXPECT_FALSE(fs::exists(dir / "ran")) << c.error;
    EXPECT_FALSE(rediscovered);
  }
}

TEST_F(Install, AnHttpOnlyAddressOutsideThisMachineIsRefused) {
  InstallJob job;
  job.script_url = "http://example.com/install.sh";
  job.cli = cli.get();
  http::StreamWrite write = [&](const std::string& chunk) {
    lines.push_back(Json::parse(chunk));
    return true;
  };
  http::NdjsonWriter w(write);
  run_install(job, w);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["ok"], false);
  EXPECT_NE(lines[1]["error"].get<std::string>().find("http is only allowed"), std::string::npos);
}

TEST_F(Install, ALineGoesOutBeforeTheInstallerSaysMore) {
  // The installer waits for the test to have seen its first line before it goes on; a
  // stream that held lines back would make it give up.
  run({200, script("echo first\nn=0\nwhile [ ! -f \"$D/go\" ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n+1)); done\n"
                   "[ -f \"$D/go\" ] && echo second || echo gave-up\n"),
       "text/plain"},
      30, [&](const Json& j) {
        if (j == log("first")) testkit::write_file(dir / "go", "");
        return true;
      });
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], log("first"));
  EXPECT_EQ(lines[2], log("second"));
}

TEST_F(Install, ASilentInstallerGetsATickEachInterval) {
  run({200, script("echo start\nsleep 1.1\necho end\n"), "text/plain"}, 0.5);
  std::vector<std::string> kinds;
  for (const auto& l : lines) kinds.push_back(l["type"] == "log" ? l["line"].get<std::string>() : l["type"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"설치 스크립트를 내려받습니다…", "start", "tick", "tick", "end", "done"}));
}

TEST_F(Install, APageThatLeavesEndsOnlyItsStream) {
  run({200, script("echo one\nsleep 0.3\necho two\nsleep 0.3\ntouch \"$D/finished\"\n"), "text/plain"}, 8,
      [](const Json& j) { return j != log("one"); });
  EXPECT_EQ(lines.back(), log("one"));
  EXPECT_FALSE(rediscovered);
  for (int i = 0; i < 100 && !fs::exists(dir / "finished"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(dir / "finished"));
}
