// One card run against the real `claude` CLI from npm, in a temporary HOME with no login:
// proves the command line is accepted and the not-logged-in path is reported as such.
#include "engine/texts.hpp"

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

using namespace enginetest;

namespace {

//! The real CLI from the cache folder, installing it there first when npm can.
std::string real_cli(std::string& why_not) {
  fs::path script = INSTALL_REAL_CLI_SCRIPT;
  SpawnOptions o;
  o.argv = {"/bin/bash", script.string()};
  CaptureResult r = run_capture(o, 600);
  std::string path = text::trim(r.out);
  if (r.started && r.exit_code == 0 && !path.empty() && fs::exists(path)) return path;
  why_not = "the real CLI is not cached and could not be installed from npm: " + text::head(r.err + r.error, 400);
  return "";
}

}  // namespace

TEST(RealCli, RunWithoutLoginEndsAsAuthErrorWithSessionAndTranscript) {
  std::string why_not;
  std::string bin = real_cli(why_not);
  if (bin.empty()) GTEST_SKIP() << why_not;

  EngineFixture f("{}", bin);
  long long id = f.card("안녕하세요. 한 줄로 답해 주세요.");
  f.run(id);

  Json row = f.row(id);
  EXPECT_EQ(row["status"], "error");
  EXPECT_EQ(row["result"], mossdeck::engine::AUTH_EXPIRED_TEXT) << text::str(row, "result");
  std::string sid = text::str(row, "session_id");
  ASSERT_FALSE(sid.empty()) << "the session id was not captured";
  bool transcript = false;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(f.env.home) / ".claude/projects", ec))
    if (e.path().filename() == sid + ".jsonl") transcript = true;
  EXPECT_TRUE(transcript) << "no transcript for " << sid;
}
