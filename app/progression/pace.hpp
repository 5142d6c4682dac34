// The pace figure: today's input and output tokens against the mean of the recent days
// on which the CLI was used. Days without use stay out of the mean, so that idle days do
// not make an ordinary day look busy.
#pragma once

#include "foundation/json.hpp"
#include "usage/transcript.hpp"

#include <string>
#include <vector>

namespace mossdeck::progression {

//! Days before today that the mean looks at.
inline constexpr long long kPaceWindowDays = 7;

//! `{"input": c, "output": c}`, each c `{today, avg, pct, days}`: `avg` the rounded mean
//! of the used days among the seven before `today`, `pct` how far today is above (or
//! below) it in rounded percent; both null when no day was used.
Json usage_pace(const std::vector<usage::TranscriptPtr>& transcripts, const std::string& today);

}  // namespace mossdeck::progression
