// The chat's command line in each mode, and its stream over the fake CLI: keep-alive
// lines, the `_error` line, a CLI flooding its error output, and a page that leaves.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "chat/chat.hpp"
#include "foundation/text.hpp"
#include "testlib.hpp"

using namespace mossdeck;
using namespace mossdeck::chat;
namespace fs = std::filesystem;

namespace {

const ChatFolders FOLDERS{"/d/chat", "/w", "/d/uploads", "/opt/md", "/d/custom"};

CommandParts parts(Mode mode) {
  CommandParts p;
  p.bin = "claude";
  p.mode = mode;
  p.prompt = "질문";
  p.model_arg = "claude-sonnet-4-5";
  p.perm_args = {"--permission-mode", "bypassPermissions"};
  p.effort_args = {"--effort", "high"};
  p.agents_args = {"--agents", "{}"};
  p.resume_sid = "s1";
  return p;
}

//! What a stream wrote, line by line; writes fail after `fail_after` of them.
struct Page {
  std::mutex mu;
  std::vector<std::string> chunks;
  std::size_t fail_after = SIZE_MAX;
  http::StreamWrite writer() {
    return [this](const std::string& s) {
      std::lock_guard<std::mutex> hold(mu);
      if (chunks.size() >= fail_after) return false;
      chunks.push_back(s);
      return true;
    };
  }
  std::size_t keepalives() {
    std::size_t n = 0;
    for (const auto& c : chunks) n += c == "\n";
    return n;
  }
  Json last() { return Json::parse(chunks.back()); }
};

struct FakeRun {
  testkit::TempDir log;
  SpawnOptions spawn(const std::string& prompt) {
    SpawnOptions o;
    o.argv = {(testkit::build_dir() / "fake_bin" / "claude").string(), "-p", prompt, "--output-format", "stream-json",
              "--verbose", "--no-session-persistence"};
    o.env_set = {{"FAKE_CLAUDE_LOG", log.path().string()}};
    return o;
  }
  //! The fake's recorded start (its pid).
  Json start() {
    for (const auto& e : fs::directory_iterator(log.path()))
      if (e.path().extension() == ".json") return Json::parse(testkit::read_file(e.path()));
    return Json();
  }
};

//! Runs `fn` (a stream over the fake) on its own thread; false when it has not returned
//! within `limit`. A stream that hangs is then freed by killing the fake's recorded
//! starts, so a failing test ends instead of blocking on the thread.
bool finishes(const std::function<void()>& fn, double limit_s, const fs::path& log) {
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(std::chrono::duration<double>(limit_s)) == std::future_status::ready) return true;
  for (const auto& e : fs::directory_iterator(log))
    if (e.path().extension() == ".json") {
      Json start = Json::parse(testkit::read_file(e.path()), nullptr, false);
      if (start.is_object() && start.contains("pid")) ::kill(-start["pid"].get<int>(), SIGKILL);
    }
  done.wait();
  return false;
}

}  // namespace

