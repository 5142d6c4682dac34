// The agent ranking: sub-agents by how often a conversation delegated to them in the last
// days, each with where it comes from.
//
// The delegations come from the usage cache (the parser gathers them in its one pass),
// so a ranking reads no transcript that the cache already holds.
#pragma once

#include "foundation/json.hpp"
#include "usage/transcript.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace mossdeck::progression {

namespace fs = std::filesystem;

//! Days before today that still count: the window is today and the seven before it.
inline constexpr long long kRankingWindowDays = 7;
inline constexpr const char* ORIGIN_MANAGED = "managed";
inline constexpr const char* ORIGIN_EXTERNAL = "external";
inline constexpr const char* ORIGIN_BUILTIN = "builtin";
//! Colour of an agent that has none.
inline constexpr const char* DEFAULT_AGENT_COLOR = "#8b949e";
inline constexpr const char* DEFAULT_AGENT_SHAPE = "default";

//! Answers whether a file exists (the file system in the server, a table in tests).
using FileExists = std::function<bool(const fs::path&)>;

//! True when a regular file (links followed) is at `path`.
bool regular_file_exists(const fs::path& path);

//! "external" when `<dir>/.claude/agents/<name>.md` exists for one of the absolute
//! `dirs`, else "builtin". A name that is not one safe file name (a separator, "..",
//! NUL) or a relative directory never probes anything, so a delegation cannot make the
//! server look outside an agents folder.
std::string unlisted_origin(const std::string& name, const std::vector<std::string>& dirs, const FileExists& exists);

//! What the window holds for one delegated name.
struct DelegationTally {
  std::string name;
  std::int64_t count = 0;
  std::string first;              //!< earliest timestamp text ("" sorts first: no timestamp)
  std::vector<std::string> dirs;  //!< distinct working folders of the delegating records
};

//! The delegations of the window that ends `today`, by count descending (equal counts by
//! earliest delegation, then name): the part of the ranking that depends on transcripts.
std::vector<DelegationTally> tally_delegations(const std::vector<usage::TranscriptPtr>& transcripts,
                                               const std::string& today);

//! The ranking of tallied names followed by the agents of `agents` never delegated to.
Json rank_agents(const std::vector<DelegationTally>& tallies, const Json& agents,
                 const FileExists& exists = regular_file_exists);

//! The ranking over parsed transcripts: every name delegated to in the window by count
//! descending (equal counts by earliest delegation, then name), then every agent of
//! `agents` (the catalogue's visible list) that was not, with count 0; entries are
//! `{key, name, color, shape, count, origin, rank}`.
Json agent_ranking(const std::vector<usage::TranscriptPtr>& transcripts, const std::string& today,
                   const Json& agents, const FileExists& exists = regular_file_exists);

}  // namespace mossdeck::progression
