// The level curve at its boundaries, and experience summed over every day of every
// transcript.
#include "progression/level.hpp"

#include "fixtures.hpp"
#include "usage/transcript.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace mossdeck::progression {
namespace {

namespace fx = usage::fixtures;

// `here` and `next` are the experience at which the current and the following level begin; `pct`
// is the way between them.
struct LevelCase {
  std::int64_t xp;
  std::int64_t level, here, next;
  double pct;
};

TEST(Level, CurveAtItsBoundaries) {
  // Level n begins at kLevelK * n * n: with 1500000, level 1 begins at 1500000 and level 2 at
  // 6000000. This is where 999 begins, the highest level, beyond which level and bounds no longer
  // move.
  const std::int64_t top = kLevelK * 999 * 999;
  const LevelCase cases[] = {
      {0, 0, 0, 1500000, 0.0},
      {-5, 0, 0, 1500000, 0.0},
      {1499999, 0, 0, 1500000, 100.0},  // 99.99993 rounds up, yet stays level 0
      {1500000, 1, 1500000, 6000000, 0.0},
      {3750000, 1, 1500000, 6000000, 50.0},
      {5999999, 1, 1500000, 6000000, 100.0},
      {6000000, 2, 6000000, 13500000, 0.0},
      {6000000 + 375000, 2, 6000000, 13500000, 5.0},
      {top - 1, 998, kLevelK * 998 * 998, top, 100.0},
      {top, 999, top, top, 100.0},
      {kLevelK * 1000 * 1000 + 7, 999, top, top, 100.0},
      {std::numeric_limits<std::int64_t>::max(), 999, top, top, 100.0},
  };
  // For 3750000 the level is 1, and 2250000 of the 4500000 up to level 2 are done, hence 50
  // percent.
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.xp);
    const Json r = xp_to_level(c.xp);
    EXPECT_EQ(r["level"], c.level);
    EXPECT_EQ(r["xp_this_level"], c.here);
    EXPECT_EQ(r["xp_next_level"], c.next);
    EXPECT_DOUBLE_EQ(r["pct"].get<double>(), c.pct);
    // Negative experience is reported as 0, while experience past the top level is reported in
    // full.
    EXPECT_EQ(r["xp"], std::max<std::int64_t>(c.xp, 0));
  }
}

TEST(Level, RecordHasEveryShapeInOrder) {
  const Json r = xp_to_level(0);
  EXPECT_EQ(r["unlocked_shapes"],
            Json::parse(R"(["slime","robot","dog","cat","penguin","rabbit","lion","dragon"])"));
  std::vector<std::string> keys;
  // Collected in the order of iteration, so the test holds the order of the members as well as
  // their names.
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "xp", "xp_this_level", "xp_next_level", "pct", "unlocked_shapes"}));
}

TEST(Level, ExperienceIsEveryTokenOfEveryDayAndTranscript) {
  usage::TranscriptParser parser;
  auto parsed = [&](const std::vector<std::string>& records) {
    return std::make_shared<usage::ParsedTranscript>(parser.parse_bytes(fx::lines(records)));
  };
  std::vector<usage::TranscriptPtr> ts;
  // Two days years apart, all four kinds of tokens; and a side conversation.
  ts.push_back(parsed({fx::assistant({.ts = "2019-01-01T00:00:00Z", .in = 1, .out = 2, .cr = 3, .cw = 4}),
                       fx::assistant({.ts = "2026-06-01T00:00:00Z", .in = 100})}));
  ts.push_back(parsed({fx::assistant({.ts = "2026-06-02T00:00:00Z", .out = 1000, .side = true}),
                       fx::assistant({.ts = "", .in = 50000})}));  // no day: counts nowhere
  // The first transcript gives 10 and 100, the side conversation 1000. The 50000 tokens without a
  // timestamp belong to no day and are left out.
  EXPECT_EQ(total_xp(ts), 1 + 2 + 3 + 4 + 100 + 1000);
  EXPECT_EQ(total_xp({}), 0);
}

}  // namespace
}  // namespace mossdeck::progression
