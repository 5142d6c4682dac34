// The asset catalogue and its confined reader.
#include "assets/assets.hpp"

#include "assets/texts.hpp"
#include "foundation/filemode.hpp"
#include "foundation/text.hpp"

#include <algorithm>
#include <fstream>

namespace mossdeck::assets {

namespace {

//! Bytes read for a short description: enough for its characters in UTF-8.
constexpr std::size_t DESC_READ_BYTES = DESC_READ_CHARS * 4;
//! Largest asset the reader answers; a bigger file is not a know-how text.
constexpr std::uintmax_t ASSET_READ_MAX = 64ull * 1024 * 1024;

// Strips every double quote from both ends, then every single quote; the quotes need not pair up.
// The order shows when they nest: "'a'" comes out as a, while '"a"' keeps its double quotes
// because that pass has already run.
std::string strip_quotes(std::string s) {
  for (char q : {'"', '\''}) {
    std::size_t a = 0, b = s.size();
    while (a < b && s[a] == q) ++a;
    while (b > a && s[b - 1] == q) --b;
    s = s.substr(a, b - a);
  }
  return s;
}

//! The names of a folder's entries, ascending; empty when it cannot be listed.
std::vector<fs::directory_entry> sorted_entries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing. If listing fails
  // midway, the entries gathered so far are still returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return out;
}

Json item(const std::string& name, const fs::path& path, bool with_desc) {
  std::error_code ec;
  auto size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
  // On failure file_size returns the largest uintmax_t, which must not reach the page as a size.
  if (ec) size = 0;
  return {{"name", name}, {"path", path.string()}, {"size", size}, {"desc", with_desc ? first_desc(path) : ""}};
}

// The type check follows links, so a linked file counts, while a folder that merely has the
// extension in its name does not.
bool is_file_with(const fs::directory_entry& e, const std::string& ext) {
  std::error_code ec;
  return text::ends_with(e.path().filename().string(), ext) && e.is_regular_file(ec);
}

//! Matching files directly in `dir`, by name.
void scan_flat(Json& items, const fs::path& dir, const std::string& ext) {
  for (const auto& e : sorted_entries(dir))
    if (is_file_with(e, ext)) items.push_back(item(e.path().filename().string(), e.path(), true));
}

//! Matching files anywhere below `dir`, top-down, each folder's files by name, named by
//! their path relative to `dir`. Linked folders (the top one included) are not entered.
void scan_tree(Json& items, const fs::path& dir, const std::string& ext) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link to a folder fails this test where a plain
  // is_directory(dir) would pass.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
  std::vector<fs::path> stack{dir};
  while (!stack.empty()) {
    fs::path here = stack.back();
    stack.pop_back();
    std::vector<fs::path> subs;
    for (const auto& e : sorted_entries(here)) {
      // is_directory follows links, hence the second test: without it a link to a parent folder
      // could send the walk round in circles. A linked folder then falls through to is_file_with,
      // which rejects it as no regular file.
      if (e.is_directory(ec) && !e.is_symlink(ec)) {
        subs.push_back(e.path());
        continue;
      }
      if (is_file_with(e, ext)) items.push_back(item(e.path().lexically_relative(dir).generic_string(), e.path(), true));
    }
    // Pushed in reverse because the stack pops from its end: with sub-folders a and b, b goes in
    // first, so a and everything below it are listed before b.
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) stack.push_back(*it);
  }
}

//! Each sub-folder of a skills folder: its `SKILL.md`, or the folder itself.
void scan_skills(Json& items, const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : sorted_entries(dir)) {
    // Links are followed here, unlike in scan_tree, so a skill folder that is a link is listed
    // too.
    if (!e.is_directory(ec)) continue;
    fs::path skill = e.path() / "SKILL.md";
    std::string name = e.path().filename().string();
    if (fs::is_regular_file(skill, ec))
      items.push_back(item(name, skill, true));
    else
      items.push_back({{"name", name}, {"path", e.path().string()}, {"size", 0}, {"desc", ""}});
  }
}

Json category(const char* cat, Json items) { return {{"cat", cat}, {"items", std::move(items)}}; }

// Builds the categories in the fixed order they are answered in. Agents and the skills under home
// are added for the global tier only. Empty categories stay in the list, except the tier's own
// skills.
Json tier_assets(const fs::path& home, const fs::path& base, bool global) {
  Json cats = Json::array();
  Json claude_md = Json::array();
  std::error_code ec;
  if (fs::is_regular_file(base / "CLAUDE.md", ec)) claude_md.push_back(item("CLAUDE.md", base / "CLAUDE.md", true));
  cats.push_back(category(CAT_CLAUDE_MD, std::move(claude_md)));
  if (global) {
    Json agents = Json::array();
    scan_flat(agents, base / ".claude" / "agents", ".md");
    cats.push_back(category(CAT_AGENTS, std::move(agents)));
  }
  Json reports = Json::array();
  // Two walks, so all .html reports come before the .md ones whatever their folders.
  scan_tree(reports, base / "reports", ".html");
  scan_tree(reports, base / "reports", ".md");
  cats.push_back(category(CAT_REPORTS, std::move(reports)));
  struct Flat {
    const char* cat;
    const char* dir;
    const char* ext;
  };
  for (const Flat& f : {Flat{CAT_MEMORY, "memory", ".md"}, Flat{CAT_WORKFLOWS, "workflows", ".md"}, Flat{CAT_TOOLS, "tools", ".py"}}) {
    Json items = Json::array();
    scan_flat(items, base / f.dir, f.ext);
    cats.push_back(category(f.cat, std::move(items)));
  }
  Json knowledge = Json::array();
  scan_tree(knowledge, base / "knowledge", ".md");
  cats.push_back(category(CAT_KNOWLEDGE, std::move(knowledge)));
  Json local_skills = Json::array();
  scan_skills(local_skills, base / ".claude" / "skills");
  if (!local_skills.empty()) cats.push_back(category(CAT_SKILLS_WORKDIR, std::move(local_skills)));
  if (global) {
    Json skills = Json::array();
    scan_skills(skills, home / ".claude" / "skills");
    cats.push_back(category(CAT_SKILLS_GLOBAL, std::move(skills)));
  }
  return cats;
}

