#include "http/head.hpp"

#include <strings.h>

namespace mossdeck::http {

namespace {

//! A character of an HTTP token (a header name).
bool token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool named(std::string_view name, const char* want) {
  std::size_t n = std::char_traits<char>::length(want);
  return name.size() == n && ::strncasecmp(name.data(), want, n) == 0;
}

}  // namespace

HeadVerdict HeadScanner::line(std::string_view text) {
  // `text` is one line without its CRLF.
  for (char c : text)
    if (c == '\r' || c == '\n') return HeadVerdict::Malformed;
  if (lines_++ == 0) return HeadVerdict::More;  // the request line is the library's to judge
  if (text.empty()) {
    done_ = true;
    return HeadVerdict::Complete;
  }
  if (lines_ - 1 > limits_.max_lines) return HeadVerdict::TooLarge;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return HeadVerdict::Malformed;
  std::string_view name = text.substr(0, colon);
  for (char c : name)
    if (!token_char(static_cast<unsigned char>(c))) return HeadVerdict::Malformed;  // folds, spaces before the colon
  for (char c : text.substr(colon + 1)) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return HeadVerdict::Malformed;
  }
  // A second Host or Origin would let two readers of the head see two different values.
  bool* seen = named(name, "Host") ? &host_ : named(name, "Origin") ? &origin_ : nullptr;
  if (seen) {
    if (*seen) return HeadVerdict::Malformed;
    *seen = true;
  }
  return HeadVerdict::More;
}

HeadVerdict HeadScanner::scan(std::string_view buf) {
  if (done_) return HeadVerdict::Complete;
  while (true) {
    std::size_t nl = buf.find('\n', pos_);
    if (nl == std::string_view::npos || nl + 1 > limits_.max_bytes) {
      if (buf.size() < limits_.max_bytes && nl == std::string_view::npos) return HeadVerdict::More;
      return lines_ == 0 ? HeadVerdict::LongLine : HeadVerdict::TooLarge;
    }
    if (nl == pos_ || buf[nl - 1] != '\r') return HeadVerdict::Malformed;  // a bare LF
    HeadVerdict v = line(buf.substr(pos_, nl - 1 - pos_));
    pos_ = nl + 1;
    if (v != HeadVerdict::More) return v;
  }
}

HeadVerdict check_head(std::string_view head, HeadLimits limits) {
  HeadScanner s(limits);
  return s.scan(head);
}

}  // namespace mossdeck::http
