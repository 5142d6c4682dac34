// The marks of running CLI children: what a start after a crash kills, and what it must
// never kill (a recycled pid, a group whose start time does not match, the runs of an
// instance that is still alive).
#include "engine/run_marks.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "reliability.hpp"

using mossdeck::engine::process_start_time;
using mossdeck::engine::RunMarks;
using namespace reliability;

namespace {

//! A child leading its own group, as the runner starts the CLI; with `grandchild` it
//! forks a member of its group that carries FRW_CARD and then, when `leader_exits`, the
//! leader ends and leaves the member behind. Answers the leader's and the member's pids.
std::pair<int, int> start_group(long long card, bool grandchild, bool leader_exits, bool card_env = true) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t leader = ::fork();
  if (leader == 0) {
    ::setsid();
    if (card_env) ::setenv("FRW_CARD", std::to_string(card).c_str(), 1);
    pid_t member = 0;
    if (grandchild) {
      member = ::fork();
      if (member == 0) {
        // environ is read from /proc, so exec a program that keeps it.
        ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
        _exit(127);
      }
    }
    ssize_t w = ::write(fds[1], &member, sizeof member);
    (void)w;
    if (leader_exits) _exit(0);
    ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[1]);
  pid_t member = 0;
  EXPECT_EQ(::read(fds[0], &member, sizeof member), static_cast<ssize_t>(sizeof member));
  ::close(fds[0]);
  if (leader_exits) ::waitpid(leader, nullptr, 0);
  // Let the exec happen, so /proc shows the new program's environment.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return {leader, member};
}

void reap(int pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

//! Alive for the kill's purpose: our own children stay zombies until reaped.
bool running(int pid) { return alive(pid); }

}  // namespace

TEST(RunMarks, StartTimeIsReadFromProc) {
  auto self = process_start_time(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_GT(*self, 0u);
  EXPECT_FALSE(process_start_time(0).has_value());
  EXPECT_FALSE(process_start_time(-1).has_value());
}

TEST(RunMarks, AMarkOfAFinishedRunIsGone) {
  TempDir d;
  RunMarks marks(d / "running");
  auto [leader, member] = start_group(7, false, false);
  ASSERT_TRUE(marks.add(7, leader));
  std::string mark = read_file(d / "running" / "7");
  EXPECT_EQ(mark, std::to_string(leader) + " " + std::to_string(*process_start_time(leader)) + "\n");
  // A stopped run that ends after the card's next run began leaves the next run's mark.
  marks.remove(7, leader + 1);
  EXPECT_EQ(read_file(d / "running" / "7"), mark);
  marks.remove(7, leader);
  EXPECT_FALSE(fs::exists(d / "running" / "7"));
  EXPECT_EQ(marks.claim_and_kill_leftovers(), 0);
  EXPECT_TRUE(running(leader)) << "a run without a mark is not touched";
  reap(leader);
}

TEST(RunMarks, LeftoversOfACrashAreKilled) {
  TempDir d;
  std::vector<int> pids;
  {
    RunMarks crashed(d / "running");  // the process that died
    auto [l1, m1] = start_group(1, true, false);  // a hung CLI with a child
    auto [l2, m2] = start_group(2, true, true);   // the CLI died, its child lives on
    ASSERT_TRUE(crashed.add(1, l1));
    // The leader of 2 is gone already; its mark was written while it ran.
    write_file(d / "running" / "2", std::to_string(l2) + " 1\n");
    write_file(d / "running" / "5.tmp.99.abcd", "half a mark");
    pids = {l1, m1, m2};
    for (int p : pids) ASSERT_TRUE(running(p));
  }
  RunMarks next(d / "running");
  EXPECT_EQ(next.claim_and_kill_leftovers(), 2);
  for (int p : pids) {
    EXPECT_TRUE(eventually([&] { return !running(p); }, 3)) << p;
    ::waitpid(p, nullptr, WNOHANG);
  }
  for (const auto& e : fs::directory_iterator(d / "running"))
    EXPECT_EQ(e.path().filename(), ".lock") << "every mark is removed";
  for (int p : pids) reap(p);
}

TEST(RunMarks, WhatCannotBeProvedOursIsNeverKilled) {
  TempDir d;
  // A mark whose pid now names another process (its start time differs).
  auto [other, unused] = start_group(3, false, false);
  write_file(d / "running" / "3", std::to_string(other) + " " + std::to_string(*process_start_time(other) + 1) + "\n");
  // A leader gone, and a member of its group without the card's FRW_CARD.
  auto [gone, stranger] = start_group(4, true, true, false);
  write_file(d / "running" / "4", std::to_string(gone) + " 1\n");
  // A mark naming a process that started before the run did.
  auto [early_leader, early_member] = start_group(6, true, true);
  write_file(d / "running" / "6",
             std::to_string(early_leader) + " " + std::to_string(*process_start_time(early_member) + 1000) + "\n");
  // Marks that are not marks.
  write_file(d / "running" / "8", "garbage");
  write_file(d / "running" / "9", "1 1\n");  // init's group
  RunMarks marks(d / "running");
  EXPECT_EQ(marks.claim_and_kill_leftovers(), 0);
  for (int p : {other, stranger, early_member}) EXPECT_TRUE(running(p)) << p;
  for (const char* m : {"3", "4", "6", "8", "9"}) EXPECT_FALSE(fs::exists(d / "running" / m)) << m;
  for (int p : {other, stranger, early_member}) reap(p);
}

TEST(RunMarks, ASecondInstanceLeavesTheFirstOnesRunsAlone) {
  TempDir d;
  RunMarks first(d / "running");
  EXPECT_EQ(first.claim_and_kill_leftovers(), 0);
  auto [leader, member] = start_group(11, false, false);
  ASSERT_TRUE(first.add(11, leader));
  RunMarks second(d / "running");
  EXPECT_EQ(second.claim_and_kill_leftovers(), -1);
  EXPECT_TRUE(running(leader));
  EXPECT_TRUE(fs::exists(d / "running" / "11"));
  reap(leader);
}

TEST(RunMarks, NoFolderMeansNoMarks) {
  RunMarks off{fs::path()};
  EXPECT_FALSE(off.add(1, ::getpid()));
  EXPECT_EQ(off.claim_and_kill_leftovers(), 0);
}
