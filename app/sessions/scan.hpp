// Fast reading of transcripts: the byte-level pieces that the session list, the peek, the
// search and the artifact finder share.
//
// Transcripts run to gigabytes, so these read without a copy per line, look at bytes
// before anything is decoded or parsed, and spread independent files over threads. Each
// one answers exactly what the plain form it replaces would (noted on each): they are
// shortcuts, never a second set of rules.
#pragma once

#include "foundation/parallel.hpp"
#include "transcripts/lines.hpp"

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

//! The bounded line reader and its limit (transcripts/lines.hpp).
using transcripts::LineReader;
using transcripts::MAX_LINE_BYTES;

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
