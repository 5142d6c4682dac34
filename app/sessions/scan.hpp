// Fast reading of transcripts: the byte-level pieces that the session list, the peek, the
// search and the artifact finder share.
//
// Transcripts run to gigabytes, so these read without a copy per line, look at bytes
// before anything is decoded or parsed, and spread independent files over threads. Each
// one answers exactly what the plain form it replaces would (noted on each): they are
// shortcuts, never a second set of rules.
#pragma once

#include "foundation/parallel.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mossdeck::sessions::scan {

namespace fs = std::filesystem;

//! Threads a scan uses when the caller asks for 0: the machine's cores, at most 16.
unsigned default_threads();
//! Spreads work over threads (foundation/parallel.hpp).
using mossdeck::parallel_for;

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

//! The whole file, or false when it cannot be opened or read.
bool read_file(const fs::path& file, std::string& out);

//! A whole file in memory, read in slices on several threads when it is large.
class FileBytes {
 public:
  //! False when the file cannot be opened or read.
  bool load(const fs::path& file, unsigned threads);
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;  //!< not zero-filled first: each reader touches its own pages
  std::size_t size_ = 0;
};

//! Every regular file named `name` (a link to a file counts) at any depth below `root`,
//! in the order a recursive walk meets them: each entry, then what lies below it. Links
//! to folders are not followed; a folder that cannot be read is passed over. The
//! top-level entries are walked on several threads.
std::vector<fs::path> find_named(const fs::path& root, const std::string& name, unsigned threads);

//! True for an empty line or one of white space only: text::is_blank, without copying.
bool blank_line(std::string_view s);
//! `s` with invalid UTF-8 dropped: `s` itself when it is valid (the usual case), else a
//! cleaned copy kept in `scratch`. Same text as text::valid_utf8.
std::string_view valid_view(std::string_view s, std::string& scratch);
//! True when `needle` occurs in `hay` (memmem).
bool contains(std::string_view hay, std::string_view needle);

//! True when the first `chars` characters of a file, with invalid UTF-8 dropped and
//! lower-cased, contain `needle` (already lower-cased). Same answer as searching
//! text::lower(text::head(text::valid_utf8(<first 4 x chars bytes>), chars)), reading
//! only as far as those characters reach and stopping at the first match. A file that
//! cannot be read contains nothing.
bool head_contains(const fs::path& file, std::string_view needle, std::size_t chars);

}  // namespace mossdeck::sessions::scan
