// The log of interface texts for which the page found no translation: `i18n_missing.json`
// in the data directory, a JSON array of distinct texts sorted by character code.
//
// The log is bounded, since the page (or anything that can post to it) decides what is
// sent: a text over kMaxTextChars characters is skipped, and once the log holds
// kMaxTexts texts new ones are dropped. Each update reads, merges and writes the whole
// file as one step under the log's lock, and the write is atomic, so concurrent batches
// lose nothing and a crash never leaves half a file.
#pragma once

#include "foundation/json.hpp"

#include <cstddef>
#include <filesystem>
#include <mutex>

namespace mossdeck::feedback {

namespace fs = std::filesystem;

inline constexpr const char* MISSING_LOG_FILE = "i18n_missing.json";
//! Longest text recorded, in characters.
inline constexpr std::size_t kMaxTextChars = 500;
//! Texts the log keeps at most.
inline constexpr std::size_t kMaxTexts = 5000;
//! Error of a log file that is not a JSON array of texts (the file is left as it is).
inline constexpr const char* ERR_BAD_LOG = "i18n_missing.json is not a list of texts";

//! The missing-translation log of one data directory.
class MissingLog {
 public:
  explicit MissingLog(fs::path file) : file_(std::move(file)) {}
  //! Adds every non-blank text of `strings` (a list; anything else adds nothing), as
  //! received: `{ok: true, total}`, or `{ok: false, error}` with the file unchanged.
  Json record(const Json& strings);

 private:
  fs::path file_;
  std::mutex mu_;
};

}  // namespace mossdeck::feedback
