#include <gtest/gtest.h>

#include "fixture.hpp"
#include "scheduling/next_run.hpp"
#include "scheduling/scheduler.hpp"

using namespace mossdeck;
using namespace mossdeck::schedtest;
namespace sc = mossdeck::scheduling;

namespace {

struct Case {
  const char* kind;
  std::string value;
  double base;
  double want;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(sc::calc_next(c.kind, c.value, c.base), c.want) << c.kind << " '" << c.value << "' from " << c.base;
}

// 2026-12-16 is a Wednesday.
const double WED_0859 = utc(2026, 12, 16, 8, 59);
const double WED_0900 = utc(2026, 12, 16, 9, 0);
const double WED_1900 = utc(2026, 12, 16, 19, 0);

}  // namespace

TEST(NextRun, DailyFiresTodayUntilTheTimeThenTomorrow) {
  ScopedTz tz("UTC");
  expect_cases({
      {"daily", "09:00", WED_0859, WED_0900},
      {"daily", "09:00", WED_0900, WED_0900 + 86400},
      {"daily", "09:00", WED_0900 - 0.5, WED_0900},
      {"daily", "23:59", WED_1900, utc(2026, 12, 16, 23, 59)},
      {"daily", "0:5", WED_1900, utc(2026, 12, 17, 0, 5)},
      {"daily", " 7 : 30 ", WED_1900, utc(2026, 12, 17, 7, 30)},
  });
}

TEST(NextRun, DailyValuesThatCannotBeReadOrAreOutOfRangeFallBackToNine) {
  ScopedTz tz("UTC");
  for (std::string v : {"25:00", "9:60", "24:00", "-1:00", "9:-5", "abc", "", "09", "09:00:00", "9.5:00", "x:10",
                        "99999999999999999999:00"})
    EXPECT_EQ(sc::calc_next("daily", v, WED_0859), WED_0900) << v;
}

TEST(NextRun, WeeklyTakesTheEarliestChosenWeekday) {
  ScopedTz tz("UTC");
  expect_cases({
      // Wednesday 19:00: Friday 18:30 comes before next Monday and next Wednesday.
      {"weekly", "0,2,4:18:30", WED_1900, utc(2026, 12, 18, 18, 30)},
      // Later the same day, and the same moment a week on once it has passed.
      {"weekly", "2:18:30", utc(2026, 12, 16, 18, 0), utc(2026, 12, 16, 18, 30)},
      {"weekly", "2:18:30", utc(2026, 12, 16, 18, 30), utc(2026, 12, 23, 18, 30)},
      // 7 reduces to Monday; negative weekdays reduce into 0–6 (−1 is Sunday, −8 too).
      {"weekly", "7:08:00", WED_1900, utc(2026, 12, 21, 8, 0)},
      {"weekly", "-1:10:00", WED_1900, utc(2026, 12, 20, 10, 0)},
      {"weekly", "-8:10:00", WED_1900, utc(2026, 12, 20, 10, 0)},
      {"weekly", "6, 5 ,:07:00", WED_1900, utc(2026, 12, 19, 7, 0)},
      // Blank weekdays are skipped; none at all means Monday at the given time.
      {"weekly", " , :08:00", WED_1900, utc(2026, 12, 21, 8, 0)},
  });
}

TEST(NextRun, WeeklyValuesThatCannotBeReadFallBackToMondayNine) {
  ScopedTz tz("UTC");
  const double monday_nine = utc(2026, 12, 21, 9, 0);
  for (std::string v : {"x:08:00", "", "0,2", "0:08", "0:25:00", "0:09:60", "1:-1:00", "0,x:08:00", "1.5:08:00"})
    EXPECT_EQ(sc::calc_next("weekly", v, WED_1900), monday_nine) << v;
}

