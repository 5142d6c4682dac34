// The desktop shells' shared core: window geometry, the pet tick, which board changes
// notify, the single-instance claim and its signalling port.
#include <gtest/gtest.h>

#include "core/geometry.hpp"
#include "core/instance.hpp"
#include "core/notices.hpp"
#include "core/tick.hpp"
#include "testlib.hpp"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace mossdeck::shell;

namespace {

bool eventually(const std::function<bool()>& f, double seconds = 3) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

}  // namespace

TEST(ShellGeometry, PetSitsInTheBottomRightCornerOfAnyScreen) {
  struct Case {
    Size screen, size;
    Rect want;
  };
  const Case cases[] = {
      {{1920, 1080}, PET_SIZE, {1636, 786, 260, 230}},
      {{1366, 768}, PET_SIZE, {1082, 474, 260, 230}},
      {{3840, 2160}, {70, 96}, {3746, 2000, 70, 96}},
      {{1920, 1080}, {900, 700}, {1496, 616, 400, 400}},  // never above the largest pet
      {{200, 150}, PET_SIZE, {0, 0, 260, 230}},           // a tiny screen keeps it on screen
  };
  for (const auto& c : cases) EXPECT_EQ(pet_rect(c.screen, c.size), c.want) << c.screen.w << "x" << c.screen.h;
}

TEST(ShellGeometry, MainWindowKeepsItsMinimumAndFitsLargerScreens) {
  struct Case {
    Size screen, want;
  };
  const Case cases[] = {
      {{1920, 1080}, {1440, 900}}, {{1280, 720}, {1280, 720}}, {{800, 480}, {960, 600}}, {{1440, 900}, {1440, 900}}};
  for (const auto& c : cases) EXPECT_EQ(main_window_size(c.screen), c.want) << c.screen.w << "x" << c.screen.h;
}

TEST(ShellGeometry, ResizeClampsEachSideAndKeepsTheBottomRightEdges) {
  const Rect at{1000, 500, 260, 230};  // right edge 1260, bottom edge 730
  struct Case {
    std::optional<double> w, h;
    Rect want;
  };
  const Case cases[] = {
      {20, 500, {1210, 330, 50, 400}},
      {std::nullopt, std::nullopt, {1190, 634, 70, 96}},
      {120.4, 150.6, {1140, 579, 120, 151}},
      {std::nan(""), 1e9, {1190, 330, 70, 400}},
  };
  for (const auto& c : cases) EXPECT_EQ(pet_resized(at, c.w, c.h), c.want);
}

TEST(ShellGeometry, DragMovesFromWhereThePointerWentDown) {
  EXPECT_EQ(PetDrag().drag(10, 10), std::nullopt);  // no "down" yet
  struct Case {
    bool y_up;
    double dx, dy;
    Rect want;
  };
  const Case cases[] = {
      {false, 30, -20, {1630, 766, 0, 0}},
      {true, 30, -20, {1630, 806, 0, 0}},  // the screen counts upwards
      {false, 0.6, std::nan(""), {1601, 786, 0, 0}},
  };
  for (const auto& c : cases) {
    PetDrag d(c.y_up);
    d.down(1600, 786);
    EXPECT_EQ(d.drag(c.dx, c.dy), c.want);
    EXPECT_EQ(d.drag(0, 0), (Rect{1600, 786, 0, 0}));  // each drag counts from the same "down"
  }
}

TEST(ShellTick, FollowsTheFlagsTickByTick) {
  struct Step {
    PetFlags flags;
    TickActions want;
  };
  TickActions none, create, show, hide, focus;
  create.create_pet = true;
  show.show_pet = true;
  hide.hide_pet = true;
  focus.show_main = true;
  TickActions hide_and_focus = hide;
  hide_and_focus.show_main = true;
  const Step steps[] = {
      {{false, false, false}, none},   // off: nothing to hide yet
      {{true, false, false}, create},  // switched on: made once
      {{true, false, false}, none},    // shown: left alone
      {{true, true, false}, hide},     // dismissed
      {{true, true, true}, focus},     // a click waits for no pet
      {{true, false, false}, show},    // dismiss cleared: the same window again
      {{false, false, true}, hide_and_focus},
      {{false, false, false}, none},
  };
  PetTick tick;
  int n = 0;
  for (const auto& s : steps) EXPECT_EQ(tick.step(s.flags), s.want) << "step " << n++;
}

