/*
 * Builds prompt text and reads back the markers that results carry. The user's text passes through
 * `expand`: a leading slash command is first replaced by its definition file, then files, folders
 * and cards referenced in the outcome are appended as blocks. Commands are looked up on disk
 * through an index where the first holder of a name wins, while cards come from the store. A
 * reference that cannot be resolved adds no block. The patterns are function-local statics, built
 * at first use and then shared by the parsing and expansion functions.
 */
#include "engine/prompt.hpp"

#include "engine/texts.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <set>

namespace mossdeck::engine {

namespace {

std::string format1(const char* tmpl, const std::string& s) {
  return text::replace_all(tmpl, "%s", s);
}

std::string format_count(const char* tmpl, long long n) {
  return text::replace_all(tmpl, "%d", std::to_string(n));
}

//! Reads at most `limit` bytes of a regular file; nothing when it is not one or cannot be
//! read. Only regular files are opened: a FIFO or device under the working folder would
//! otherwise block the run or never end.
std::optional<std::string> read_head(const fs::path& p, std::size_t limit) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::string buf(limit, '\0');
  // A file shorter than the limit sets the eof and fail bits, which is normal here, so only
  // `bad()` counts as an error and `gcount()` gives the real length.
  f.read(buf.data(), static_cast<std::streamsize>(limit));
  if (f.bad()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(f.gcount()));
  return buf;
}

//! A path with symbolic links resolved; the lexical normal form when it does not exist.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

//! True when `p` lies strictly inside `root` (both already resolved).
bool strictly_inside(const fs::path& p, const fs::path& root) {
  // Compares whole path components, not characters: with root /a/b, the path /a/b/c passes with
  // "c" left over, /a/bc fails at the second name, and /a/b itself fails because nothing is left.
  if (root.empty()) return false;
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty() && std::next(ri) == root.end()) break;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return pi != p.end() && !pi->empty();
}

bool ends_with_image_ext(const std::string& ref) {
  std::string low = text::lower(ref);
  for (const auto& ext : image_exts())
    if (text::ends_with(low, ext)) return true;
  return false;
}

