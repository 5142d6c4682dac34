// The raw head of a request, checked before the HTTP library parses it.
//
// The library drops a header line it cannot parse and keeps reading, so a line folded
// onto the next (`X-Forwarded-For:` then ` 1.2.3.4`) or a name with a space before its
// colon would vanish, and a forwarded request would look local. The head is read into
// the connection's buffer first and refused unless every line is plain: lines end in
// CRLF (no bare CR or LF), no header line starts with white space, every header line has
// a name of token characters directly before its colon and no control characters, Host
// and Origin come at most once each. A head has a bounded number of header lines and a
// bounded size.
#pragma once

#include <cstddef>
#include <string_view>

namespace mossdeck::http {

//! Bounds of one request head.
struct HeadLimits {
  std::size_t max_lines = 100;        //!< header lines, the request line not counted
  std::size_t max_bytes = 64 * 1024;  //!< request line, headers and the blank line
};

//! What the bytes received so far make of a head.
enum class HeadVerdict {
  More,       //!< no blank line yet, and nothing wrong so far
  Complete,   //!< the head ends at `HeadScanner::end()` and every line is plain
  Malformed,  //!< answered 400
  TooLarge,   //!< too many header lines, or too many bytes: answered 431
  LongLine,   //!< the request line alone reaches the size bound: left to the library (414)
};

//! Reads a head line by line as its bytes arrive; each call rescans nothing it has seen.
class HeadScanner {
 public:
  explicit HeadScanner(HeadLimits limits = {}) : limits_(limits) {}
  //! `buf` holds the bytes received from the start of this head on (and perhaps more
  //! after it); each call passes the same bytes again with any new ones appended.
  HeadVerdict scan(std::string_view buf);
  //! The head's length with its blank line, once Complete.
  std::size_t end() const { return pos_; }

 private:
  HeadVerdict line(std::string_view text);

  HeadLimits limits_;
  std::size_t pos_ = 0;    //!< start of the first line not yet scanned
  std::size_t lines_ = 0;  //!< lines scanned, the request line included
  bool host_ = false, origin_ = false;
  bool done_ = false;
};

//! The verdict on a whole head at once (tests, fuzzing): `head` from its request line on.
HeadVerdict check_head(std::string_view head, HeadLimits limits = {});

}  // namespace mossdeck::http
