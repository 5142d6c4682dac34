#include "foundation/cli.hpp"
#include "foundation/platform.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testlib.hpp"

using namespace mossdeck;
namespace fs = std::filesystem;
using testkit::TempDir;

namespace {

Runtime runtime() {
  Runtime rt;
  rt.permmode = "std";
  rt.models = {"haiku", "sonnet", "opus", "fable"};
  rt.model_args = {{"fable", "claude-fable-5"}};
  rt.default_model = "sonnet";
  rt.default_effort = "high";
  return rt;
}

void make_exec(const fs::path& p, const std::string& body) {
  testkit::write_file(p, body);
  ::chmod(p.c_str(), 0755);
}

}  // namespace

TEST(Cli, PermissionArguments) {
  Runtime rt = runtime();
  using V = std::vector<std::string>;
  EXPECT_EQ(perm_args(rt, "full"), (V{"--permission-mode", "bypassPermissions"}));
  EXPECT_EQ(perm_args(rt, "edits"), (V{"--permission-mode", "acceptEdits"}));
  EXPECT_EQ(perm_args(rt, "std"), (V{"--permission-mode", "acceptEdits", "--allowedTools", PERM_ALLOWED_STD}));
  EXPECT_EQ(perm_args(rt, ""), perm_args(rt, "std"));  // empty: the default
  rt.permmode = "hand-edited";
  EXPECT_EQ(perm_args(rt, "nonsense"), (V{"--permission-mode", "acceptEdits"}));
}

TEST(Cli, ModelAndEffortArguments) {
  Runtime rt = runtime();
  EXPECT_EQ(model_arg(rt, "fable"), "claude-fable-5");
  EXPECT_EQ(model_arg(rt, "opus"), "opus");
  EXPECT_EQ(model_arg(rt, "gpt"), "sonnet");
  EXPECT_EQ(effort_args(rt, "max"), (std::vector<std::string>{"--effort", "max"}));
  EXPECT_EQ(effort_args(rt, "huge"), (std::vector<std::string>{"--effort", "high"}));
}

TEST(Cli, FindsTheCliOnThePathThenKnownPlacesThenTheBareName) {
  TempDir home, bin;
  EXPECT_EQ(find_claude(home.path(), "/nonexistent"), "claude");
  make_exec(home / ".local/bin/claude", "#!/bin/sh\n");
  EXPECT_EQ(find_claude(home.path(), "/nonexistent"), (home / ".local/bin/claude").string());
  make_exec(bin / "claude", "#!/bin/sh\n");
  EXPECT_EQ(find_claude(home.path(), bin.path().string()), (bin / "claude").string());
}

TEST(Cli, SearchPathPutsExistingCandidatesFirstOnce) {
  TempDir home;
  fs::create_directories(home / ".local/bin");
  fs::create_directories(home / ".nvm/versions/node/v9.0.0/bin");
  fs::create_directories(home / ".nvm/versions/node/v18.1.0/bin");
  std::string p = extend_search_path(home.path(), "/usr/bin");
  // Each accepted folder goes in front, so the last one accepted (nvm) ends up first;
  // "v9" sorts after "v18" as text, and text order decides, not version order.
  std::string expect = "/usr/bin";
  for (fs::path c : {home / ".local/bin", fs::path("/usr/local/bin"), fs::path("/usr/local/sbin"),
                     home / ".nvm/versions/node/v9.0.0/bin"})
    if (fs::is_directory(c) && expect.find(c.string()) == std::string::npos) expect = c.string() + ":" + expect;
  EXPECT_EQ(p, expect);
  EXPECT_EQ(extend_search_path(home.path(), p), p);  // already present: unchanged
}

TEST(Cli, VersionAsksTheCli) {
  TempDir bin;
  PosixPlatform platform;
  make_exec(bin / "claude", "#!/bin/sh\n[ \"$1\" = --version ] && echo '2.1.353 (Claude Code)'\n");
  Cli cli((bin / "claude").string(), bin.path().string() + ":/bin:/usr/bin", platform);
  EXPECT_TRUE(cli.installed());
  EXPECT_EQ(cli.version(), "2.1.353");
  Cli missing("claude", "/nonexistent", platform);
  EXPECT_FALSE(missing.installed());
  EXPECT_EQ(missing.version(), "");
}
