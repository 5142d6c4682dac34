// The one-shot CLI call against the fake CLI: its exact command line, the prompt on
// standard input when it cannot be an argument, and every way of giving no answer.
#include "foundation/oneshot.hpp"

#include "foundation/cli.hpp"
#include "foundation/platform.hpp"
#include "foundation/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testlib.hpp"

using namespace mossdeck;
using testkit::TempDir;

namespace {

// One temporary home with a fake CLI for a single scenario. The CLI takes the platform in its
// constructor, so platform has to stay declared before cli. The environment variables set here
// belong to the whole process, and the child gets its log folder through them, so two of these
// must not be alive at the same time.
struct Bench {
  TempDir dir;
  PosixPlatform platform;
  Cli cli{(testkit::build_dir() / "fake_bin" / "claude").string(), "/usr/bin:/bin", platform};
  Runtime rt;

  Bench() {
    // Both folders must exist before the first call: "work" becomes the child's working folder,
    // and start() lists "log".
    fs::create_directories(dir / "log");
    fs::create_directories(dir / "work");
    ::setenv("FAKE_CLAUDE_LOG", (dir / "log").c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    rt.workdir = dir / "work";
    rt.models = {"sonnet", "opus", "haiku"};
    rt.model_args = {{"sonnet", "claude-sonnet-x"}};
    rt.default_model = "opus";
  }
  ~Bench() { ::unsetenv("FAKE_CLAUDE_LOG"); }

  OneShotAnswer call(const std::string& prompt, double timeout = 20) {
    OneShotCall c;
    // No model is set on the call. The tests still expect claude-sonnet-x although
    // rt.default_model is "opus": a one-shot call has sonnet as its own default, which model_args
    // then turns into the full name.
    c.prompt = prompt;
    c.timeout = timeout;
    c.cwd = rt.workdir;
    return run_oneshot(cli, rt, c);
  }
  //! The fake CLI's record of its one start.
  Json start() const {
    std::vector<Json> all;
    for (const auto& e : fs::directory_iterator(dir / "log"))
      all.push_back(Json::parse(testkit::read_file(e.path())));
    // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void; an empty
    // object is returned when nothing was recorded.
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Json::object() : all.front();
  }
};

}  // namespace

TEST(OneShot, RunsExactlyTheOneShotCommandInTheWorkingFolder) {
  Bench b;
  auto a = b.call("요약해 줘 @@FAKE:result:짧은 답@@");
  ASSERT_TRUE(a.result) << a.error;
  EXPECT_EQ(*a.result, "짧은 답");
  Json s = b.start();
  std::vector<std::string> argv = s["argv"];
  EXPECT_EQ(argv, (std::vector<std::string>{"-p", "요약해 줘 @@FAKE:result:짧은 답@@", "--output-format",
                                            "json", "--model", "claude-sonnet-x"}));
  EXPECT_EQ(s["cwd"], b.rt.workdir.string());
  // Null means nothing came on standard input: the prompt travelled as the argument after -p.
  EXPECT_TRUE(s["stdin"].is_null());
}

TEST(OneShot, APromptThatCannotBeOneArgumentGoesOnStandardInput) {
  // The first prompt passes INLINE_ARG_MAX by its run of x alone; the second is short but starts
  // with a dash. In both cases -p stays in the command line with no text after it.
  struct Case {
    std::string name, prompt;
  } cases[] = {
      {"longer than one argument may be", std::string(INLINE_ARG_MAX + 1, 'x') + " @@FAKE:result:ok@@"},
      {"would be read as an option", "--model haiku @@FAKE:result:ok@@"},
  };
  for (const auto& c : cases) {
    Bench b;
    auto a = b.call(c.prompt);
    ASSERT_TRUE(a.result) << c.name << ": " << a.error;
    Json s = b.start();
    EXPECT_EQ(s["stdin"], c.prompt) << c.name;
    std::vector<std::string> argv = s["argv"];
    EXPECT_EQ(argv, (std::vector<std::string>{"-p", "--output-format", "json", "--model", "claude-sonnet-x"}))
        << c.name;
  }
}

TEST(OneShot, NulCharactersNeverReachTheCli) {
  Bench b;
  // The length is given because a std::string made from the bare literal would end at the NUL.
  // sizeof also counts the terminating NUL, hence the minus one.
  auto a = b.call(std::string("앞\0뒤 @@FAKE:result:ok@@", sizeof("앞\0뒤 @@FAKE:result:ok@@") - 1));
  ASSERT_TRUE(a.result) << a.error;
  // The NUL is taken out with nothing put in its place: the two characters around it become
  // neighbours.
  EXPECT_EQ(b.start()["prompt"], "앞뒤 @@FAKE:result:ok@@");
}

TEST(OneShot, EveryFailureGivesNoAnswerAndSaysWhy) {
  // Each row steers the fake CLI by a directive in the prompt. The limit of 0.5 seconds shows up
  // in the message as 1s, and an empty result gives no answer and an empty reason too.
  struct Case {
    std::string name, directives;
    double timeout;
    std::string want_error;  //!< the reason exactly, or its beginning when it ends in "…"
  } cases[] = {
      // The CLI's error message is not the model's answer, whatever the exit code.
      {"is_error with exit 0", "@@FAKE:is_error:Prompt is too long@@", 20, "Prompt is too long"},
      {"not logged in (exit 1, empty stderr)", "@@FAKE:notloggedin@@", 20, "Not logged in · Please run /login"},
      {"non-zero exit with stderr", "@@FAKE:crash:4@@", 20, "Error: the fake CLI crashed on purpose"},
      {"time limit", "@@FAKE:hang@@", 0.5, "시간 초과(1s)"},
      {"no JSON printed", "@@FAKE:noresult@@", 20, std::string(ONESHOT_JSON_TEXT) + "…"},
      {"empty result", "@@FAKE:result:@@", 20, ""},
  };
  for (const auto& c : cases) {
    Bench b;
    auto a = b.call("일 " + c.directives, c.timeout);
    EXPECT_FALSE(a.result) << c.name << ": " << a.result.value_or("");
    const std::string ellipsis = "…";
    // The ellipsis is three bytes in UTF-8, so its size is taken from the string. The size check
    // comes first to keep the subtraction from wrapping for the empty reason. For a row ending in
    // the mark, rfind(..., 0) == 0 means "starts with".
    if (c.want_error.size() > ellipsis.size() && c.want_error.compare(c.want_error.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0)
      EXPECT_EQ(a.error.rfind(c.want_error.substr(0, c.want_error.size() - ellipsis.size()), 0), 0u) << c.name << ": " << a.error;
    else
      EXPECT_EQ(a.error, c.want_error) << c.name;
    // The shorter call must fail the same way. It starts the CLI a second time in the same folder,
    // so start(), which expects one record, cannot be used in this test.
    EXPECT_FALSE(run_claude_sync(b.cli, b.rt, "일 " + c.directives, "sonnet", c.timeout)) << c.name;
  }
}

TEST(OneShot, AProgramThatCannotStartGivesNoAnswer) {
  Bench b;
  Cli missing((b.dir / "no-such-claude").string(), "/usr/bin:/bin", b.platform);
  OneShotCall c;
  c.prompt = "x";
  c.cwd = b.rt.workdir;
  auto a = run_oneshot(missing, b.rt, c);
  EXPECT_FALSE(a.result);
  // The reason has to name the program, so that a wrong path can be recognised from the message.
  EXPECT_NE(a.error.find("no-such-claude"), std::string::npos) << a.error;
}
