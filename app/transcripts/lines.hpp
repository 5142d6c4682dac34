// Reading a transcript one line at a time, with a bound on what one line may cost.
//
// The CLI writes one JSON record per line; a pasted image or a giant tool output makes
// one line of many megabytes. Every reader of the tree reads through this one, so that
// the bound holds everywhere: beyond MAX_LINE_BYTES a line is read past, never held.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace mossdeck::transcripts {

namespace fs = std::filesystem;

//! Longest transcript line that is read as a record. The CLI writes a pasted image or a
//! giant tool output as one line; beyond this a line is read past, never held.
inline constexpr std::size_t MAX_LINE_BYTES = 64 * 1024 * 1024;

//! Reads a file line by line, split as std::getline splits it (a last line without its
//! newline counts, a final newline adds no empty line), without copying each line.
//!
//! A line longer than `max_line` bytes is not held: it comes as an empty view with
//! too_long() true. With `read_past` the reader has then read to the line's end (its
//! length is long_line_bytes()) and goes on after it; without, that line is the last one
//! (long_line_bytes() is then only how much of it was read), so that a caller that wants
//! only the head of a file never reads through a huge line.
class LineReader {
 public:
  explicit LineReader(const fs::path& file, std::size_t max_line = MAX_LINE_BYTES, bool read_past = true);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  //! False when the file could not be opened.
  bool is_open() const { return fd_ >= 0; }
  //! The next line without its newline, valid until the next call; false at the end of
  //! the file or on a read failure.
  bool next(std::string_view& line);
  //! The line last given was longer than the limit (and came empty).
  bool too_long() const { return too_long_; }
  //! Bytes of that line, without its newline.
  std::uint64_t long_line_bytes() const { return long_bytes_; }

 private:
  //! Reads more bytes behind the unread ones; false at the end or on a failure.
  bool fill();
  //! Drops the held head of a long line and reads on to its end; false on a read failure.
  bool skip_long_line();
  //! A buffer of `cap` bytes holding the unread ones at its start.
  void rebuffer(std::size_t cap);

  int fd_ = -1;
  std::size_t max_line_;
  bool read_past_;
  //! Not zero-filled: a page costs memory only once a read has put bytes in it.
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0, end_ = 0;  //!< unread bytes are buf_[begin_, end_)
  bool done_ = false;
  bool too_long_ = false;
  std::uint64_t long_bytes_ = 0;
};

//! read(2) until `n` bytes, the end of the file or a failure, retrying on EINTR; bytes
//! read, or -1.
ssize_t read_some(int fd, char* to, std::size_t n);

}  // namespace mossdeck::transcripts