// `ok` tells a folder that cannot be opened from an empty one, as both return no names. Directory
// order is unspecified, so sorting keeps the listings, and the choice of entries under a cap, the
// same from run to run.
std::vector<std::string> sorted_entries(const fs::path& dir, bool& ok, bool dirs_only = false,
                                        const std::string& suffix = "") {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  ok = !ec;
  if (ec) return names;
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    if (dirs_only && !fs::is_directory(e.path(), ec)) continue;
    if (!suffix.empty() && !text::ends_with(name, suffix)) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string folder_block(const fs::path& dir, const std::string& ref, bool& ok) {
  std::vector<std::string> names;
  // The call sets `ok` before the loop body runs. Hidden names are dropped here, before counting,
  // so they neither use up the entry limit nor show in the remainder: 75 visible names list 60 and
  // report 15 more.
  for (auto& n : sorted_entries(dir, ok))
    if (!n.empty() && n[0] != '.') names.push_back(n);
  if (!ok) return "";
  std::string listing;
  std::size_t shown = std::min(names.size(), FOLDER_MAX_ENTRIES);
  for (std::size_t k = 0; k < shown; ++k) {
    std::error_code ec;
    if (k) listing += "\n";
    listing += "- " + names[k] + (fs::is_directory(dir / names[k], ec) ? "/" : "");
  }
  if (names.empty()) listing = FOLDER_EMPTY;
  if (names.size() > FOLDER_MAX_ENTRIES)
    listing += "\n" + format_count(FOLDER_MORE, static_cast<long long>(names.size() - FOLDER_MAX_ENTRIES));
  std::string shown_ref = ref;
  while (!shown_ref.empty() && shown_ref.back() == '/') shown_ref.pop_back();
  return format1(FOLDER_BLOCK_HEAD, shown_ref) + listing;
}

std::optional<std::string> file_block(const fs::path& file, const std::string& ref) {
  // The extension is taken from the reference as typed, not from the resolved target, and the
  // file's content is not read.
  if (ends_with_image_ext(ref)) return format1(IMAGE_BLOCK, ref);
  auto bytes = read_head(file, FILE_READ_BYTES);
  if (!bytes) return std::nullopt;
  // A NUL byte within the part read marks the file as binary; the block then holds a notice
  // instead of the content.
  if (bytes->find('\0') != std::string::npos) return format1(FILE_BLOCK_HEAD, ref) + BINARY_NOTICE;
  // The byte limit can cut a character in half, so the UTF-8 is repaired first. Data URIs go
  // before the character cut, otherwise one embedded image could use up the whole allowance.
  std::string body = text::head(strip_datauris(text::valid_utf8(*bytes)), FILE_KEEP_CHARS);
  return format1(FILE_BLOCK_HEAD, ref) + body;
}

void add_skills(std::vector<std::pair<std::string, fs::path>>& out, std::set<std::string>& seen,
                const fs::path& dir) {
  bool ok = false;
  for (const auto& name : sorted_entries(dir, ok, true)) {
    fs::path def = dir / name / "SKILL.md";
    std::error_code ec;
    // The name is claimed only after the file test succeeds, so a folder without a SKILL.md does
    // not hide a later source of the same name.
    if (fs::is_regular_file(def, ec) && seen.insert(name).second) out.emplace_back(name, def);
  }
}

void add_commands(std::vector<std::pair<std::string, fs::path>>& out, std::set<std::string>& seen,
                  const fs::path& dir) {
  bool ok = false;
  for (const auto& file : sorted_entries(dir, ok, false, ".md")) {
    fs::path def = dir / file;
    std::error_code ec;
    // Drops ".md"; the suffix filter guarantees the three characters. A file called just ".md"
    // leaves an empty name and is skipped below.
    std::string name = file.substr(0, file.size() - 3);
    if (!name.empty() && fs::is_regular_file(def, ec) && seen.insert(name).second) out.emplace_back(name, def);
  }
}

}  // namespace

const std::vector<std::string>& image_exts() {
  static const std::vector<std::string> exts = {".png", ".jpg", ".jpeg", ".gif", ".webp",
                                                ".bmp", ".svg", ".ico",  ".pdf"};
  return exts;
}

// The look-behind keeps addresses such as a@b from counting as mentions. The path runs up to the
// next white space or `@`, so punctuation typed right after it becomes part of the path.
const Pattern& mention_re() {
  static const Pattern p(R"((?:^|(?<=\s))@([^\s@]+))");
  return p;
}

// Nothing is required after the digits: "#12abc" refers to card 12.
const Pattern& card_ref_re() {
  static const Pattern p(R"((?:^|(?<=\s))#([0-9]+))");
  return p;
}

const Pattern& datauri_re() {
  static const Pattern p(R"(data:[^;,\s]+;base64,[A-Za-z0-9+/=]+)");
  return p;
}

namespace {

//! A block between two markers (which hold no regex metacharacters); group 1 is its body.
std::string block_expr(const char* begin, const char* end) {
  // The lazy group stops at the first end marker, so two blocks in one text stay separate, and the
  // `\s*` on both sides keeps surrounding white space out of the body.
  return std::string(begin) + R"(\s*(.*?)\s*)" + end;
}

}  // namespace

const Pattern& apply_re() {
  static const Pattern p(block_expr(APPLY_BEGIN, APPLY_END), false, true);
  return p;
}

const Pattern& vault_re() {
  static const Pattern p(block_expr(VAULT_BEGIN, VAULT_END), false, true);
  return p;
}

std::string selfdev_hint(const fs::path& install_dir) { return format1(SELFDEV_HINT_TEMPLATE, install_dir.string()); }

std::string prompt_head(bool selfdev, const fs::path& install_dir) {
  std::string head = selfdev ? selfdev_hint(install_dir) : std::string();
  return head + ORCH_HINT + CONSOLE_RULES;
}