TEST(NextRun, IntervalIsMinutesFromTheBaseWithItsFallbacks) {
  ScopedTz tz("UTC");
  const double b = WED_0900 + 0.25;
  expect_cases({
      {"interval", "30", b, b + 1800},
      {"interval", " +5 ", b, b + 300},
      {"interval", "0", b, b + 60},     // less than a minute counts as one
      {"interval", "-40", b, b + 60},
      {"interval", "abc", b, b + 3600}, // unreadable: an hour
      {"interval", "1.5", b, b + 3600},
      {"interval", "", b, b + 3600},
      // Too large to read, or so large that the time would leave the calendar: an hour.
      {"interval", "99999999999999999999", b, b + 3600},
      {"interval", "9223372036854775807", b, b + 3600},
      {"interval", "153722867280912930", b, b + 3600},
      // Any kind that is not daily or weekly is an interval.
      {"hourly", "10", b, b + 600},
      {"", "10", b, b + 600},
  });
}

TEST(NextRun, LocalTimeFollowsTz) {
  {
    ScopedTz tz("Asia/Seoul");  // UTC+9: 09:00 there is 00:00 UTC
    EXPECT_EQ(sc::calc_next("daily", "09:00", utc(2026, 12, 16, 1, 0)), utc(2026, 12, 17, 0, 0));
    // 23:30 UTC on Wednesday is already Thursday 08:30 in Seoul: Thursday's 09:00 is next.
    EXPECT_EQ(sc::calc_next("weekly", "3:09:00", utc(2026, 12, 16, 23, 30)), utc(2026, 12, 17, 0, 0));
  }
  {
    ScopedTz tz("America/New_York");
    // Winter: UTC−5.
    EXPECT_EQ(sc::calc_next("daily", "09:00", utc(2026, 12, 16, 12, 0)), utc(2026, 12, 16, 14, 0));
    // Days are added as fixed seconds: from Saturday 7 March 2026 (EST), Sunday's 09:00 is
    // taken as Saturday 09:00 EST plus one day, i.e. 10:00 EDT after the change.
    EXPECT_EQ(sc::calc_next("weekly", "6:09:00", utc(2026, 3, 7, 15, 0)), utc(2026, 3, 8, 14, 0));
    // The day's own moment is the C library's: 09:00 on the first EDT day is 13:00 UTC.
    EXPECT_EQ(sc::calc_next("daily", "09:00", utc(2026, 3, 8, 12, 0)), utc(2026, 3, 8, 13, 0));
  }
}

TEST(NextRun, ValuesAreNormalised) {
  EXPECT_EQ(sc::normal_kind("daily"), "daily");
  EXPECT_EQ(sc::normal_kind("weekly"), "weekly");
  for (const char* k : {"interval", "monthly", "", "Daily"}) EXPECT_EQ(sc::normal_kind(k), "interval") << k;
  EXPECT_STREQ(sc::default_value("interval"), "60");
  EXPECT_STREQ(sc::default_value("daily"), "09:00");
  EXPECT_STREQ(sc::default_value("weekly"), "0:09:00");
}

TEST(NextRun, FiringTimesKeepThePaceAndStopAtTheEnd) {
  ScopedTz tz("UTC");
  auto t = sc::firing_times("interval", "30", WED_0900, WED_0900 + 7200, 100);
  EXPECT_EQ(t, (std::vector<double>{WED_0900, WED_0900 + 1800, WED_0900 + 3600, WED_0900 + 5400}));
  EXPECT_EQ(sc::firing_times("interval", "1", WED_0900, WED_0900 + 86400, 5).size(), 5u);
  auto d = sc::firing_times("daily", "09:00", WED_0900, WED_0900 + 3 * 86400, 100);
  EXPECT_EQ(d, (std::vector<double>{WED_0900, WED_0900 + 86400, WED_0900 + 2 * 86400}));
}

TEST(SchedulerTick, PositiveRealsOnlyElseTwentySeconds) {
  struct {
    const char* text;
    double want;
  } cases[] = {{"", 20}, {"0.2", 0.2}, {"5", 5}, {"1e-1", 0.1}, {"0", 20}, {"-3", 20}, {"abc", 20},
               {"2s", 20}, {"nan", 20}, {"inf", 20}, {"0.0000001", sc::MIN_TICK}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(sc::parse_tick(c.text), c.want) << c.text;
}
