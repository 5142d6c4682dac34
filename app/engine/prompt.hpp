// Prompt assembly: the fixed head of every card prompt, the question and approval-block
// protocols found in results, and the three expansions of the user's text.
//
// Expansions degrade to leaving the text as it came: an unknown command, a missing or
// unreadable file, a path outside the working folder and the uploads folder (after
// symbolic links are resolved), or a card of another folder are skipped silently, and
// the reference stays in the prompt as the user wrote it. Every expansion is bounded
// (see the limits below), so a prompt cannot grow without limit.
#pragma once

#include "foundation/pattern.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mossdeck {
class Store;
}

namespace mossdeck::engine {

namespace fs = std::filesystem;

//! Limits of mention expansion.
inline constexpr std::size_t MAX_FILE_BLOCKS = 10;        //!< `@` blocks (files, images, folders)
inline constexpr std::size_t MAX_BLOCKS = 15;             //!< all blocks, `#` cards included
inline constexpr std::size_t FILE_READ_BYTES = 200000;    //!< a file is never read further
inline constexpr std::size_t FILE_KEEP_CHARS = 40000;     //!< characters attached per file
inline constexpr std::size_t FOLDER_MAX_ENTRIES = 60;     //!< entries listed per folder
inline constexpr std::size_t CARD_KEEP_CHARS = 20000;     //!< characters of a referenced card

//! Extensions the CLI should open itself (compared in lower case).
const std::vector<std::string>& image_exts();

//! The reference patterns (shared, compiled once).
const Pattern& mention_re();   //!< `@path` at the start or after white space; group 1: the path
const Pattern& card_ref_re();  //!< `#123` at the start or after white space; group 1: the digits
const Pattern& datauri_re();   //!< an embedded `data:…;base64,…` URI
const Pattern& apply_re();     //!< `@@FRW_APPLY@@ … @@END_APPLY@@`; group 1: the body
const Pattern& vault_re();     //!< `@@FRW_VAULT@@ … @@END_VAULT@@`; group 1: the body

//! The self-development hint with the install folder filled in.
std::string selfdev_hint(const fs::path& install_dir);
//! The head of a prompt: the self-development hint (when on), the orchestration hint and
//! the operating rules.
std::string prompt_head(bool selfdev, const fs::path& install_dir);

//! The question after the last `@@ASK@@` (trimmed; "(확인 요청)" when empty), or nothing.
std::optional<std::string> parse_ask(const std::string& text);
//! True when the result holds an apply block / a vault block.
bool has_apply_block(const std::string& text);
bool has_vault_block(const std::string& text);
//! The bodies of every apply / vault block, in order.
std::vector<std::string> apply_blocks(const std::string& text);
std::vector<std::string> vault_blocks(const std::string& text);

//! Every embedded data URI replaced by "[이미지/데이터 생략]".
std::string strip_datauris(const std::string& text);
//! The text without a leading `---` front-matter block (unchanged when it has none or
//! when the block is not closed).
std::string strip_frontmatter(const std::string& text);

//! Where expansions look.
struct PromptEnv {
  fs::path home;     //!< the user's home folder (its `.claude` holds skills, commands, plug-ins)
  fs::path workdir;  //!< the current working folder
  fs::path uploads;  //!< the uploads folder of the data directory
  Store* store = nullptr;  //!< for `#` references; none means they are not expanded
};

//! Skill and command names and their definition files, first source winning: user skills,
//! project skills, user commands, project commands, installed plug-ins.
std::vector<std::pair<std::string, fs::path>> command_index(const PromptEnv& env);
//! The definition file of a skill or command, or nothing.
std::optional<fs::path> slash_source(const PromptEnv& env, const std::string& name);
//! A prompt that starts with `/name args` for a known skill or command becomes its
//! definition with the arguments filled in; any other prompt is returned unchanged.
std::string expand_slash(const PromptEnv& env, const std::string& prompt);
//! The prompt with attachment blocks appended for its `@` and `#` references.
std::string expand_mentions(const PromptEnv& env, const std::string& prompt);
//! Slash expansion, then mention expansion (the order every caller uses).
std::string expand(const PromptEnv& env, const std::string& prompt);

}  // namespace mossdeck::engine
