/*
 * Checks how the command line for the CLI is put together from a Runtime, how the executable and
 * its search path are found, and when its version is asked for. The argument tests call plain
 * functions on a hand-made Runtime. The lookup and version tests put small shell scripts into
 * temporary folders, so no installed CLI is needed. In the last test the script also writes a line
 * for each start, which tells a remembered version from one asked again.
 */
#include "foundation/cli.hpp"
#include "foundation/platform.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "testlib.hpp"

using namespace mossdeck;
namespace fs = std::filesystem;
using testkit::TempDir;

namespace {

Runtime runtime() {
  Runtime rt;
  rt.permmode = "std";
  rt.models = {"haiku", "sonnet", "opus", "fable"};
  // Only "fable" has a longer name to pass on; a listed model without an entry here, such as
  // "opus", is passed under its own name.
  rt.model_args = {{"fable", "claude-fable-5"}};
  rt.default_model = "sonnet";
  rt.default_effort = "high";
  return rt;
}

// The execute bit is set after writing, and again on each rewrite, because the lookup tests and
// the version tests need a file that can be started.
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
  // With neither the requested nor the configured mode known, edits are still accepted but the
  // --allowedTools list is gone, so this is not the same as "std".
  EXPECT_EQ(perm_args(rt, "nonsense"), (V{"--permission-mode", "acceptEdits"}));
}

TEST(Cli, ModelAndEffortArguments) {
  Runtime rt = runtime();
  EXPECT_EQ(model_arg(rt, "fable"), "claude-fable-5");
  EXPECT_EQ(model_arg(rt, "opus"), "opus");
  // A name missing from rt.models falls back to the default model, as an unknown effort falls back
  // to the default effort below.
  EXPECT_EQ(model_arg(rt, "gpt"), "sonnet");
  EXPECT_EQ(effort_args(rt, "max"), (std::vector<std::string>{"--effort", "max"}));
  EXPECT_EQ(effort_args(rt, "huge"), (std::vector<std::string>{"--effort", "high"}));
}

TEST(Cli, FindsTheCliOnThePathThenKnownPlacesThenTheBareName) {
  TempDir home, bin;
  EXPECT_EQ(find_claude(home.path(), "/nonexistent"), "claude");
  make_exec(home / ".local/bin/claude", "#!/bin/sh\n");
  EXPECT_EQ(find_claude(home.path(), "/nonexistent"), (home / ".local/bin/claude").string());
  // Both executables exist now, and the one on the search path wins over the one in the home
  // folder.
  make_exec(bin / "claude", "#!/bin/sh\n");
  EXPECT_EQ(find_claude(home.path(), bin.path().string()), (bin / "claude").string());
}

TEST(Cli, SearchPathPutsExistingCandidatesFirstOnce) {
  TempDir home;
  fs::create_directories(home / ".local/bin");
  fs::create_directories(home / ".nvm/versions/node/v9.0.0/bin");
  // Of several Node versions only one folder is added, so v18.1.0 must not show up in the result
  // at all.
  fs::create_directories(home / ".nvm/versions/node/v18.1.0/bin");
  std::string p = extend_search_path(home.path(), "/usr/bin");
  // Each accepted folder goes in front, so the last one accepted (nvm) ends up first;
  // "v9" sorts after "v18" as text, and text order decides, not version order.
  std::string expect = "/usr/bin";
  // The two /usr/local folders depend on the machine, so the expected text is built with the same
  // conditions: a folder that does not exist, or is already in the path, is left out.
  for (fs::path c : {home / ".local/bin", fs::path("/usr/local/bin"), fs::path("/usr/local/sbin"),
                     home / ".nvm/versions/node/v9.0.0/bin"})
    if (fs::is_directory(c) && expect.find(c.string()) == std::string::npos) expect = c.string() + ":" + expect;
  EXPECT_EQ(p, expect);
  EXPECT_EQ(extend_search_path(home.path(), p), p);  // already present: unchanged
}

TEST(Cli, VersionAsksTheCli) {
  TempDir bin;
  PosixPlatform platform;
  // The script prints only when its first argument is --version, so a right answer also proves the
  // argument. Of "2.1.353 (Claude Code)" the part before the blank is kept.
  make_exec(bin / "claude", "#!/bin/sh\n[ \"$1\" = --version ] && echo '2.1.353 (Claude Code)'\n");
  Cli cli((bin / "claude").string(), bin.path().string() + ":/bin:/usr/bin", platform);
  EXPECT_TRUE(cli.installed());
  EXPECT_EQ(cli.version(), "2.1.353");
  Cli missing("claude", "/nonexistent", platform);
  EXPECT_FALSE(missing.installed());
  EXPECT_EQ(missing.version(), "");
}

TEST(Cli, VersionIsAskedOncePerBuildOfTheExecutable) {
  TempDir bin, other;
  PosixPlatform platform;
  const fs::path log = bin / "starts";
  auto script = [&](const std::string& version) {
    return "#!/bin/sh\necho start >> '" + log.string() + "'\necho '" + version + " (Claude Code)'\n";
  };
  // Each run of the script appends one line, so the number of line ends is the number of starts.
  auto starts = [&] {
    std::string text = testkit::read_file(log);
    return std::count(text.begin(), text.end(), '\n');
  };
  make_exec(bin / "claude", script("2.1.353"));
  fs::create_symlink(bin / "claude", other / "claude");
  // Found by name on the search path, through a symbolic link to the file itself.
  Cli cli("claude", other.path().string() + ":/bin:/usr/bin", platform);
  EXPECT_EQ(cli.version(), "2.1.353");
  EXPECT_EQ(cli.version(), "2.1.353");
  EXPECT_EQ(starts(), 1);

  // Touched: asked again (the answer may be new); then kept again.
  fs::last_write_time(bin / "claude", fs::last_write_time(bin / "claude") + std::chrono::seconds(5));
  EXPECT_EQ(cli.version(), "2.1.353");
  EXPECT_EQ(starts(), 2);
  // Replaced by an update of the same age and another size.
  auto when = fs::last_write_time(bin / "claude");
  // "2.10.0" is one character shorter than "2.1.353", so the script shrinks by one byte. With the
  // old time put back below, the modification time alone cannot give the change away.
  make_exec(bin / "claude", script("2.10.0"));
  fs::last_write_time(bin / "claude", when);
  EXPECT_EQ(cli.version(), "2.10.0");
  EXPECT_EQ(cli.version(), "2.10.0");
  EXPECT_EQ(starts(), 3);
  // Another executable.
  make_exec(other / "claude2", script("3.0.0"));
  // Pointing to another executable must not bring back the version remembered for the previous
  // one.
  cli.set_bin((other / "claude2").string());
  EXPECT_EQ(cli.version(), "3.0.0");
  EXPECT_EQ(starts(), 4);
  // Gone: nothing to ask.
  fs::remove(other / "claude2");
  EXPECT_EQ(cli.version(), "");
  // The remembered "3.0.0" is not given out for a file that is gone, and no start is attempted
  // that would be counted.
  EXPECT_EQ(starts(), 4);
}
