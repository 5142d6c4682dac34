// Artifacts: files a session both wrote with a file tool and named in what it reported,
// found from its transcripts; and the confined file reads and desktop actions on them.
//
// Every path from the page is confined after resolving symbolic links: strictly inside
// the working folder or the uploads folder, and an existing regular file.
//
// A session's transcripts are read once: the lines of the main transcript in slices and
// the sub-agent transcripts, all at once on several threads, each line parsed at most
// once; what each line says is then put together in file order, so the answer is the
// one a reading line by line gives.
#pragma once

#include "foundation/paths.hpp"
#include "http/message.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mossdeck {
class Settings;
class Platform;
}  // namespace mossdeck

namespace mossdeck::sessions {

//! Characters a text read answers.
inline constexpr std::size_t TEXT_READ_CHARS = 400000;
//! Delegation results longer than this are not searched for mentions.
inline constexpr std::size_t DELEGATION_RESULT_CHARS = 65536;
//! Longest copied text that is handed back to the page.
inline constexpr std::size_t COPY_ECHO_CHARS = 512000;
//! How long a clipboard program may take.
inline constexpr double COPY_TIMEOUT = 15.0;
inline constexpr const char* FILE_NOT_FOUND = "파일을 찾을 수 없습니다.";
inline constexpr const char* READ_FAILED = "읽기 실패";

//! Every path a text names, by the loose and then the quoted pattern, in text order.
std::vector<std::string> mentioned_paths(const std::string& text);
//! The artifact kind of a lower-cased extension with its dot, or "".
std::string artifact_kind(const std::string& ext);

class Artifacts {
 public:
  //! `threads` 0 means as many as the machine has cores (at most 16); 1 reads serially.
  Artifacts(const Paths& paths, Settings& settings, Platform& platform, unsigned threads = 0);

  //! A mentioned path resolved against the working folder, or nothing.
  std::optional<fs::path> resolve_artifact(const std::string& path) const;
  //! The artifacts of a session, in first-write order.
  Json artifacts(const std::string& sid) const;
  //! The same, computed once per session id for the life of the process.
  Json artifacts_cached(const std::string& sid);
  //! A page path confined to the working folder or the uploads folder.
  std::optional<fs::path> safe_artifact(const std::string& path) const;
  //! {"text"} of at most `limit` characters, or {"error"}.
  Json read_textfile(const std::string& path, std::size_t limit = TEXT_READ_CHARS) const;
  //! GET /view: a file of the working folder for the viewer.
  http::Reply view(const std::string& raw_path) const;
  Json reveal(const std::string& path);
  Json open_file(const std::string& path);
  Json copy_file(const std::string& path);
  Json copy_text(const std::string& text);
  Json open_workdir();

 private:
  fs::path workdir() const;

  const Paths& paths_;
  Settings& settings_;
  Platform& platform_;
  unsigned threads_;
  std::mutex cache_mu_;
  std::map<std::string, Json> cache_;
};

//! The first page (.html, .htm) of a list, else its first record, else null.
Json pick_artifact(const Json& list);

}  // namespace mossdeck::sessions
