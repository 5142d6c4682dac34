#include "usage/kst.hpp"

#include "foundation/text.hpp"

#include <cmath>
#include <cstdlib>

namespace mossdeck::usage {

namespace {

constexpr long long kSecondsPerDay = 86400;
constexpr int kMinYear = 1;
constexpr int kMaxYear = 9999;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
int digit(char c) { return c - '0'; }

bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(long long y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
long long days_from_civil(long long y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  long long y;
  int m;
  int d;
};

Civil civil_from_days(long long z) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// "YYYY-MM-DD" of a day number, or "" outside the years 1 to 9999.
std::string format_day(long long days) {
  Civil c = civil_from_days(days);
  if (c.y < kMinYear || c.y > kMaxYear) return "";
  char buf[10];
  const long long y = c.y;
  buf[0] = static_cast<char>('0' + y / 1000);
  buf[1] = static_cast<char>('0' + y / 100 % 10);
  buf[2] = static_cast<char>('0' + y / 10 % 10);
  buf[3] = static_cast<char>('0' + y % 10);
  buf[4] = '-';
  buf[5] = static_cast<char>('0' + c.m / 10);
  buf[6] = static_cast<char>('0' + c.m % 10);
  buf[7] = '-';
  buf[8] = static_cast<char>('0' + c.d / 10);
  buf[9] = static_cast<char>('0' + c.d % 10);
  return std::string(buf, sizeof buf);
}

long long floor_div(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The time fields of "%Y-%m-%dT%H:%M:%S".
struct Stamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// One way a field may read at a position: how many characters and the value.
struct Read {
  int len;
  int value;
};

// The readings of a field at `s[i]`, in the order a strptime parser tries them.
// Fields: 0 month, 1 day, 2 hour, 3 minute, 4 second.
int readings(int field, std::string_view s, std::size_t i, Read out[5]) {
  int n = 0;
  auto at = [&](std::size_t k) { return i + k < s.size() ? s[i + k] : '\0'; };
  const char a = at(0), b = at(1);
  auto two = [&](bool ok) {
    if (ok) out[n++] = {2, digit(a) * 10 + digit(b)};
  };
  auto one = [&](bool ok) {
    if (ok) out[n++] = {1, digit(a)};
  };
  switch (field) {
    case 0:  // 1[0-2]|0[1-9]|[1-9]
      two(a == '1' && b >= '0' && b <= '2');
      two(a == '0' && b >= '1' && b <= '9');
      one(a >= '1' && a <= '9');
      break;
    case 1:  // 3[01]|[12]\d|0[1-9]|[1-9]| [1-9]
      two(a == '3' && (b == '0' || b == '1'));
      two((a == '1' || a == '2') && is_digit(b));
      two(a == '0' && b >= '1' && b <= '9');
      one(a >= '1' && a <= '9');
      if (a == ' ' && b >= '1' && b <= '9') out[n++] = {2, digit(b)};
      break;
    case 2:  // 2[0-3]|[0-1]\d|\d
      two(a == '2' && b >= '0' && b <= '3');
      two((a == '0' || a == '1') && is_digit(b));
      one(is_digit(a));
      break;
    case 3:  // [0-5]\d|\d
      two(a >= '0' && a <= '5' && is_digit(b));
      one(is_digit(a));
      break;
    case 4:  // 6[0-1]|[0-5]\d|\d
      two(a == '6' && (b == '0' || b == '1'));
      two(a >= '0' && a <= '5' && is_digit(b));
      one(is_digit(a));
      break;
    default:
      break;
  }
  return n;
}

// The separator that follows each field (after the last: none).
constexpr char kSeparators[] = {'-', 'T', ':', ':', '\0'};

bool separator_ok(int field, char c) {
  const char want = kSeparators[field];
  return want == 'T' ? (c == 'T' || c == 't') : c == want;
}

// First match of fields `field..4` starting at `i`, the way a backtracking regular
// expression finds it; sets `end` to where that match stops.
bool match_fields(int field, std::string_view s, std::size_t i, Stamp& st, std::size_t& end) {
  Read r[5];
  const int n = readings(field, s, i, r);
  for (int k = 0; k < n; ++k) {
    const std::size_t j = i + static_cast<std::size_t>(r[k].len);
    int* slot[] = {&st.month, &st.day, &st.hour, &st.minute, &st.second};
    *slot[field] = r[k].value;
    if (field == 4) {
      end = j;
      return true;
    }
    if (j < s.size() && separator_ok(field, s[j]) && match_fields(field + 1, s, j + 1, st, end)) return true;
  }
  return false;
}

// Reads the 19-character prefix of a timestamp; false when a strptime parse would fail.
bool parse_prefix(std::string_view p, Stamp& st) {
  // The common form first: every field two digits and in range.
  if (p.size() == 19 && p[4] == '-' && p[7] == '-' && (p[10] == 'T' || p[10] == 't') && p[13] == ':' &&
      p[16] == ':') {
    bool digits = true;
    for (int k : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) digits = digits && is_digit(p[k]);
    if (digits) {
      auto two = [&](int k) { return digit(p[k]) * 10 + digit(p[k + 1]); };
      st = {two(0) * 100 + two(2), two(5), two(8), two(11), two(14), two(17)};
      if (st.month >= 1 && st.month <= 12 && st.day >= 1 && st.day <= 31 && st.hour <= 23 && st.minute <= 59 &&
          st.second <= 61)
        return true;
    }
  }
  if (p.size() < 5) return false;
  for (int k = 0; k < 4; ++k)
    if (!is_digit(p[k])) return false;
  if (p[4] != '-') return false;
  st.year = digit(p[0]) * 1000 + digit(p[1]) * 100 + digit(p[2]) * 10 + digit(p[3]);
  std::size_t end = 0;
  // The parse must consume the whole prefix ("unconverted data remains" otherwise).
  return match_fields(0, p, 5, st, end) && end == p.size();
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The first `n` characters (code points) of a text.
std::string first_chars(std::string_view s, std::size_t n) {
  if (is_ascii(s.substr(0, n))) return std::string(s.substr(0, n));
  return text::head(s, n);
}

// A decimal number the way a float conversion of a text accepts it (white space around).
std::optional<double> decimal_text(std::string_view s) {
  std::string t = text::trim(s);
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  return std::strtod(t.c_str(), nullptr);
}

}  // namespace

std::string kst_today(const Clock& clock) { return epoch_kst_day(clock.now()); }

std::string kst_day(std::string_view ts) {
  std::string prefix = first_chars(ts, 19);
  Stamp st;
  if (is_ascii(prefix) && parse_prefix(prefix, st) && st.year >= kMinYear && st.second <= 59 &&
      st.day <= days_in_month(st.year, st.month)) {
    long long days = days_from_civil(st.year, st.month, st.day);
    long long secs = st.hour * 3600LL + st.minute * 60LL + st.second + kKstOffsetSeconds;
    std::string day = format_day(days + secs / kSecondsPerDay);
    if (!day.empty()) return day;
  }
  return first_chars(ts, 10);
}

std::optional<std::string> kst_day_value(const nlohmann::ordered_json& ts) {
  if (!ts.is_string()) return std::nullopt;
  return kst_day(ts.get_ref<const std::string&>());
}

std::string epoch_kst_day(double seconds) {
  // Far outside the years 1 to 9999 either way; also keeps the conversions below exact.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) return "";
  // Round to whole microseconds (halves to even) first, as a timestamp conversion does:
  // 0.9999996 s before midnight already belongs to the next day.
  double whole = std::trunc(seconds);
  double micros = std::nearbyint((seconds - whole) * 1e6);
  long long secs = static_cast<long long>(whole);
  if (micros >= 1e6) ++secs;
  if (micros < 0) --secs;
  return format_day(floor_div(secs + kKstOffsetSeconds, kSecondsPerDay));
}

std::string epoch_kst_day_value(const nlohmann::ordered_json& v) {
  if (v.is_number()) return epoch_kst_day(v.get<double>());
  if (!v.is_string()) return "";
  auto d = decimal_text(v.get_ref<const std::string&>());
  return d ? epoch_kst_day(*d) : "";
}

bool is_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (int k : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!is_digit(s[k])) return false;
  const int y = digit(s[0]) * 1000 + digit(s[1]) * 100 + digit(s[2]) * 10 + digit(s[3]);
  const int m = digit(s[5]) * 10 + digit(s[6]);
  const int d = digit(s[8]) * 10 + digit(s[9]);
  return y >= kMinYear && m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

std::string add_days(std::string_view s, long long days) {
  if (!is_date(s) || std::llabs(days) > 4000000) return "";
  const int y = digit(s[0]) * 1000 + digit(s[1]) * 100 + digit(s[2]) * 10 + digit(s[3]);
  const int m = digit(s[5]) * 10 + digit(s[6]);
  const int d = digit(s[8]) * 10 + digit(s[9]);
  return format_day(days_from_civil(y, m, d) + days);
}

}  // namespace mossdeck::usage
