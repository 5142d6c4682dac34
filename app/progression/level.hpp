// Experience and the office level.
//
// Experience is every token the CLI ever used by its transcripts; the level follows a
// square-root curve: level n starts at kLevelK × n², up to kLevelMax.
#pragma once

#include "foundation/json.hpp"
#include "usage/transcript.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace mossdeck::progression {

//! Experience at which level 1 starts.
inline constexpr std::int64_t kLevelK = 1500000;
//! The highest level.
inline constexpr std::int64_t kLevelMax = 999;
//! The character shapes the office offers beyond the default, in their order.
inline constexpr std::array<const char*, 8> kShapeUnlocks = {"slime", "robot", "dog",    "cat",
                                                             "penguin", "rabbit", "lion", "dragon"};

//! Sum of the token totals of every day slot of every transcript, no date limit
//! (saturating rather than wrapping on absurd counts).
std::int64_t total_xp(const std::vector<usage::TranscriptPtr>& transcripts);

//! The level record of an experience: level, xp, xp_this_level, xp_next_level, pct
//! (one decimal, 100 at the top level) and unlocked_shapes.
Json xp_to_level(std::int64_t xp);

}  // namespace mossdeck::progression
