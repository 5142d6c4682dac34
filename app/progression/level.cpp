#include "progression/level.hpp"

#include <cmath>
#include <limits>

namespace mossdeck::progression {

namespace {

constexpr std::int64_t kMaxXp = std::numeric_limits<std::int64_t>::max();

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > kMaxXp - b) return kMaxXp;
  return a + b;
}

//! The whole part of the square root of n, exact for every 64-bit value.
std::int64_t isqrt(std::int64_t n) {
  auto r = static_cast<std::int64_t>(std::sqrt(static_cast<double>(n)));
  // The double estimate can be one off either way for large n.
  while (r > 0 && r > n / r) --r;
  while ((r + 1) <= n / (r + 1)) ++r;
  return r;
}

//! Rounded to one decimal, an exact half to the even neighbour.
double round1(double v) { return std::nearbyint(v * 10.0) / 10.0; }

}  // namespace

std::int64_t total_xp(const std::vector<usage::TranscriptPtr>& transcripts) {
  std::int64_t xp = 0;
  for (const usage::TranscriptPtr& t : transcripts)
    for (const auto& [day, slot] : t->days) xp = add_saturating(xp, slot.tokens.total());
  return xp;
}

Json xp_to_level(std::int64_t xp) {
  if (xp < 0) xp = 0;
  // floor(sqrt(x / K)) equals isqrt(floor(x / K)), so whole numbers suffice.
  const std::int64_t level = std::min(isqrt(xp / kLevelK), kLevelMax);
  std::int64_t here = kLevelK * level * level, next = here;
  double pct = 100.0;
  if (level < kLevelMax) {
    next = kLevelK * (level + 1) * (level + 1);
    pct = round1(static_cast<double>(xp - here) / static_cast<double>(next - here) * 100.0);
  }
  Json shapes = Json::array();
  for (const char* s : kShapeUnlocks) shapes.push_back(s);
  return Json{{"level", level},          {"xp", xp},   {"xp_this_level", here},
              {"xp_next_level", next},   {"pct", pct}, {"unlocked_shapes", std::move(shapes)}};
}

}  // namespace mossdeck::progression
