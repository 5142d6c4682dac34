/*
 * Checks how a model name is sorted into a price group and what a count of tokens costs there.
 * cost() takes the group as a key or as text and charges by the million tokens.
 */
#include "usage/pricing.hpp"

#include <gtest/gtest.h>

namespace mossdeck::usage {
namespace {

// The order of the search decides, not the place in the name: "haiku-then-opus" is opus. Letter
// case does not matter.
TEST(ModelKey, FirstOfOpusSonnetHaikuInThatOrder) {
  struct Case {
    const char* name;
    ModelKey key;
  };
  const Case cases[] = {
      {"claude-opus-4-1-20250805", ModelKey::opus},
      {"claude-opus-haiku", ModelKey::opus},
      {"haiku-then-opus", ModelKey::opus},
      {"claude-haiku-sonnet", ModelKey::sonnet},
      {"CLAUDE-SONNET-4-5", ModelKey::sonnet},
      {"claude-3-5-haiku-20241022", ModelKey::haiku},
      {"claude-hai\u212Au", ModelKey::haiku},  // KELVIN SIGN lower-cases to k
      {"<synthetic>", ModelKey::other},
      {"gpt-4o", ModelKey::other},
      {"", ModelKey::other},
  };
  for (const Case& c : cases) EXPECT_EQ(model_key(c.name), c.key) << c.name;
}

TEST(Cost, HandComputedValues) {
  // The fields are input, output, cache reads and cache writes. One million each of input and
  // output costs 15 + 75 for opus, 0.8 + 4 for haiku and 3 + 15 for sonnet.
  const Tokens million_in_out{1'000'000, 1'000'000, 0, 0};
  EXPECT_DOUBLE_EQ(cost(ModelKey::opus, million_in_out), 90.0);
  EXPECT_DOUBLE_EQ(cost(ModelKey::haiku, million_in_out), 4.8);
  EXPECT_DOUBLE_EQ(cost(ModelKey::sonnet, million_in_out), 18.0);
  // Cache reads and writes: 1.5 + 18.75 for opus, 0.3 + 3.75 for sonnet.
  EXPECT_DOUBLE_EQ(cost(ModelKey::opus, Tokens{0, 0, 1'000'000, 1'000'000}), 20.25);
  // Two million read and one million written: 2 * 0.3 + 3.75.
  EXPECT_DOUBLE_EQ(cost(ModelKey::sonnet, Tokens{0, 0, 2'000'000, 1'000'000}), 4.35);
  // 1000 in, 2000 out, 3000 read, 4000 written by haiku: (800 + 8000 + 240 + 4000) / 1e6.
  EXPECT_DOUBLE_EQ(cost(ModelKey::haiku, Tokens{1000, 2000, 3000, 4000}), 0.01304);
  // Unknown models are priced like sonnet.
  EXPECT_DOUBLE_EQ(cost(ModelKey::other, million_in_out), 18.0);
  EXPECT_DOUBLE_EQ(cost("no-such-key", million_in_out), 18.0);
  EXPECT_DOUBLE_EQ(cost("opus", million_in_out), 90.0);
}

}  // namespace
}  // namespace mossdeck::usage
