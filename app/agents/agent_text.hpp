// The text side of agent authoring: slugs, the cleaning of a model's answer, the
// front-matter patch that keeps the identity fields ours, and the file text of a new agent.
// Pure functions over strings; the files and the CLI are authoring.*.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mossdeck::agents {

//! Longest slug, in characters (a slug is a file name, and its `.md.deleted` and
//! temporary forms must stay within one).
inline constexpr std::size_t MAX_SLUG_CHARS = 128;
//! The slug of a display name with nothing left of it.
inline constexpr const char* FALLBACK_SLUG = "agent";
//! The suffix letters tried, in order, when a slug is taken.
inline constexpr char FIRST_SUFFIX = 'a';
inline constexpr char LAST_SUFFIX = 'z';

//! True when `slug` may name an agent file: one safe file name of at most MAX_SLUG_CHARS
//! characters.
bool valid_slug(const std::string& slug);

//! The slug of a display name: lower-cased, every run of characters other than `a`–`z` one
//! hyphen, hyphens stripped from both ends, FALLBACK_SLUG when nothing is left; cut (at a
//! letter) so that a suffixed form stays within MAX_SLUG_CHARS.
std::string base_slug(const std::string& display);
//! The first of `base`, `base-a` … `base-z` that `taken` does not hold; nothing when every
//! one is taken.
std::optional<std::string> free_slug(const std::string& base, const std::function<bool(const std::string&)>& taken);

//! The text with CR and LF turned into blanks (a display name goes into one front-matter line).
std::string one_line(std::string s);

//! A code fence around a whole answer removed: an opening line of three backticks and
//! optional ASCII letters, followed by a line break (required when `break_required`), and a
//! closing line break with three backticks and trailing white space. Other texts unchanged.
std::string strip_fence(const std::string& s, bool break_required);

//! What the direct form of creation takes from the model's answer.
struct SplitMd {
  std::string description;  //!< trimmed, surrounding `"` then `'` removed
  std::string tools;        //!< trimmed
  std::string body;         //!< trimmed
};
//! The answer trimmed, a fence (line break required) removed, then read as an agent file.
SplitMd split_md(const std::string& answer);

//! An answer of a card form cleaned: trimmed, a fence removed (line break optional), and,
//! when it does not begin with `---`, everything before the first line break followed by
//! `---` dropped; trimmed again.
std::string clean_card_answer(const std::string& answer);

//! Front-matter keys and the exact text of their values, in order.
using FrontUpdates = std::vector<std::pair<std::string, std::string>>;
//! Each front-matter line of an updated key replaced by `key: value`, missing keys appended
//! in order; the closing line and the body untouched. A text without a front matter (one
//! that does not begin with `---`, or has no closing line, which the catalogue reads as
//! body alone) gets a new block of the updates in front of it. No updates: unchanged.
std::string patch_frontmatter(const std::string& text, const FrontUpdates& updates);

//! What a new agent file holds.
struct AgentFields {
  std::string slug, label, description, tools, model, color, shape, body;
};
//! The file text: front matter (`name`, `label`, `description`, `tools` when given,
//! `model`, `deskcolor`, `shape` unless "default", `console_created: true`), an empty line,
//! the body and a final line break.
std::string build_agent_md(const AgentFields& f);

}  // namespace mossdeck::agents
