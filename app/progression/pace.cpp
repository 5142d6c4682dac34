/*
 * Compares today's tokens with the mean of the used days before it. `usage_pace` adds up today and
 * each window day over the transcripts, and `comparison` turns the sums into a record. Input and
 * output are judged apart, so their `days` can differ.
 */
#include "progression/pace.hpp"

#include "usage/kst.hpp"

#include <array>
#include <cmath>

namespace mossdeck::progression {

namespace {

using Sums = std::array<std::int64_t, kPaceWindowDays>;

Json comparison(std::int64_t today, const Sums& window) {
  std::int64_t sum = 0, used = 0;
  for (std::int64_t v : window)
    if (v > 0) {
      sum += v;
      ++used;
    }
  // Past this point `used` is at least 1 and `mean` at least 1, so neither division below has a
  // zero divisor.
  if (used == 0) return Json{{"today", today}, {"avg", nullptr}, {"pct", nullptr}, {"days", 0}};
  const double mean = static_cast<double>(sum) / static_cast<double>(used);
  // nearbyint rounds an exact half to the even neighbour under the default rounding mode.
  const auto avg = static_cast<std::int64_t>(std::nearbyint(mean));
  // Taken from the unrounded mean: today 3 against used days of 1 and 2 gives mean 1.5, `avg` 2
  // and `pct` 100, where the rounded mean would give 50.
  const auto pct = static_cast<std::int64_t>(std::nearbyint((static_cast<double>(today) - mean) / mean * 100.0));
  return Json{{"today", today}, {"avg", avg}, {"pct", pct}, {"days", used}};
}

}  // namespace

Json usage_pace(const std::vector<usage::TranscriptPtr>& transcripts, const std::string& today) {
  std::array<std::string, kPaceWindowDays> dates;  // yesterday first
  for (long long i = 0; i < kPaceWindowDays; ++i) dates[i] = usage::add_days(today, -(i + 1));
  std::int64_t in_today = 0, out_today = 0;
  Sums in{}, out{};
  for (const usage::TranscriptPtr& t : transcripts) {
    if (const usage::DaySlot* s = t->day(today)) {
      in_today += s->tokens.in;
      out_today += s->tokens.out;
    }
    for (long long i = 0; i < kPaceWindowDays; ++i)
      if (const usage::DaySlot* s = t->day(dates[i])) {
        in[i] += s->tokens.in;
        out[i] += s->tokens.out;
      }
  }
  return Json{{"input", comparison(in_today, in)}, {"output", comparison(out_today, out)}};
}

}  // namespace mossdeck::progression