std::optional<std::string> parse_ask(const std::string& text) {
  std::size_t pos = text.rfind(ASK_MARKER);
  if (pos == std::string::npos) return std::nullopt;
  std::string q = text::trim(std::string_view(text).substr(pos + std::char_traits<char>::length(ASK_MARKER)));
  return q.empty() ? std::string(ASK_EMPTY_QUESTION) : q;
}

bool has_apply_block(const std::string& text) { return apply_re().found(text); }
bool has_vault_block(const std::string& text) { return vault_re().found(text); }

std::vector<std::string> apply_blocks(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& m : apply_re().all(text)) out.emplace_back(m.groups.at(0));
  return out;
}

std::vector<std::string> vault_blocks(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& m : vault_re().all(text)) out.emplace_back(m.groups.at(0));
  return out;
}

std::string strip_datauris(const std::string& text) { return datauri_re().replace_all(text, DATAURI_PLACEHOLDER); }

std::string strip_frontmatter(const std::string& text) {
  if (!text::starts_with(text, "---")) return text;
  // Starting at 3 lets the newline of the opening line begin the match, so an empty block closes
  // too: in "---\n---\nbody" the close is at 3, and the text resumes at 7, then 8 once the newline
  // is skipped.
  std::size_t close = text.find("\n---", 3);
  if (close == std::string::npos) return text;
  std::size_t body = close + 4;
  while (body < text.size() && text[body] == '\n') ++body;
  return text.substr(body);
}

// The order of the calls is the precedence, because `seen` refuses a name already taken. The index
// is rebuilt from disk on each call, so edited or added definitions are found without a restart.
std::vector<std::pair<std::string, fs::path>> command_index(const PromptEnv& env) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::set<std::string> seen;
  fs::path user = env.home / ".claude";
  fs::path project = env.workdir / ".claude";
  add_skills(out, seen, user / "skills");
  add_skills(out, seen, project / "skills");
  add_commands(out, seen, user / "commands");
  add_commands(out, seen, project / "commands");

  auto manifest = read_head(user / "plugins" / "installed_plugins.json", 16 * 1024 * 1024);
  if (!manifest) return out;
  auto doc = text::parse(text::valid_utf8(*manifest));
  if (!doc || !doc->is_object() || !doc->contains("plugins") || !(*doc)["plugins"].is_object()) return out;
  for (const auto& [plugin, installs] : (*doc)["plugins"].items()) {
    if (!installs.is_array()) continue;
    for (const auto& entry : installs) {
      if (!entry.is_object()) continue;
      std::string path = text::str(entry, "installPath");
      if (path.empty()) continue;
      // Within a plug-in, commands go before skills, the reverse of the order above, so a command
      // wins over a skill of the same name there.
      add_commands(out, seen, fs::path(path) / "commands");
      add_skills(out, seen, fs::path(path) / "skills");
    }
  }
  return out;
}

std::optional<fs::path> slash_source(const PromptEnv& env, const std::string& name) {
  for (auto& [n, path] : command_index(env))
    if (n == name) return path;
  return std::nullopt;
}

std::string expand_slash(const PromptEnv& env, const std::string& prompt) {
  std::string s = text::ltrim(prompt);
  if (!text::starts_with(s, "/")) return prompt;
  // The name is the first word after the slash, the arguments the trimmed rest.
  std::u32string rest = text::decode(std::string_view(s).substr(1));
  std::size_t i = 0;
  while (i < rest.size() && text::is_space(rest[i])) ++i;
  std::size_t j = i;
  while (j < rest.size() && !text::is_space(rest[j])) ++j;
  if (j == i) return prompt;
  std::string name = text::encode(std::u32string_view(rest).substr(i, j - i));
  std::string args = text::trim(text::encode(std::u32string_view(rest).substr(j)));

  auto source = slash_source(env, name);
  if (!source) return prompt;
  auto raw = read_head(*source, 64 * 1024 * 1024);
  if (!raw) return prompt;
  std::string body = strip_frontmatter(text::valid_utf8(*raw));
  // A definition with the placeholder gets the arguments at each occurrence, even when they are
  // empty; one without it gets them appended, and only if there are some.
  if (body.find("$ARGUMENTS") != std::string::npos) {
    body = text::replace_all(body, "$ARGUMENTS", args);
  } else if (!args.empty()) {
    body += std::string("\n\n") + SLASH_USER_INPUT + args;
  }
  return format1(SLASH_HEAD, name) + body;
}

