// Reading the CLI's transcripts: one JSON object per line, written by the CLI alone.
//
// Every reader here drops undecodable bytes, skips blank lines, lines that are not JSON
// and lines that are not objects, and never reports an error: an unreadable file gives
// the empty result (empty peek, no messages, a percentage of 0).
#pragma once

#include "foundation/json.hpp"

#include "sessions/scan.hpp"
#include "transcripts/names.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mossdeck::sessions {

namespace fs = std::filesystem;
using scan::MAX_LINE_BYTES;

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
//! The text of the message that stands in for a line too long to read, before its size.
inline constexpr const char* SKIPPED_LINE_TEXT = "[기록 생략] 한 줄이 너무 길어 읽지 않았습니다: ";
//! After the size.
inline constexpr const char* SKIPPED_LINE_UNIT = " 바이트";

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
//! Peek at the first lines of a transcript. A line longer than `max_line` counts and ends
//! the peek, as a read failure does: a peek never reads through a huge line.
Peek peek_session(const fs::path& file, std::size_t max_line = MAX_LINE_BYTES);
//! The whole transcript as messages, with sub-agent attribution. A line longer than
//! `max_line` is read past, not held; an assistant message saying so, with the line's
//! size, stands in its place.
std::vector<Message> read_session_file(const fs::path& file, std::size_t max_line = MAX_LINE_BYTES);
//! The message that stands in for a line of `bytes` bytes that was too long to read.
Message skipped_line_message(std::uint64_t bytes);
//! How much of a 200,000-token context the last assistant turn used, in percent. A line
//! longer than `max_line` counts nothing.
int session_ctx_pct(const fs::path& file, std::size_t max_line = MAX_LINE_BYTES);
//! One parsed transcript line, or a discarded value when it is not a JSON object.
Json parse_record(std::string_view line);
//! The safe-name checks of the tree (transcripts/names.hpp).
using transcripts::safe_component;
using transcripts::safe_session_id;
using transcripts::SESSION_ID_CHARS;

}  // namespace mossdeck::sessions
