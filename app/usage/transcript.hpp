// One transcript reduced to what usage accounting needs: per KST day, the tokens,
// messages, tool calls, main and side tokens, and tokens by model key.
//
// A transcript is a file of JSON lines written by the CLI. Parsing is one pass over the
// lines: blank lines, lines that are not valid JSON and lines whose value is not an
// object are skipped; undecodable bytes are dropped before a line is read, never
// counted as a reason to skip it. A read failure ends the pass with what was gathered.
//
// The CLI may write one record per content block of a response, each repeating the
// response's message.id, requestId and usage. Usage therefore counts once per
// (message.id, requestId) pair, from the last counting record of the pair; a record
// lacking either id counts as it stands. Messages and tool calls count every record.
//
// The same pass gathers the delegations to sub-agents (blocks of the "Agent" tool), so
// that the agent ranking never reads a transcript a second time.
#pragma once

#include "usage/pricing.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mossdeck::usage {

namespace fs = std::filesystem;

//! What one transcript contributed to one KST day.
struct DaySlot {
  Tokens tokens;           //!< summed over the day's counted assistant records
  std::int64_t msgs = 0;   //!< "user" and "assistant" records of the day
  std::int64_t tools = 0;  //!< "tool_use" blocks in the day's assistant records
  std::int64_t main = 0;   //!< tokens of main-conversation records
  std::int64_t side = 0;   //!< tokens of side-conversation records (isSidechain true)
  std::array<Tokens, kModelKeys> models{};  //!< tokens by model key
  std::uint8_t models_seen = 0;             //!< bit per model key that has an entry

  //! True when the day has an entry for the key (possibly with zero tokens).
  bool has_model(ModelKey k) const { return models_seen & (1u << static_cast<unsigned>(k)); }
  bool operator==(const DaySlot&) const = default;
};

//! Name of the tool through which a conversation delegates to a sub-agent.
inline constexpr std::string_view kDelegationTool = "Agent";

//! The delegations of one transcript to one sub-agent on one KST day. Every assistant
//! record counts, duplicates of a response included.
struct Delegation {
  std::string day;    //!< KST day; "" for records without a timestamp (in every window)
  std::string name;   //!< the `subagent_type` delegated to
  std::int64_t count = 0;
  std::string first;  //!< timestamp text of the earliest of them ("" when it had none)
  std::vector<std::string> cwds;  //!< distinct non-empty `cwd` of the delegating records
  bool operator==(const Delegation&) const = default;
};

//! A parsed transcript. Never changed once it is shared through the cache.
struct ParsedTranscript {
  std::string project;  //!< name of the folder that directly holds the file
  std::string id;       //!< file name without ".jsonl"
  std::vector<std::pair<std::string, DaySlot>> days;  //!< by day ascending, one per day
  std::vector<Delegation> delegations;  //!< in the order first met in the file

  //! The slot of a day, or null.
  const DaySlot* day(std::string_view date) const;
};

using TranscriptPtr = std::shared_ptr<const ParsedTranscript>;

//! Parses transcripts, reusing its buffers from one file to the next. One per thread.
class TranscriptParser {
 public:
  TranscriptParser();
  ~TranscriptParser();
  TranscriptParser(const TranscriptParser&) = delete;
  TranscriptParser& operator=(const TranscriptParser&) = delete;

  //! The day slots of a file; nothing when it cannot be opened. `project` and `id` are
  //! left empty for the caller. With `size` given (the size its stamp was read with),
  //! at most that many bytes are read: the version of the file the stamp names, without
  //! a read to find its end.
  std::optional<ParsedTranscript> parse_file(const fs::path& file, std::int64_t size = -1);
  //! The day slots of transcript bytes held in memory.
  ParsedTranscript parse_bytes(std::string_view bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

//! Parses one transcript file and fills `project` and `id` from its path; an unreadable
//! file gives no days.
ParsedTranscript parse_usage_file(const fs::path& file);

//! Sets `project` (the name of the folder that directly holds the file) and `id` (the
//! file name without ".jsonl") from a transcript path.
void name_transcript(ParsedTranscript& t, std::string_view path);

}  // namespace mossdeck::usage
