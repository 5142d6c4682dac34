// Calendar days in the fixed zone UTC+9 (KST, no daylight saving).
//
// Usage, pace, agent statistics and the schedule calendar all count days this way,
// whatever the machine's own zone, so these functions take no zone from the system.
// Dates are "YYYY-MM-DD" texts and compare as texts.
#pragma once

#include "foundation/clock.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace mossdeck::usage {

//! Seconds that KST is ahead of UTC.
inline constexpr long long kKstOffsetSeconds = 9 * 3600;

//! Today's date in UTC+9.
std::string kst_today(const Clock& clock);

//! The UTC+9 date of a transcript timestamp (UTC, ISO 8601). The first 19 characters
//! are read as "YYYY-MM-DDTHH:MM:SS" (with the leniency of a strptime parse: one-digit
//! fields, lower-case t), taken as UTC and shifted by nine hours. When they do not
//! parse, the result is the first 10 characters of the text.
std::string kst_day(std::string_view timestamp);

//! The same for a JSON value; nothing when the value is not text.
std::optional<std::string> kst_day_value(const nlohmann::ordered_json& timestamp);

//! The UTC+9 date of a moment given in seconds since the epoch; "" when it is not a
//! finite number or lies outside the years 1 to 9999.
std::string epoch_kst_day(double seconds);

//! The same for a JSON number or a text holding a decimal number; "" for anything else.
std::string epoch_kst_day_value(const nlohmann::ordered_json& seconds);

//! True when `date` is a real calendar date written "YYYY-MM-DD".
bool is_date(std::string_view date);

//! The date `days` days after `date` (before it when negative); "" when `date` is not a
//! calendar date or the result leaves the years 1 to 9999.
std::string add_days(std::string_view date, long long days);

}  // namespace mossdeck::usage
