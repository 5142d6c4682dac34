#include "usage/kst.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace mossdeck::usage {
namespace {

using Json = nlohmann::ordered_json;

struct DayCase {
  const char* timestamp;
  const char* day;
};

TEST(KstDay, TimestampsAroundMidnightAndMalformedOnes) {
  const DayCase cases[] = {
      {"2025-03-01T23:30:00.000Z", "2025-03-02"},  // 08:30 on 2 March in Seoul
      {"2025-03-01T14:59:59.999Z", "2025-03-01"},
      {"2025-03-01T15:00:00.000Z", "2025-03-02"},
      {"2024-12-31T15:00:00Z", "2025-01-01"},
      {"2024-02-28T15:00:00Z", "2024-02-29"},
      {"2025-02-28T15:00:00Z", "2025-03-01"},
      {"2025-03-01T20:00:00", "2025-03-02"},        // no zone letter: still read as UTC
      {"2025-03-01t20:00:00Z", "2025-03-02"},       // the letter T in either case
      {"2025-3-1T20:2:3", "2025-03-02"},            // one-digit fields parse
      {"2025-3-1T20:2:3Z", "2025-3-1T2"},           // ... but the Z is then left over
      {"2025-03- 1T20:00:00", "2025-03-02"},        // so does a blank-led day
      {"2025-3-1T1:2:3.000Z", "2025-3-1T1"},        // 19 characters with data left over
      {"2025-02-30T10:00:00Z", "2025-02-30"},       // no such day: first 10 characters
      {"2025-03-01T24:00:00Z", "2025-03-01"},
      {"2025-03-01T10:00:60Z", "2025-03-01"},       // no leap seconds
      {"0000-01-01T00:00:00Z", "0000-01-01"},
      {"9999-12-31T20:00:00Z", "9999-12-31"},       // beyond the last representable day
      {"garbage", "garbage"},
      {"yesterday at noon", "yesterday "},
      {"", ""},
      {"２０２５-03-01T10:00:00Z", "２０２５-03-01"},  // ten characters, not ten bytes
  };
  for (const DayCase& c : cases) EXPECT_EQ(kst_day(std::string_view(c.timestamp)), c.day) << c.timestamp;
}

TEST(KstDay, OnlyTextHasADay) {
  EXPECT_EQ(kst_day_value(Json("2025-03-01T23:30:00Z")), "2025-03-02");
  EXPECT_FALSE(kst_day_value(Json(1740871800)).has_value());
  EXPECT_FALSE(kst_day_value(Json(nullptr)).has_value());
  EXPECT_FALSE(kst_day_value(Json::object()).has_value());
}

TEST(EpochKstDay, NumbersAndNumericTexts) {
  struct Case {
    nlohmann::ordered_json value;
    const char* day;
  };
  const Case cases[] = {
      {0, "1970-01-01"},
      {15 * 3600 - 1, "1970-01-01"},
      {15 * 3600, "1970-01-02"},
      {-1, "1970-01-01"},                 // 08:59:59 in Seoul
      {-9 * 3600 - 1, "1969-12-31"},
      {1740843000, "2025-03-02"},         // 2025-03-01T15:30:00Z
      {1740843000.5, "2025-03-02"},
      {54000 - 0.0000004, "1970-01-02"},  // rounds to the microsecond, which is midnight
      {"1740843000", "2025-03-02"},
      {" 1.5e9 ", "2017-07-14"},
      {"-1", "1970-01-01"},
      {"abc", ""},
      {"", ""},
      {"0x10", ""},
      {"1e400", ""},
      {true, ""},
      {nullptr, ""},
      {1e300, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(epoch_kst_day_value(c.value), c.day) << c.value.dump();
  EXPECT_EQ(epoch_kst_day(std::nan("")), "");
  EXPECT_EQ(epoch_kst_day(INFINITY), "");
}

TEST(KstToday, FollowsTheClockInSeoul) {
  ManualClock clock(1767139200.0 - 9 * 3600 - 1);  // 2025-12-30T14:59:59Z
  EXPECT_EQ(kst_today(clock), "2025-12-30");
  clock.advance(1);
  EXPECT_EQ(kst_today(clock), "2025-12-31");
}

TEST(Dates, CheckAndShift) {
  EXPECT_TRUE(is_date("2024-02-29"));
  EXPECT_FALSE(is_date("2025-02-29"));
  EXPECT_FALSE(is_date("2025-3-01"));
  EXPECT_FALSE(is_date("0000-01-01"));
  EXPECT_EQ(add_days("2025-12-31", -370), "2024-12-26");
  EXPECT_EQ(add_days("2024-02-28", 1), "2024-02-29");
  EXPECT_EQ(add_days("2024-12-31", 1), "2025-01-01");
  EXPECT_EQ(add_days("9999-12-31", 1), "");
  EXPECT_EQ(add_days("not a date", 1), "");
}

}  // namespace
}  // namespace mossdeck::usage
