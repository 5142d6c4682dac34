// Regular expressions with Unicode classes (PCRE2 in UTF + UCP mode, JIT-compiled).
//
// A `Pattern` is compiled once and shared by every thread; each search makes its own
// match data. Subjects must be valid UTF-8 (every text matched here has been
// through `text::valid_utf8` or a JSON parser); an invalid subject simply does not match.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace mossdeck {

//! One match: the whole match and its capture groups as byte ranges of the subject.
struct Match {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<std::string_view> groups;  //!< group 1, 2, …; empty view when unset
};

class Pattern {
 public:
  //! Compiles `expr`; throws std::invalid_argument when it does not compile.
  explicit Pattern(const std::string& expr, bool caseless = false, bool dotall = false);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  //! The first match at or after `from`, or false.
  bool search(std::string_view subject, Match& m, std::size_t from = 0) const;
  //! True when the pattern matches anywhere.
  bool found(std::string_view subject) const;
  //! Every non-overlapping match, in order.
  std::vector<Match> all(std::string_view subject) const;
  //! The subject with every match replaced by `with` (taken literally).
  std::string replace_all(std::string_view subject, std::string_view with) const;

 private:
  pcre2_real_code_8* code_ = nullptr;
};

}  // namespace mossdeck
