#include "http/router.hpp"

#include "foundation/text.hpp"

namespace mossdeck::http {

namespace {

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool match_pattern(const std::string& pattern, const std::string& path, std::map<std::string, std::string>& out) {
  auto pat = text::split(pattern, '/');
  auto seg = text::split(path, '/');
  std::map<std::string, std::string> params;
  std::size_t i = 0;
  for (; i < pat.size(); ++i) {
    const std::string& p = pat[i];
    bool param = p.size() >= 2 && p.front() == '{' && p.back() == '}';
    if (param && p[p.size() - 2] == '*') {
      if (i >= seg.size()) return false;
      std::string rest;
      for (std::size_t k = i; k < seg.size(); ++k) rest += (k > i ? "/" : "") + seg[k];
      if (rest.empty()) return false;
      params[p.substr(1, p.size() - 3)] = rest;
      out = std::move(params);
      return true;
    }
    if (i >= seg.size()) return false;
    if (!param) {
      if (p != seg[i]) return false;
      continue;
    }
    if (p[p.size() - 2] == '#') {
      if (!all_digits(seg[i])) return false;
      params[p.substr(1, p.size() - 3)] = seg[i];
    } else {
      params[p.substr(1, p.size() - 2)] = seg[i];
    }
  }
  if (i != seg.size()) return false;
  out = std::move(params);
  return true;
}

}  // namespace

const Route* Router::match(const std::string& method, const std::string& path,
                           std::map<std::string, std::string>& params) const {
  for (const auto& r : routes_)
    if (r.method == method && match_pattern(r.pattern, path, params)) return &r;
  return nullptr;
}

long long path_id(const std::string& path, std::size_t segment) {
  auto seg = text::split(path, '/');
  if (segment >= seg.size()) return 0;
  const std::string& s = seg[segment];
  if (!all_digits(s) || s.size() > 18) return 0;
  return std::stoll(s);
}

}  // namespace mossdeck::http