TEST(ShellTick, AFailedCreationIsTriedAgainNextTick) {
  PetTick tick;
  EXPECT_TRUE(tick.step({true, false, false}).create_pet);
  tick.creation_failed();
  EXPECT_FALSE(tick.shown());
  EXPECT_TRUE(tick.step({true, false, false}).create_pet);
}

TEST(ShellNotices, AnnouncesEachArrivalAtReviewOrErrorOnce) {
  NoticeTracker t;
  struct Look {
    std::vector<CardState> board;
    std::vector<Notice> want;
  };
  const Look looks[] = {
      // The first look is a baseline: a card already waiting was told by the last run.
      {{{1, "review", "old"}, {2, "running", "build"}}, {}},
      {{{1, "review", "old"}, {2, "running", "build"}}, {}},
      {{{1, "review", "old"}, {2, "review", "build"}}, {{2, "#2 build", NOTICE_REVIEW_BODY}}},
      {{{1, "review", "old"}, {2, "review", "build"}}, {}},
      // Answered, ran again, and failed; a new card that went straight to review.
      {{{1, "review", "old"}, {2, "todo", "build"}}, {}},
      {{{1, "review", "old"}, {2, "error", "build"}, {3, "review", "ask"}},
       {{2, "#2 build", NOTICE_ERROR_BODY}, {3, "#3 ask", NOTICE_REVIEW_BODY}}},
      // Done and running cards are not announced; review straight to error is.
      {{{1, "error", "old"}, {2, "done", "build"}, {3, "running", "ask"}}, {{1, "#1 old", NOTICE_ERROR_BODY}}},
      // A card removed and gone from the list is forgotten.
      {{{2, "done", "build"}}, {}},
      {{{1, "error", "old"}, {2, "done", "build"}}, {{1, "#1 old", NOTICE_ERROR_BODY}}},
  };
  int n = 0;
  for (const auto& l : looks) EXPECT_EQ(t.update(l.board), l.want) << "look " << n++;
}

TEST(ShellInstance, StartStepsOfFreshAndRestartedShells) {
  struct Case {
    bool claimed, restarted;
    double waited;
    StartStep want;
  };
  const Case cases[] = {
      {true, false, 0, StartStep::serve},
      {true, true, 3, StartStep::serve},
      {false, false, 0, StartStep::hand_over},
      {false, true, 0, StartStep::retry},  // never hands over to its own predecessor at once
      {false, true, RESTART_CLAIM_SECONDS - 0.1, StartStep::retry},
      {false, true, RESTART_CLAIM_SECONDS, StartStep::hand_over},
  };
  for (const auto& c : cases)
    EXPECT_EQ(start_step(c.claimed, c.restarted, c.waited), c.want) << c.claimed << c.restarted << c.waited;
}

TEST(ShellInstance, SignalPortIsOneAboveTheServerPort) {
  EXPECT_EQ(signal_port(8787), 8788);
  EXPECT_EQ(signal_port(65534), 65535);
  EXPECT_EQ(signal_port(65535), 0);
  EXPECT_EQ(signal_port(0), 0);
}

TEST(ShellInstance, OneClaimPerPortAndEachConnectionSignalsOnce) {
  const int port = mossdeck::testkit::free_port();
  SignalListener first;
  ASSERT_TRUE(first.claim(port));
  // A re-executed shell must not inherit the claim.
  EXPECT_TRUE(::fcntl(first.fd(), F_GETFD) & FD_CLOEXEC);
  SignalListener second;
  EXPECT_FALSE(second.claim(port));

  std::atomic<int> signals{0};
  first.start([&] { ++signals; });
  EXPECT_TRUE(signal_instance(port));
  EXPECT_TRUE(signal_instance(port));
  EXPECT_TRUE(eventually([&] { return signals == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(signals, 2);

  // Closed (as before a restart): nobody answers, and the port can be claimed again.
  first.close();
  EXPECT_FALSE(signal_instance(port, 0.5));
  EXPECT_TRUE(second.claim(port));
}

TEST(ShellInstance, AThrowingHandlerDoesNotEndTheListener) {
  const int port = mossdeck::testkit::free_port();
  SignalListener l;
  ASSERT_TRUE(l.claim(port));
  std::atomic<int> calls{0};
  l.start([&] {
    if (++calls == 1) throw std::runtime_error("window gone");
  });
  EXPECT_TRUE(signal_instance(port));
  EXPECT_TRUE(eventually([&] { return calls == 1; }));
  EXPECT_TRUE(signal_instance(port));
  EXPECT_TRUE(eventually([&] { return calls == 2; }));
}
