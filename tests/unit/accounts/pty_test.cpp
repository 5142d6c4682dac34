// A child on a pseudo-terminal: its terminal is all it holds, its controlling side never
// leaks into other children, and closing and writing are serialised.
#include <gtest/gtest.h>

#include "foundation/process.hpp"
#include "foundation/pty.hpp"

#include <signal.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

using namespace mossdeck;

namespace {

//! Read the terminal until `want` shows up or the child side ends.
std::string read_until(PtyChild& p, const std::string& want, double seconds = 10) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end && out.find(want) == std::string::npos) {
    if (p.read(0.2, out) == ChildProcess::Read::end) break;
  }
  return out;
}

std::shared_ptr<PtyChild> start(const std::string& script) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", script};
  std::string error;
  auto p = PtyChild::spawn(o, error);
  EXPECT_TRUE(p) << error;
  return p;
}

}  // namespace

TEST(Pty, AllThreeStreamsAreOneTerminalTheChildLeadsItsSessionAndReadsTypedInput) {
  auto p = start(
      "t0=$(readlink /proc/$$/fd/0); t1=$(readlink /proc/$$/fd/1); t2=$(readlink /proc/$$/fd/2);"
      "case $t0 in /dev/pts/*) [ \"$t0\" = \"$t1\" ] && [ \"$t1\" = \"$t2\" ] && echo same-tty;; esac;"
      "[ $(ps -o sid= -p $$) -eq $$ ] && echo leader;"
      "read x; echo got:$x");
  ASSERT_TRUE(p);
  std::string out = read_until(*p, "leader");
  EXPECT_NE(out.find("same-tty"), std::string::npos) << out;
  EXPECT_NE(out.find("leader"), std::string::npos) << out;
  std::string error;
  ASSERT_TRUE(p->write("hello\n", error)) << error;
  out = read_until(*p, "got:hello");
  EXPECT_NE(out.find("got:hello"), std::string::npos) << out;
  EXPECT_EQ(p->wait(), 0);
}

TEST(Pty, TheChildHoldsNoDescriptorButItsTerminal) {
  SpawnOptions o;
  o.argv = {"ls", "-l", "/proc/self/fd"};
  std::string error;
  auto p = PtyChild::spawn(o, error);
  ASSERT_TRUE(p) << error;
  std::string out = read_until(*p, "\x04", 5);
  p->wait();
  // Every descriptor is the terminal, except the one `ls` reads the folder with (the test
  // itself inherited others, which the child must not hold).
  std::set<int> fds;
  for (const char* line = out.c_str(); *line;) {
    std::string l(line, std::strcspn(line, "\n"));
    line += l.size() + (line[l.size()] ? 1 : 0);
    auto arrow = l.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::string target = l.substr(arrow + 4);
    while (!target.empty() && (target.back() == '\r' || target.back() == ' ')) target.pop_back();
    std::size_t sp = l.rfind(' ', arrow - 1);
    int fd = std::stoi(l.substr(sp + 1, arrow - sp - 1));
    if (target.rfind("/proc/", 0) == 0) continue;
    EXPECT_EQ(target.rfind("/dev/pts/", 0), 0u) << fd << " " << target;
    fds.insert(fd);
  }
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2})) << out;
}

TEST(Pty, OtherChildrenNeverInheritTheControllingSide) {
  auto p = start("sleep 30");
  ASSERT_TRUE(p);
  SpawnOptions o;
  // What the test itself inherited may be open too; the terminal's controlling side is not.
  o.argv = {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do readlink $f; done"};
  CaptureResult r = run_capture(o, 10);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.out.find("ptmx"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("/dev/pts/"), std::string::npos) << r.out;
  p->kill_group();
  p->wait();
}

TEST(Pty, KillEndsTheWholeSessionGroupAndAClosedTerminalTakesNoMoreInput) {
  auto p = start("sleep 300 & echo bg:$!; wait");
  ASSERT_TRUE(p);
  std::string out = read_until(*p, "\n");
  auto at = out.find("bg:");
  ASSERT_NE(at, std::string::npos) << out;
  int bg = std::stoi(out.substr(at + 3));
  p->kill_group();
  p->wait();
  EXPECT_EQ(p->exit_code(), -1);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(bg, 0) != 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
  p->close_terminal();
  p->close_terminal();  // a second close touches nothing
  std::string error;
  EXPECT_FALSE(p->write("late\n", error));
  EXPECT_EQ(error, "terminal closed");
  std::string chunk;
  EXPECT_EQ(p->read(0.1, chunk), ChildProcess::Read::end);
}
