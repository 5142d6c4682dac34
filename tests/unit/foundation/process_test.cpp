#include "foundation/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "testlib.hpp"

using namespace mossdeck;
namespace fs = std::filesystem;

namespace {

struct Run {
  std::vector<std::string> lines;
  ExitInfo info;
  double seconds = 0;
};

Run pump(SpawnOptions o, PumpOptions po = {}) {
  std::string err;
  auto child = ChildProcess::spawn(o, err);
  EXPECT_TRUE(child) << err;
  Run r;
  if (!child) return r;
  auto t0 = std::chrono::steady_clock::now();
  r.info = child->pump([&](std::string_view l) { r.lines.emplace_back(l); }, po);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_FALSE(child->alive());
  return r;
}

SpawnOptions sh(const std::string& script) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

// A killed orphan may linger as a zombie until init reaps it; that is not alive.
bool process_exists(int pid) {
  std::string stat = testkit::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

TEST(Process, LinesExitCodeAndStderrAreSeparate) {
  auto r = pump(sh("echo one; printf 'two\\nthree'; echo oops >&2; exit 3"));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(r.info.exit_code, 3);
  EXPECT_EQ(r.info.err, "oops\n");
  EXPECT_FALSE(r.info.timed_out);
}

TEST(Process, ArgumentsAreNeverAShellLine) {
  SpawnOptions o;
  o.argv = {"/bin/echo", "$(touch /tmp/never)", "; rm -rf /", "a b"};
  auto r = pump(o);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0], "$(touch /tmp/never) ; rm -rf / a b");
}

TEST(Process, WorkingFolderEnvironmentAndStdin) {
  testkit::TempDir dir;
  SpawnOptions o = sh("pwd; echo \"$FRW_CARD\"; wc -c | tr -d ' '");
  o.cwd = dir.path();
  o.env_set = {{"FRW_CARD", "42"}};
  o.stdin_data = std::string(300000, 'x');  // larger than a pipe buffer
  auto r = pump(o);
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(fs::canonical(r.lines[0]), fs::canonical(dir.path()));
  EXPECT_EQ(r.lines[1], "42");
  EXPECT_EQ(r.lines[2], "300000");
}

TEST(Process, GrandchildHoldingStdoutDoesNotKeepTheRunAlive) {
  // The child exits at once; its background grandchild keeps both pipes open for a minute.
  auto r = pump(sh("sleep 60 & echo $!; echo done"));
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[1], "done");
  EXPECT_EQ(r.info.exit_code, 0);
  EXPECT_LT(r.seconds, 5.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int grandchild = std::stoi(r.lines[0]);
  EXPECT_FALSE(process_exists(grandchild)) << "the group kill must end what the run left behind";
}

TEST(Process, TimeLimitKillsTheGroup) {
  PumpOptions po;
  po.timeout = 0.3;
  auto r = pump(sh("echo start; sleep 30"), po);
  EXPECT_TRUE(r.info.timed_out);
  EXPECT_EQ(r.info.signal, SIGKILL);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"start"}));
  EXPECT_LT(r.seconds, 5.0);
}

TEST(Process, FloodOfStderrNeverStallsAndIsCapped) {
  PumpOptions po;
  po.stderr_cap = 1000;
  auto r = pump(sh("head -c 5000000 /dev/zero | tr '\\0' e >&2; echo finished"), po);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"finished"}));
  EXPECT_EQ(r.info.err.size(), 1000u);
}

TEST(Process, OverlongLinesAreDroppedWholeAndTheRestStays) {
  PumpOptions po;
  po.max_line = 1000;
  auto r = pump(sh("echo a; head -c 5000 /dev/zero | tr '\\0' x; echo; echo b"), po);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.info.dropped_lines, 1u);
}

TEST(Process, KillGroupFromAnotherThreadEndsThePump) {
  std::string err;
  auto child = ChildProcess::spawn(sh("sleep 30"), err);
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->alive());
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child->kill_group();
  });
  auto info = child->pump([](std::string_view) {});
  stopper.join();
  EXPECT_EQ(info.signal, SIGKILL);
  EXPECT_FALSE(child->alive());
  child->kill_group();  // after reaping: a no-op, never a recycled pid
}

TEST(Process, StartFailuresAreReported) {
  testkit::TempDir dir;
  struct Case { SpawnOptions o; std::string expect; } cases[] = {
      {SpawnOptions{{"definitely-not-a-program-xyz"}}, "definitely-not-a-program-xyz"},
      {SpawnOptions{{(dir / "missing").string()}}, "missing"},
      {SpawnOptions{{"/bin/true"}, dir / "no-such-folder"}, "no-such-folder"},
  };
  testkit::write_file(dir / "not-exec", "#!/bin/sh\n");
  cases[1].o.argv = {(dir / "not-exec").string()};
  cases[1].expect = "not-exec";
  for (auto& c : cases) {
    std::string err;
    EXPECT_FALSE(ChildProcess::spawn(c.o, err));
    EXPECT_NE(err.find(c.expect), std::string::npos) << err;
  }
}

TEST(Process, RunCaptureAndWhich) {
  auto r = run_capture(sh("echo out; echo err >&2"), 5);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(which("sh", "/nonexistent:/bin"), "/bin/sh");
  EXPECT_EQ(which("sh", "/nonexistent"), "");
}