std::string expand_mentions(const PromptEnv& env, const std::string& prompt) {
  // Targets are compared in canonical form, so both roots must be resolved as well; a working
  // folder reached through a symbolic link would otherwise reject its own files.
  fs::path wd = resolved(env.workdir);
  fs::path up = resolved(env.uploads);
  std::vector<std::string> blocks;

  std::set<std::string> seen_refs;
  for (const Match& m : mention_re().all(prompt)) {
    // Counts blocks made, not references seen, so a skipped reference costs no place.
    if (blocks.size() >= MAX_FILE_BLOCKS) break;
    std::string ref(m.groups.at(0));
    // Duplicates are judged by spelling: "@a" twice gives one block, "@a" and "@./a" give two.
    if (!seen_refs.insert(ref).second) continue;
    fs::path raw = fs::path(ref).is_absolute() ? fs::path(ref) : env.workdir / ref;
    std::error_code ec;
    fs::path target = fs::canonical(raw, ec);
    if (ec) continue;  // does not exist
    // The test must follow `canonical`, which resolves ".." and links, so it judges where the file
    // really is. Being strict, it also refuses the two root folders themselves.
    if (!strictly_inside(target, wd) && !strictly_inside(target, up)) continue;
    if (fs::is_directory(target, ec)) {
      bool ok = false;
      std::string b = folder_block(target, ref, ok);
      if (!ok) continue;
      blocks.push_back(std::move(b));
      continue;
    }
    if (!fs::is_regular_file(target, ec)) continue;
    auto b = file_block(target, ref);
    if (!b) continue;
    blocks.push_back(std::move(*b));
  }

  auto card_refs = card_ref_re().all(prompt);
  if (env.store && !card_refs.empty() && blocks.size() < MAX_BLOCKS) {
    std::string workdir = env.workdir.string();
    env.store->with([&](Db& db) {
      std::set<long long> seen_ids;
      for (const Match& m : card_refs) {
        if (blocks.size() >= MAX_BLOCKS) break;
        std::string_view digits = m.groups.at(0);
        long long id = 0;
        auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
        if (err != std::errc() || end != digits.data() + digits.size()) continue;  // too large to be an id
        // Compares the parsed number, so "#7" and "#007" attach the same card once.
        if (!seen_ids.insert(id).second) continue;
        // The folder is matched as the unresolved string of `env.workdir`, so it must be spelled
        // as it was stored with the card.
        auto card = db.one("SELECT id, title, result, question FROM cards WHERE id=? AND workdir=?", {id, workdir});
        if (!card) continue;
        std::string title = text::str(*card, "title");
        if (title.empty()) title = format_count(CARD_UNTITLED, id);
        std::string body = text::trim(text::str(*card, "result"));
        if (body.empty()) body = text::trim(text::str(*card, "question"));
        if (body.empty()) body = CARD_NO_RESULT;
        body = text::head(body, CARD_KEEP_CHARS);
        // The number goes in before the title, so a "%d" inside a title is not replaced.
        std::string head = text::replace_all(text::replace_all(CARD_BLOCK_HEAD, "%d", std::to_string(id)), "%s", title);
        blocks.push_back(head + body);
      }
    });
  }

  std::string out = prompt;
  if (!blocks.empty()) {
    out += "\n\n";
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      if (k) out += "\n\n";
      out += blocks[k];
    }
  }
  // Covers the user's own text as well as the blocks, because a NUL would end the prompt early
  // wherever it is handled as a C string.
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

// Mentions are searched in the text after slash expansion, so references in a command's definition
// and in its arguments are attached too.
std::string expand(const PromptEnv& env, const std::string& prompt) {
  return expand_mentions(env, expand_slash(env, prompt));
}

}  // namespace mossdeck::engine
