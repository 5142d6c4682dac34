// When a schedule fires next: every N minutes, daily at a time, or on chosen weekdays at
// a time, in the machine's local time zone (the C library's, which honours TZ).
//
// The stored value text is read afresh at every computation and never makes it fail:
// what cannot be read, or lies out of range (hour 25, minute 60, an interval whose time
// would leave the calendar), takes the kind's fallback. Days and weeks are added as fixed
// numbers of seconds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mossdeck::scheduling {

//! The three kinds, and the value each gets when none is given.
inline constexpr const char* KIND_INTERVAL = "interval";
inline constexpr const char* KIND_DAILY = "daily";
inline constexpr const char* KIND_WEEKLY = "weekly";
inline constexpr const char* DEFAULT_INTERVAL = "60";
inline constexpr const char* DEFAULT_DAILY = "09:00";
inline constexpr const char* DEFAULT_WEEKLY = "0:09:00";

//! Fallbacks of values that cannot be read.
inline constexpr long long FALLBACK_INTERVAL_MINUTES = 60;
inline constexpr int FALLBACK_HOUR = 9;
inline constexpr int FALLBACK_MINUTE = 0;
inline constexpr int FALLBACK_WEEKDAY = 0;  //!< Monday

inline constexpr double DAY_SECONDS = 86400;
inline constexpr double WEEK_SECONDS = 604800;
//! The last second of the year 9999: no firing time lies beyond it.
inline constexpr double LATEST_TIME = 253402300799.0;

//! A known kind as it is; anything else is an interval.
std::string normal_kind(std::string_view kind);
//! The default value of a (normalised) kind.
const char* default_value(std::string_view kind);

//! An hour and minute of the day.
struct DayTime {
  int hour = FALLBACK_HOUR;
  int minute = FALLBACK_MINUTE;
};

//! Minutes of an interval value: at least 1; an unreadable value, or one whose firing
//! time after `base` would leave the calendar, gives 60.
long long interval_minutes(std::string_view value, double base);
//! "HH:MM" with hour 0–23 and minute 0–59; anything else gives 9:00.
DayTime daily_time(std::string_view value);

//! A weekly value: the weekdays (0 Monday … 6 Sunday, sorted, no repeats) and the time.
struct Weekly {
  std::vector<int> weekdays{FALLBACK_WEEKDAY};
  DayTime at;
};
//! "D,D,…:HH:MM"; every weekday reduced into 0–6 (−1 is Sunday); blank ones skipped and
//! an empty list means Monday; anything unreadable gives Monday 9:00.
Weekly weekly_plan(std::string_view value);

//! The next firing time after `base` (seconds since the epoch) for a kind and value.
double calc_next(std::string_view kind, std::string_view value, double base);

//! The firing times from `first` (included) up to `until` (excluded) when the schedule
//! keeps its pace, at most `limit` of them.
std::vector<double> firing_times(std::string_view kind, std::string_view value, double first, double until,
                                 std::size_t limit);

}  // namespace mossdeck::scheduling
