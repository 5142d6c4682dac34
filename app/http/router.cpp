/*
 * Finds the route for a request by comparing pattern and path segment by segment. Router::match
 * tries the routes in table order, and match_pattern collects the parameters of each attempt in a
 * Params of its own. Only a full match is moved into the request, so a route that fails halfway
 * leaves no trace there.
 */
#include "http/router.hpp"

#include "foundation/text.hpp"

namespace mossdeck::http {

namespace {

//! Longest digit run read as a number: 18 digits always fit a long long.
constexpr std::size_t MAX_NUMBER_DIGITS = 18;

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

//! Parameters of one match: decoded, as received, and as numbers.
struct Params {
  std::map<std::string, std::string> decoded, raw;
  std::map<std::string, long long> numbers;

  void add(const std::string& name, std::string value) {
    // The test is on the text as received: `007` is stored as 7, but `%37` gets no number although
    // it decodes to `7`. Longer digit runs get no entry either, and Request::number then returns
    // 0.
    if (all_digits(value) && value.size() <= MAX_NUMBER_DIGITS) numbers[name] = std::stoll(value);
    decoded[name] = percent_decode(value);
    // Moved last, because the lines above still read `value`.
    raw[name] = std::move(value);
  }
};

bool match_pattern(const std::string& pattern, const std::string& path, Params& params) {
  auto pat = text::split(pattern, '/');
  auto seg = text::split(path, '/');
  std::size_t i = 0;
  for (; i < pat.size(); ++i) {
    const std::string& p = pat[i];
    bool param = p.size() >= 2 && p.front() == '{' && p.back() == '}';
    // This form takes all that is left, so `a/b` stays one value, and returns at once: pattern
    // segments after it would not be looked at.
    if (param && p[p.size() - 2] == '*') {
      if (i >= seg.size()) return false;
      std::string rest;
      for (std::size_t k = i; k < seg.size(); ++k) rest += (k > i ? "/" : "") + seg[k];
      if (rest.empty()) return false;
      params.add(p.substr(1, p.size() - 3), std::move(rest));
      return true;
    }
    if (i >= seg.size()) return false;
    if (!param) {
      if (p != seg[i]) return false;
      continue;
    }
    if (p[p.size() - 2] == '#') {
      if (!all_digits(seg[i])) return false;
      params.add(p.substr(1, p.size() - 3), seg[i]);
    } else {
      params.add(p.substr(1, p.size() - 2), seg[i]);
    }
  }
  // The pattern is used up here; a path with segments left over, such as `/a/b/c` against
  // `/a/{x}`, does not match.
  return i == seg.size();
}

}  // namespace

const Route* Router::match(Request& rq) const {
  for (const auto& r : routes_) {
    if (r.method != rq.method) continue;
    Params params;
    if (!match_pattern(r.pattern, rq.path, params)) continue;
    rq.params = std::move(params.decoded);
    rq.raw_params = std::move(params.raw);
    rq.numbers = std::move(params.numbers);
    // Points into `routes_`, so it is valid only while the Router lives.
    return &r;
  }
  return nullptr;
}

}  // namespace mossdeck::http
