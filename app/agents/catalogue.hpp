// The agent catalogue: the CLI's sub-agent files, which of them the working folder sees,
// and the two per-folder lists that decide it.
//
// Agent files live in three tiers, walked in this order: the CLI's user-level folder
// (~/.claude/agents), the `.claude/agents` of every entry of `<workdir>/projects`, and
// the working folder's own `.claude/agents`. A folder is "outside" unless it resolves to
// the working folder's own one; outside agents are visible only when shared into the
// folder, and any agent can be hidden in it. Both lists live in `<workdir>/.claude`.
//
// Nothing is cached: every call re-reads the folders, the files and the lists, so a
// change is seen by the very next run. The catalogue only reads agent files; the only
// files it writes are the two list files.
#pragma once

#include "foundation/settings.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mossdeck::agents {

inline constexpr const char* SHARED_LIST_FILE = "shared_agents.json";
inline constexpr const char* HIDDEN_LIST_FILE = "hidden_agents.json";
inline constexpr const char* DEFAULT_SHAPE = "default";
inline constexpr const char* ERR_HIDE_SLUG = "slug required";
inline constexpr const char* ERR_SHARE_SLUG = "slug 필요";
//! A slug from the page that cannot be one file name.
inline constexpr const char* ERR_BAD_SLUG = "bad slug";

//! One parsed agent file.
struct Agent {
  std::string file;         //!< the slug: the file name without `.md`
  std::string name;         //!< the name the CLI delegates to (`subagent_type`)
  std::string label;        //!< display name
  std::string description;
  std::string model;
  std::string tools;        //!< kept for display only; never passed to the CLI
  std::string color;        //!< desk colour
  std::string shape;        //!< desk character
  bool console_created = false;  //!< written by this program's agent authoring
  std::string body;
  std::string raw;          //!< the whole file text
};

//! Surrounding white space, then surrounding `"`, then `'` removed (how labels and colours
//! are written).
std::string unquote(std::string_view v);
//! The record as the API shows it, members in a fixed order.
Json to_json(const Agent& a);
//! Parse the text of an agent file named `<slug>.md`.
Agent parse_agent_text(const std::string& slug, const std::string& text);
//! Parse an agent file; nothing when it cannot be read or is not valid UTF-8.
std::optional<Agent> parse_agent(const fs::path& path);

//! One folder of agent files.
struct AgentDir {
  fs::path path;
  bool outside = true;  //!< not the working folder's own agent folder
};

//! The existing agent folders, in walking order.
std::vector<AgentDir> agent_dirs(const Settings& settings);
//! The `.md` files of a folder, by ascending name.
std::vector<fs::path> agent_files(const fs::path& dir);

//! True when `s` can be one file name: non-empty, no `/` or `\`, not `.`, no `..`, no NUL
//! (the one safe-name rule of the transcripts' path components).
bool safe_slug(const std::string& s);

//! The per-folder lists (empty when missing or malformed).
std::vector<std::string> shared_list(const Settings& settings);
std::vector<std::string> hidden_list(const Settings& settings);

//! Agents visible in the working folder, each with `external` and `shared`.
Json list_agents(const Settings& settings);
//! Every outside agent (first file per slug wins), each with `loaded`.
Json list_global_agents(const Settings& settings);
//! `{file, label}` of every hidden slug, those without a file included.
Json list_hidden_agents(const Settings& settings);
//! Hide or show a slug in the working folder: `{ok, hidden}`, or `{ok:false, error}`.
Json hide_agent(const Settings& settings, const std::string& slug, bool on);
//! Load or unload an outside agent: `{ok, shared}`, or `{error}` for a blank slug.
Json share_agent(const Settings& settings, const std::string& slug, bool on);

}  // namespace mossdeck::agents
