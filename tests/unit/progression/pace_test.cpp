// The pace figure: today against the mean of the used days among the seven before it.
#include "progression/pace.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

namespace mossdeck::progression {
namespace {

namespace fx = usage::fixtures;

// The seven days before it run from 2025-03-03 to 2025-03-09.
constexpr const char* TODAY = "2025-03-10";

//! One transcript with the given input and output tokens at noon KST of each day.
usage::TranscriptPtr on_days(const std::vector<std::tuple<std::string, long long, long long>>& days) {
  // 03:00 UTC is noon in KST, so each record falls on the day it names. The 999 cache tokens of
  // both kinds are there to show up as wrong figures if they were ever counted as input or output.
  std::vector<std::string> records;
  for (const auto& [day, in, out] : days)
    records.push_back(fx::assistant({.ts = day + "T03:00:00Z", .in = in, .out = out, .cr = 999, .cw = 999}));
  usage::TranscriptParser parser;
  return std::make_shared<usage::ParsedTranscript>(parser.parse_bytes(fx::lines(records)));
}

// Input and output are expected separately because each has its own used days: 2025-03-09 with 3
// in and 0 out counts for the input mean only.
struct PaceCase {
  const char* what;
  std::vector<std::tuple<std::string, long long, long long>> days;
  Json input, output;
};

TEST(Pace, ComparesTodayWithTheUsedDaysOfTheWindow) {
  const PaceCase cases[] = {
      {"idle days stay out of the mean",
       {{"2025-03-09", 1000, 10}, {"2025-03-08", 3000, 30}, {TODAY, 4000, 10}},
       {{"today", 4000}, {"avg", 2000}, {"pct", 100}, {"days", 2}},
       {{"today", 10}, {"avg", 20}, {"pct", -50}, {"days", 2}}},
      {"no use before today gives nulls",
       {{TODAY, 4000, 5}, {"2025-03-02", 7000, 7}},  // eight days back: outside the window
       {{"today", 4000}, {"avg", nullptr}, {"pct", nullptr}, {"days", 0}},
       {{"today", 5}, {"avg", nullptr}, {"pct", nullptr}, {"days", 0}}},
      {"the seventh day back is inside, halves round to even",
       {{"2025-03-03", 2, 3}, {"2025-03-09", 3, 0}},
       // mean 2.5 rounds to 2, not 3
       {{"today", 0}, {"avg", 2}, {"pct", -100}, {"days", 2}},
       {{"today", 0}, {"avg", 3}, {"pct", -100}, {"days", 1}}},
      {"a half percent rounds to even",
       {{"2025-03-09", 8, 0}, {TODAY, 9, 0}},  // +12.5 % rounds to 12, not 13
       {{"today", 9}, {"avg", 8}, {"pct", 12}, {"days", 1}},
       {{"today", 0}, {"avg", nullptr}, {"pct", nullptr}, {"days", 0}}},
  };
  // In the first row the input mean is (1000 + 3000) / 2 = 2000, and today's 4000 is 100 percent
  // above it; the five idle days do not lower the mean.
  for (const PaceCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Json pace = usage_pace({on_days(c.days)}, TODAY);
    EXPECT_EQ(pace["input"], c.input);
    EXPECT_EQ(pace["output"], c.output);
  }
}

TEST(Pace, SumsEveryTranscriptOfADay) {
  const Json pace = usage_pace({on_days({{"2025-03-09", 100, 0}, {TODAY, 10, 0}}),
                                on_days({{"2025-03-09", 300, 0}, {TODAY, 30, 0}})},
                               TODAY);
  // The transcripts are added up per day before the mean is taken: 100 + 300 make one used day of
  // 400, not two days averaging 200. Today's 40 is 90 percent below that.
  EXPECT_EQ(pace["input"], (Json{{"today", 40}, {"avg", 400}, {"pct", -90}, {"days", 1}}));
}

}  // namespace
}  // namespace mossdeck::progression