TEST(ChatArgv, EachModeInOrder) {
  const std::vector<std::string> head{"claude", "-p",        "질문",    "--output-format", "stream-json",
                                      "--include-partial-messages", "--verbose", "--model", "claude-sonnet-4-5"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> v = head;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  // Lite: a new unstored session whatever was asked; no folders, no settings, web search only.
  EXPECT_EQ(chat_argv(parts(Mode::lite), FOLDERS),
            with({"--no-session-persistence", "--setting-sources", "", "--system-prompt", LITE_CHAT_SYSTEM,
                  "--allowedTools", "WebSearch", "--permission-mode", "acceptEdits"}));
  EXPECT_EQ(chat_argv(parts(Mode::full), FOLDERS),
            with({"--add-dir", "/w", "--add-dir", "/d/uploads", "--permission-mode", "bypassPermissions", "--effort",
                  "high", "--agents", "{}", "--resume", "s1"}));
  EXPECT_EQ(chat_argv(parts(Mode::custom), FOLDERS),
            with({"--add-dir", "/w", "--add-dir", "/d/uploads", "--add-dir", "/opt/md", "--add-dir", "/d/custom",
                  "--permission-mode", "bypassPermissions", "--effort", "high", "--resume", "s1"}));
  CommandParts fresh = parts(Mode::full);
  fresh.resume_sid.clear();
  fresh.agents_args.clear();
  EXPECT_EQ(chat_argv(fresh, FOLDERS), with({"--add-dir", "/w", "--add-dir", "/d/uploads", "--permission-mode",
                                             "bypassPermissions", "--effort", "high"}));
}

TEST(ChatRequest, ModesAndTrim) {
  struct ModeCase {
    Json body;
    Mode want;
  };
  const std::vector<ModeCase> cases = {{{{"prompt", "x"}}, Mode::full},
                                       {{{"custom", true}}, Mode::custom},
                                       {{{"lite", true}, {"custom", true}}, Mode::lite},
                                       {{{"lite", "yes"}}, Mode::full}};
  for (const auto& c : cases) EXPECT_EQ(mode_of(parse_request(c.body)), c.want) << c.body.dump();
  ChatRequest rq = parse_request(Json{{"prompt", "  안녕 \n"}, {"account", " a1 "}, {"session_id", "s"}});
  EXPECT_EQ(rq.prompt, "안녕");
  EXPECT_EQ(rq.account, "a1");
  EXPECT_EQ(rq.session_id, "s");
  EXPECT_EQ(parse_request(Json::array()).prompt, "");
}

TEST(ChatStream, LinesUnchangedAndKeepAlivesInSilence) {
  FakeRun run;
  Page page;
  std::vector<std::string> active;
  std::size_t captured = 0;
  int cleared = 0;
  StreamHooks hooks{[&](std::string_view) { ++captured; },
                    [&](bool on) { active.push_back(on ? "on" : "off"); }, [&] { ++cleared; }};
  ASSERT_TRUE(finishes(
      [&] { stream_run(run.spawn("@@FAKE:text:앞@@ @@FAKE:sleep:1@@ @@FAKE:text:뒤@@"), page.writer(), 0.3, 1, hooks); },
      20, run.log.path()));
  EXPECT_GE(page.keepalives(), 2u);
  std::vector<std::string> lines;
  for (const auto& c : page.chunks)
    if (c != "\n") lines.push_back(c);
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_TRUE(text::ends_with(l, "}\n")) << l;  // one event, its line break kept
    EXPECT_NE(Json::parse(l).value("type", ""), "_error");
  }
  EXPECT_EQ(captured, lines.size());
  EXPECT_EQ(active, (std::vector<std::string>{"on", "off"}));
  EXPECT_EQ(cleared, 1);
}

TEST(ChatStream, ErrorLineOfAFailingCli) {
  struct ErrorCase {
    const char* name;
    std::string prompt;
    std::string want;  // the error text, or "" for a 1,500-character cut of the noise
  };
  const std::vector<ErrorCase> cases = {
      {"exit 1, nothing on stderr", "@@FAKE:exit:1@@", "발사 실패"},
      {"its stderr", "@@FAKE:stderr_text:boom\\n@@ @@FAKE:exit:2@@", "boom\n"},
      // 200 KiB on stderr before any output: read while the CLI runs, so nothing stalls.
      {"a flood of stderr", "@@FAKE:stderr:204800@@ @@FAKE:exit:1@@", ""},
  };
  for (const auto& c : cases) {
    FakeRun run;
    Page page;
    ASSERT_TRUE(finishes([&] { stream_run(run.spawn(c.prompt), page.writer(), 5, 1, {}); }, 30, run.log.path())) << c.name;
    Json e = page.last();
    EXPECT_EQ(e["type"], "_error") << c.name;
    const std::string err = e["error"].get<std::string>();
    if (c.want.empty())
      EXPECT_EQ(text::length(err), ERR_CHARS) << c.name;
    else
      EXPECT_EQ(err, c.want) << c.name;
  }
  // A CLI that cannot start says why.
  Page page;
  SpawnOptions missing;
  missing.argv = {"/nonexistent/claude", "-p", "x"};
  stream_run(missing, page.writer(), 5, 1, {});
  ASSERT_EQ(page.chunks.size(), 1u);
  EXPECT_EQ(page.last()["type"], "_error");
  EXPECT_FALSE(page.last()["error"].get<std::string>().empty());
}

TEST(ChatStream, APageThatLeavesEndsTheCli) {
  FakeRun run;
  Page page;
  page.fail_after = 1;  // the page takes one line, then is gone
  ASSERT_TRUE(finishes([&] { stream_run(run.spawn("@@FAKE:text:a@@ @@FAKE:text:b@@ @@FAKE:hang@@"), page.writer(), 5, 1, {}); },
                       20, run.log.path()));
  Json start = run.start();
  ASSERT_TRUE(start.contains("pid")) << start.dump();
  const int pid = start["pid"].get<int>();
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the CLI " << pid << " still runs";
  EXPECT_EQ(page.chunks.size(), 1u);  // no `_error` after the page left
}
