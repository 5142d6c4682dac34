/*
 * Turns a schedule's kind and value text into firing times. The value parsers replace unreadable
 * input by fallbacks, calc_next combines their result with the local calendar date of a base time,
 * and firing_times feeds each result back in as the next base. Nothing is kept between calls, so
 * equal input under the same time zone rules gives equal times.
 */
#include "scheduling/next_run.hpp"

#include "foundation/text.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace mossdeck::scheduling {

namespace {

constexpr int HOURS_PER_DAY = 24;
constexpr int MINUTES_PER_HOUR = 60;
constexpr int DAYS_PER_WEEK = 7;
constexpr double MINUTE_SECONDS = 60;

std::optional<long long> whole(std::string_view s) { return text::to_int(Json(std::string(s))); }

std::optional<DayTime> read_time(std::string_view hour, std::string_view minute) {
  auto h = whole(hour);
  auto m = whole(minute);
  if (!h || !m || *h < 0 || *h >= HOURS_PER_DAY || *m < 0 || *m >= MINUTES_PER_HOUR) return std::nullopt;
  return DayTime{static_cast<int>(*h), static_cast<int>(*m)};
}

// The local moment of `base`'s calendar date at `at` (second 0), and that date's weekday
// (0 Monday). Whether daylight saving applies is left to the C library.
struct DayMoment {
  double moment;
  int weekday;
};

DayMoment day_moment(double base, DayTime at) {
  std::time_t t = static_cast<std::time_t>(std::floor(base));
  std::tm local{};
  localtime_r(&t, &local);
  // tm_wday counts from Sunday, so the shift by six maps Sunday 0 to 6 and Monday 1 to 0.
  const int weekday = (local.tm_wday + DAYS_PER_WEEK - 1) % DAYS_PER_WEEK;
  local.tm_hour = at.hour;
  local.tm_min = at.minute;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  return {static_cast<double>(std::mktime(&local)), weekday};
}

// The C++ remainder keeps the sign of its left operand, so -1 leaves -1 and needs the added 7 to
// become 6. It serves both weekday numbers and differences between weekdays.
int reduce_weekday(long long d) {
  long long r = d % DAYS_PER_WEEK;
  return static_cast<int>(r < 0 ? r + DAYS_PER_WEEK : r);
}

}  // namespace

std::string normal_kind(std::string_view kind) {
  if (kind == KIND_DAILY || kind == KIND_WEEKLY) return std::string(kind);
  return KIND_INTERVAL;
}

const char* default_value(std::string_view kind) {
  if (kind == KIND_DAILY) return DEFAULT_DAILY;
  if (kind == KIND_WEEKLY) return DEFAULT_WEEKLY;
  return DEFAULT_INTERVAL;
}

long long interval_minutes(std::string_view value, double base) {
  auto n = whole(value);
  if (!n) return FALLBACK_INTERVAL_MINUTES;
  // Zero and negative numbers become one minute, so the next time always lies after the base.
  long long minutes = std::max(*n, 1LL);
  // Compared in reals, so no product overflows: a time past the calendar cannot be stored,
  // shown or compared sensibly, so such an interval counts as unreadable.
  if (static_cast<double>(minutes) * MINUTE_SECONDS > LATEST_TIME - base) return FALLBACK_INTERVAL_MINUTES;
  return minutes;
}

DayTime daily_time(std::string_view value) {
  auto parts = text::split(value, ':');
  // Exactly two parts are accepted: "7:30:15" falls back to 9:00 as a whole.
  if (parts.size() != 2) return {};
  return read_time(parts[0], parts[1]).value_or(DayTime{});
}

Weekly weekly_plan(std::string_view value) {
  auto parts = text::split(value, ':');
  if (parts.size() < 3) return {};
  auto at = read_time(parts[1], parts[2]);
  if (!at) return {};
  Weekly w;
  w.at = *at;
  w.weekdays.clear();
  for (const auto& piece : text::split(parts[0], ',')) {
    if (text::is_blank(piece)) continue;
    auto d = whole(piece);
    // One unreadable weekday discards the time as well: "1,x:18:30" becomes Monday 9:00, not
    // Tuesday 18:30.
    if (!d) return {};
    w.weekdays.push_back(reduce_weekday(*d));
  }
  // Here the time was readable, so only the day falls back. It also keeps the list non-empty,
  // which calc_next relies on to find a candidate.
  if (w.weekdays.empty()) w.weekdays.push_back(FALLBACK_WEEKDAY);
  std::sort(w.weekdays.begin(), w.weekdays.end());
  w.weekdays.erase(std::unique(w.weekdays.begin(), w.weekdays.end()), w.weekdays.end());
  return w;
}

double calc_next(std::string_view kind, std::string_view value, double base) {
  if (kind == KIND_DAILY) {
    double next = day_moment(base, daily_time(value)).moment;
    // A base exactly at the daily time moves on to the next day; otherwise a schedule that just
    // fired would be due again at once.
    return next <= base ? next + DAY_SECONDS : next;
  }
  if (kind == KIND_WEEKLY) {
    Weekly w = weekly_plan(value);
    DayMoment today = day_moment(base, w.at);
    double best = 0;
    bool any = false;
    for (int d : w.weekdays) {
      // The reduced difference is the number of days ahead: on a Thursday (3), Monday (0) gives
      // -3, which becomes 4. Today's own weekday gives 0, and the next line moves it a week on if
      // its time has passed.
      double candidate = today.moment + reduce_weekday(d - today.weekday) * DAY_SECONDS;
      if (candidate <= base) candidate += WEEK_SECONDS;
      if (!any || candidate < best) best = candidate;
      any = true;
    }
    return best;
  }
  return base + static_cast<double>(interval_minutes(value, base)) * MINUTE_SECONDS;
}

std::vector<double> firing_times(std::string_view kind, std::string_view value, double first, double until,
                                 std::size_t limit) {
  std::vector<double> out;
  double t = first;
  while (t < until && out.size() < limit) {
    out.push_back(t);
    double next = calc_next(kind, value, t);
    if (!(next > t)) break;  // a clock that does not move forward would loop for ever
    t = next;
  }
  return out;
}

}  // namespace mossdeck::scheduling
