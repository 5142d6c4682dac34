/*
 * Wraps a compiled PCRE2 expression for searching and replacing in UTF-8 text. The constructor
 * compiles once, and search does the matching for found, all and, through all, replace_all. Each
 * search makes its own match data, so the compiled code is only read after construction. Offsets
 * are in bytes.
 */
#include "foundation/pattern.hpp"

// Must come before the include: pcre2.h uses it to choose the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace mossdeck {

namespace {

// Frees the match data on every way out of search.
struct MatchData {
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
  pcre2_match_data* md;
};

}  // namespace

Pattern::Pattern(const std::string& expr, bool caseless, bool dotall) {
  // UCP makes classes such as \w and \d follow Unicode properties instead of ASCII.
  uint32_t flags = PCRE2_UTF | PCRE2_UCP;
  if (caseless) flags |= PCRE2_CASELESS;
  if (dotall) flags |= PCRE2_DOTALL;
  int err = 0;
  PCRE2_SIZE off = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expr.data()), expr.size(), flags, &err, &off, nullptr);
  if (!code_) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    throw std::invalid_argument("pattern " + expr + ": " + reinterpret_cast<const char*>(msg));
  }
  pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable
}

Pattern::~Pattern() { pcre2_code_free(code_); }

bool Pattern::search(std::string_view subject, Match& m, std::size_t from) const {
  if (from > subject.size()) return false;
  MatchData data(code_);
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, 0, data.md,
                       nullptr);
  if (rc <= 0) return false;  // no match, or an invalid subject
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.md);
  m.begin = ov[0];
  m.end = ov[1];
  m.groups.clear();
  uint32_t pairs = pcre2_get_ovector_count(data.md);
  for (uint32_t g = 1; g < pairs; ++g) {
    // rc is one more than the highest group that took part. For (a)|(b) on "a", rc is 2 and pairs
    // is 3, so group 2 gets an empty entry, which keeps group g at index g - 1.
    if (static_cast<int>(g) >= rc || ov[2 * g] == PCRE2_UNSET) {
      m.groups.emplace_back();
    } else {
      m.groups.push_back(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
  }
  return true;
}

bool Pattern::found(std::string_view subject) const {
  Match m;
  return search(subject, m);
}

std::vector<Match> Pattern::all(std::string_view subject) const {
  std::vector<Match> out;
  std::size_t from = 0;
  Match m;
  // The whole subject is passed with an offset, not a cut-off rest, so lookbehinds and anchors
  // still see the text before it.
  while (from <= subject.size() && search(subject, m, from)) {
    out.push_back(m);
    if (m.end == m.begin) {
      // An empty match: step over one whole UTF-8 character.
      std::size_t next = m.end + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
      // After an empty match at the end, this is size + 1 and stops the loop.
      from = next;
    } else {
      from = m.end;
    }
  }
  return out;
}

// The replacement goes in literally, without group references: \d+ with "#" turns "a1b22" into
// "a#b#".
std::string Pattern::replace_all(std::string_view subject, std::string_view with) const {
  std::string out;
  std::size_t last = 0;
  for (const Match& m : all(subject)) {
    out.append(subject.substr(last, m.begin - last));
    out.append(with);
    last = m.end;
  }
  out.append(subject.substr(last));
  return out;
}

}  // namespace mossdeck