//! True when `p` is `root` or lies below it (both already resolved).
bool within(const fs::path& p, const fs::path& root) {
  // Compared by path components, not as text: against the root /w/a, /w/a/b gives b and is inside,
  // while /w/ab gives ../ab and is not. The result is empty when no relative path can be formed,
  // which counts as outside.
  auto rel = p.lexically_relative(root);
  if (rel.empty()) return false;
  return rel == "." || *rel.begin() != "..";
}

//! The path with links resolved, when it is inside one of `roots`.
std::optional<fs::path> confined(const fs::path& p, const std::vector<fs::path>& roots) {
  std::error_code ec;
  // canonical needs the path to exist, so a missing file is refused in the same way as one outside
  // the roots.
  fs::path real = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  for (const auto& r : roots)
    if (within(real, r)) return real;
  return std::nullopt;
}

}  // namespace

std::string first_desc(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return "";
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  std::string raw(DESC_READ_BYTES, '\0');
  in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
  // A file shorter than the buffer would otherwise leave trailing NUL bytes in the text.
  raw.resize(static_cast<std::size_t>(in.gcount()));
  std::string head = text::head(text::valid_utf8(raw), DESC_READ_CHARS);
  auto lines = text::split(head, '\n');
  // A full pass of its own, so a description line wins over any earlier line in the part read.
  for (const auto& line : lines) {
    std::string l = text::trim(line);
    // 12 is the length of "description:". A line reading description: "Weekly report" gives Weekly
    // report; one with nothing after the colon gives an empty description and ends the search.
    if (text::starts_with(l, "description:")) return text::head(strip_quotes(text::trim(l.substr(12))), DESC_KEEP_CHARS);
  }
  for (const auto& line : lines) {
    std::string l = text::trim(line);
    if (l.empty()) continue;
    // For ## "Plan" the first other character is at 2, and trimming and unquoting leave Plan. A
    // line of hashes alone becomes empty and is skipped.
    std::size_t hashes = l.find_first_not_of('#');
    l = strip_quotes(text::trim(hashes == std::string::npos ? "" : l.substr(hashes)));
    if (l.empty() || text::starts_with(l, "---")) continue;
    return text::head(l, DESC_KEEP_CHARS);
  }
  return "";
}

std::vector<Tier> list_tiers(const fs::path& workdir) {
  std::vector<Tier> tiers{{GLOBAL_TIER, GLOBAL_LABEL, workdir}};
  std::error_code ec;
  for (const auto& e : sorted_entries(workdir / "projects")) {
    // A linked project folder would lead the catalogue's walks out of the working folder.
    if (!e.is_directory(ec) || e.is_symlink(ec) || !fs::is_regular_file(e.path() / "CLAUDE.md", ec)) continue;
    std::string name = e.path().filename().string();
    tiers.push_back({name, name, e.path()});
  }
  return tiers;
}

Json list_assets(const fs::path& home, const fs::path& workdir, const std::string& tier_id) {
  auto tiers = list_tiers(workdir);
  const Tier* chosen = &tiers.front();
  for (const auto& t : tiers)
    if (t.id == tier_id) chosen = &t;
  Json listed = Json::array();
  for (const auto& t : tiers) listed.push_back({{"id", t.id}, {"label", t.label}});
  // Decided by position in the list, not by id. The pointers hold because tiers does not change
  // after chosen is set.
  bool global = chosen == &tiers.front();
  return {{"tier", chosen->id}, {"tiers", std::move(listed)}, {"cats", tier_assets(home, chosen->base, global)}};
}

// Turns the text into an absolute path, resolves the links, and only then checks it against the
// roots, so .. and links are judged by where they really lead.
std::optional<std::string> asset_content(const fs::path& home, const fs::path& workdir, const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  fs::path p(path);
  // "~/notes.md" drops two characters and "~" just one; without the min, substr(2) on "~" would
  // throw.
  if (path == "~" || text::starts_with(path, "~/")) p = home / path.substr(std::min<std::size_t>(2, path.size()));
  if (p.is_relative()) p = workdir / p;
  std::vector<fs::path> roots;
  std::error_code ec;
  // The roots are resolved too, since within compares paths as written and a root reached through
  // a link would match nothing. A root that does not exist is left out and so admits nothing.
  for (const fs::path& r : {workdir, home / ".claude" / "skills"})
    if (auto real = fs::canonical(r, ec); !ec) roots.push_back(real);
  auto real = confined(p, roots);
  if (!real) return std::nullopt;
  if (fs::is_directory(*real, ec)) {
    // The folder's SKILL.md may itself be a link: confined again once resolved.
    real = confined(*real / "SKILL.md", roots);
    if (!real) return std::nullopt;
  }
  // The size is checked before the whole file is read into memory; a file of exactly
  // ASSET_READ_MAX bytes still passes.
  if (!fs::is_regular_file(*real, ec) || fs::file_size(*real, ec) > ASSET_READ_MAX || ec) return std::nullopt;
  auto body = read_whole_file(*real);
  if (!body) return std::nullopt;
  return text::valid_utf8(*body);
}

}  // namespace mossdeck::assets
