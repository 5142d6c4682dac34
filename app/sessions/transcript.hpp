// Reading the CLI's transcripts: one JSON object per line, written by the CLI alone.
//
// Every reader here drops undecodable bytes, skips blank lines, lines that are not JSON
// and lines that are not objects, and never reports an error: an unreadable file gives
// the empty result (empty peek, no messages, a percentage of 0).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace mossdeck::sessions {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

//! Lines a peek looks at; the line count stops one past it.
inline constexpr std::size_t PEEK_LINES = 600;
//! Characters of the first user text that the title is built from.
inline constexpr std::size_t PEEK_TEXT_CHARS = 4000;
//! Characters of a title.
inline constexpr std::size_t TITLE_CHARS = 120;
//! The line that ends the operating rules ahead of every card prompt.
inline constexpr const char* RULES_END = "── 일감 ──";
//! The start of the first attachment block that prompt expansion appends.
inline constexpr const char* ATTACH_START = "===== 첨부 ";
inline constexpr const char* TASK_NOTIFICATION = "<task-notification>";

//! What the session list needs of one transcript.
struct Peek {
  std::string preview;
  std::string model;
  std::size_t lines = 0;  //!< number of lines, PEEK_LINES + 1 for longer files
  std::string cwd;
  bool side = false;
  bool operator==(const Peek&) const = default;
};

//! One message of a session read as a conversation.
struct Message {
  std::string role;
  std::string text;
  bool side = false;
  std::string sub;  //!< the sub-agent the message belongs to, or ""
};

//! The text of a message content: a text as it is; the "text" blocks and bare strings of
//! a list joined by one blank; anything else "".
std::string extract_text(const Json& content);
//! `message` of a record as an object ({} for any other value).
const Json& message_of(const Json& record);
//! The task text of a first user message: what follows the rules, before the attachments,
//! white space collapsed.
std::string clean_title_text(const std::string& text);
//! Peek at the first lines of a transcript.
Peek peek_session(const fs::path& file);
//! The whole transcript as messages, with sub-agent attribution.
std::vector<Message> read_session_file(const fs::path& file);
//! How much of a 200,000-token context the last assistant turn used, in percent.
int session_ctx_pct(const fs::path& file);
//! One parsed transcript line, or a discarded value when it is not a JSON object.
Json parse_record(std::string_view line);
//! True when `s` can be used as one path component: non-empty, no separator, no `..`,
//! not `.`, no NUL.
bool safe_component(const std::string& s);
//! Percent-decoding of a URL part (`+` stays as it is; bad escapes are kept literally).
std::string percent_decode(std::string_view s);

}  // namespace mossdeck::sessions
