/*
 * Runs real programs, mostly /bin/sh scripts, to check how a child process is started, read,
 * limited and ended. A child is spawned first and then pumped: the pump hands over standard output
 * line by line, collects standard error, and returns once the child is over, with the exit code or
 * the signal. The tests cover what could make that hang or lose data: large input, floods of
 * errors, overlong lines, grandchildren holding the pipes, time limits and kills from another
 * thread. The last test is about file modes, where the umask shared by all threads matters.
 */
#include "foundation/process.hpp"

#include "foundation/filemode.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

// Spawns and pumps in one go. A failed start is recorded as a test failure and gives an empty Run,
// so callers check the number of lines before indexing. The lines are copied into strings, since a
// string_view does not own its text. After the pump the child must no longer be alive.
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
  // The state letter follows the command name, which is in parentheses and may itself contain one,
  // so the last ")" is searched for. In "123 (sleep) S 1" the letter is two places after it.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

TEST(Process, LinesExitCodeAndStderrAreSeparate) {
  // "three" has no line end and must still arrive as a line when the output closes. Standard error
  // is kept as raw text, with its line end.
  auto r = pump(sh("echo one; printf 'two\\nthree'; echo oops >&2; exit 3"));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(r.info.exit_code, 3);
  EXPECT_EQ(r.info.err, "oops\n");
  EXPECT_FALSE(r.info.timed_out);
}

TEST(Process, ArgumentsAreNeverAShellLine) {
  SpawnOptions o;
  // A shell would run or split these texts; as plain arguments they reach echo untouched, and echo
  // joins them with single blanks into one line.
  o.argv = {"/bin/echo", "$(touch /tmp/never)", "; rm -rf /", "a b"};
  auto r = pump(o);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0], "$(touch /tmp/never) ; rm -rf / a b");
}

TEST(Process, WorkingFolderEnvironmentAndStdin) {
  testkit::TempDir dir;
  // wc prints only after its input has ended, so the third line also proves that standard input is
  // closed once the data is written.
  SpawnOptions o = sh("pwd; echo \"$FRW_CARD\"; wc -c | tr -d ' '");
  o.cwd = dir.path();
  o.env_set = {{"FRW_CARD", "42"}};
  o.stdin_data = std::string(300000, 'x');  // larger than a pipe buffer
  auto r = pump(o);
  ASSERT_EQ(r.lines.size(), 3u);
  // Both sides are resolved because the temporary folder may lie behind a symbolic link, which pwd
  // may show in another form.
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
  // Waiting for the pipes to close would take the full 60 seconds of the sleep.
  EXPECT_LT(r.seconds, 5.0);
  // A short wait for the kill to take effect before the process is looked up; its number is the
  // first line, printed from $!.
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
  // What was printed before the limit is still delivered.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"start"}));
  EXPECT_LT(r.seconds, 5.0);
}

TEST(Process, FloodOfStderrNeverStallsAndIsCapped) {
  PumpOptions po;
  po.stderr_cap = 1000;
  // Five million bytes are far more than a pipe holds, so the script reaches its last echo only if
  // standard error is still read after the cap of 1000 bytes is full.
  auto r = pump(sh("head -c 5000000 /dev/zero | tr '\\0' e >&2; echo finished"), po);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"finished"}));
  EXPECT_EQ(r.info.err.size(), 1000u);
}

TEST(Process, OverlongLinesAreDroppedWholeAndTheRestStays) {
  PumpOptions po;
  po.max_line = 1000;
  // The line of 5000 characters is over the limit of 1000. It is not delivered in part but counted
  // in dropped_lines, and reading goes on at the next line.
  auto r = pump(sh("echo a; head -c 5000 /dev/zero | tr '\\0' x; echo; echo b"), po);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.info.dropped_lines, 1u);
}

TEST(Process, KillGroupFromAnotherThreadEndsThePump) {
  std::string err;
  auto child = ChildProcess::spawn(sh("sleep 30"), err);
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->alive());
  // The delay gives the pump time to be waiting for output when the kill comes; otherwise the
  // sleep would last 30 seconds.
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
  // The last row has a program that exists and a working folder that does not: the message must
  // name the folder, not the program.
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
  // Captured output has lost its final line end, whereas err keeps it.
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err\n");
  // The folder that does not exist is passed over and the search goes on with the next one.
  EXPECT_EQ(which("sh", "/nonexistent:/bin"), "/bin/sh");
  EXPECT_EQ(which("sh", "/nonexistent"), "");
}

TEST(Process, ChildrenGetTheUsersFileModesWhileOursStayPrivate) {
  testkit::TempDir dir;
  const mode_t outer = ::umask(022);  // the user's mask, as a login shell sets it
  // Must come after the umask call above: the mask in force at this point is the one remembered
  // for the children, as the check on user_umask() shows.
  adopt_private_umask();
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  // Asks for 0666, so the resulting mode shows the mask in force at that moment: 0600 under the
  // private one, 0644 if the user's 022 were set for the whole process.
  auto create = [](const fs::path& p) { ::close(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)); };
  ASSERT_EQ(user_umask(), std::optional<unsigned>(022));

  // Children see the user's mask, from any thread; a file of ours made meanwhile stays private.
  std::atomic<bool> spawning{true};
  std::vector<std::string> masks;
  // The mask belongs to the process, not to a thread. Setting it in the parent around a start
  // would leak into the files made by the loop below, which runs meanwhile and makes at least 20.
  std::thread spawner([&] {
    for (int i = 0; i < 40; ++i) masks.push_back(run_capture(sh("umask"), 5).out);
    spawning = false;
  });
  int made = 0;
  while (spawning || made < 20) create(dir / ("ours-" + std::to_string(made++)));
  spawner.join();
  // Once more from the main thread, after the join, since until then the vector belongs to the
  // spawner.
  masks.push_back(run_capture(sh("umask"), 5).out);
  for (const auto& m : masks) EXPECT_EQ(m, "0022");
  for (int i = 0; i < made; ++i) ASSERT_EQ(mode_of(dir / ("ours-" + std::to_string(i))), 0600u) << i;

  // Folders made in the user's places get the user's mode; an existing parent keeps its own.
  fs::create_directories(dir / "work");
  ::chmod((dir / "work").c_str(), 0750);
  std::error_code ec;
  // "work" was given 0750, which neither mask would produce, so a change to the existing parent
  // would be noticed. The two new levels get 0777 without 022, that is 0755.
  EXPECT_TRUE(create_user_dirs(dir / "work/진행상황/deeper", ec)) << ec.message();
  EXPECT_EQ(mode_of(dir / "work"), 0750u);
  EXPECT_EQ(mode_of(dir / "work/진행상황"), 0755u);
  EXPECT_EQ(mode_of(dir / "work/진행상황/deeper"), 0755u);
  // The ordinary call still works under the private mask: 0777 without 077 is 0700.
  fs::create_directories(dir / "private", ec);
  EXPECT_EQ(mode_of(dir / "private"), 0700u);
  ::umask(outer);
}
