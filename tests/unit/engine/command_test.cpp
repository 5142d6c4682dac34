/*
 * Checks how a CommandSpec becomes the argument list of the CLI and how that list is made ready
 * for starting the process. Each test takes the spec from base(), changes what it is about and
 * runs build_command, whose result is compared with a fixed head plus a tail for the case. The
 * launch tests pass such a list on to prepare_launch, which leaves small arguments alone but moves
 * a large prompt to stdin and a large agent roster to a temporary file owned by the returned
 * Launch.
 */
#include "engine/command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testlib.hpp"

using namespace mossdeck::engine;
using Args = std::vector<std::string>;

namespace {

CommandSpec base() {
  CommandSpec s;
  s.bin = "/bin/claude";
  s.prompt = "PROMPT";
  s.workdir = "/w";
  s.uploads = "/d/uploads";
  s.claude_dir = "/h/.claude";
  s.install_dir = "/opt/md";
  s.perm_args = {"--permission-mode", "acceptEdits"};
  s.effort_args = {"--effort", "high"};
  s.model = "sonnet";
  return s;
}

// Sixteen elements built from the values in base(), so the two have to change together. The
// permission arguments start at index 12.
const Args HEAD = {"/bin/claude", "-p", "PROMPT", "--output-format", "stream-json", "--verbose", "--add-dir", "/w",
                   "--add-dir", "/d/uploads", "--add-dir", "/h/.claude", "--permission-mode", "acceptEdits",
                   "--effort", "high"};

Args cat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(BuildCommand, OrderForEveryCase) {
  // Each case edits a fresh spec, and its tail is all that follows HEAD. An agent takes the place
  // of --model even though base() sets a model.
  struct Case {
    const char* name;
    std::function<void(CommandSpec&)> set;
    Args tail;
  } cases[] = {
      {"new run", [](CommandSpec&) {}, {"--model", "sonnet"}},
      {"resume", [](CommandSpec& s) { s.resume_sid = "sid-1"; }, {"--resume", "sid-1", "--model", "sonnet"}},
      {"agent instead of model", [](CommandSpec& s) { s.agent = "writer"; }, {"--agent", "writer"}},
      {"self-development", [](CommandSpec& s) { s.selfdev = true; s.resume_sid = "s"; s.agent = "a"; },
       {"--add-dir", "/opt/md", "--resume", "s", "--agent", "a"}},
      {"roster last", [](CommandSpec& s) { s.agents_args = {"--agents", "{\"r\":{}}"}; },
       {"--model", "sonnet", "--agents", "{\"r\":{}}"}},
  };
  for (const auto& c : cases) {
    CommandSpec s = base();
    c.set(s);
    EXPECT_EQ(build_command(s), cat(HEAD, c.tail)) << c.name;
  }
  CommandSpec s = base();
  s.perm_args = {"--permission-mode", "acceptEdits", "--allowedTools", "Read,Edit"};
  // Extra permission arguments pass through unchanged and in order, at indexes 12 to 15, ahead of
  // the effort.
  Args a = build_command(s);
  EXPECT_EQ(Args(a.begin() + 12, a.begin() + 16), (Args{"--permission-mode", "acceptEdits", "--allowedTools", "Read,Edit"}));
}

TEST(PrepareLaunch, SmallPiecesStayOnTheCommandLine) {
  mossdeck::testkit::TempDir dir;
  CommandSpec s = base();
  // Exactly at the limit, which still counts as small.
  s.prompt = std::string(INLINE_ARG_MAX, 'p');
  s.agents_args = {"--agents", std::string(INLINE_ARG_MAX, 'a')};
  Args argv = build_command(s);
  Launch l = prepare_launch(argv, dir.path());
  EXPECT_EQ(l.argv, argv);
  EXPECT_FALSE(l.stdin_data);
  EXPECT_TRUE(l.agents_file.empty());
}

TEST(PrepareLaunch, LargePromptGoesToStdinAndRosterToAPrivateFile) {
  mossdeck::testkit::TempDir dir;
  CommandSpec s = base();
  s.prompt = std::string(200 * 1024, 'p');
  std::string roster = "{\"big\":{\"description\":\"" + std::string(200 * 1024, 'd') + "\",\"prompt\":\"x\"}}";
  s.agents_args = {"--agents", roster};
  // Declared outside the block so that the path is still known once the Launch is gone.
  fs::path file;
  {
    Launch l = prepare_launch(build_command(s), dir.path());
    ASSERT_TRUE(l.stdin_data);
    EXPECT_EQ(*l.stdin_data, s.prompt);
    // The prompt's own element is dropped while -p stays, so --output-format moves up from index 3
    // to 2.
    EXPECT_EQ(l.argv[1], "-p");
    EXPECT_EQ(l.argv[2], "--output-format");
    file = l.agents_file;
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(l.argv[l.argv.size() - 2], "--agents");
    EXPECT_EQ(l.argv.back(), file.string());
    EXPECT_EQ(file.parent_path(), dir.path());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(mossdeck::testkit::read_file(file), roster);
    // The move has to hand over ownership of the file. Both objects end with this block, and the
    // file must survive until then.
    Launch moved = std::move(l);
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file)) << "removed after the run";
}
