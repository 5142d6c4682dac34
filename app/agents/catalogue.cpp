/*
 * Turns agent files and two JSON slug lists on disk into the JSON that the listings return. The
 * three listings share one path: agent_dirs gives the folders in order, agent_files the sorted
 * files of each, and parse_agent one record per file. They differ on a slug found twice:
 * list_agents lets the last readable file win, while the other two keep the first. hide_agent and
 * share_agent change a list through toggle, which holds one mutex across its read, change and
 * write.
 */
#include "agents/catalogue.hpp"

#include "foundation/filemode.hpp"
#include "foundation/text.hpp"
#include "transcripts/names.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace mossdeck::agents {

namespace {

constexpr std::string_view FM_OPEN = "---";
constexpr std::string_view FM_CLOSE = "\n---";
constexpr const char* AGENT_EXT = ".md";

//! Key/value lines of a front matter; a later duplicate key wins.
std::map<std::string, std::string> front_matter_keys(std::string_view fm) {
  // Only the first colon splits a line, so "description: a: b" gives the value "a: b". Lines
  // without a colon are skipped; nothing else of YAML, such as nesting or multi-line values, is
  // understood.
  std::map<std::string, std::string> out;
  for (const std::string& line : text::split(text::trim(fm), '\n')) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    out[text::trim(std::string_view(line).substr(0, colon))] = text::trim(std::string_view(line).substr(colon + 1));
  }
  return out;
}

// The fallback covers a missing key only. A key present with a blank value returns the empty
// string, so "name:" gives an empty name and not the slug.
std::string key_or(const std::map<std::string, std::string>& m, const std::string& key, const std::string& fallback) {
  auto it = m.find(key);
  return it == m.end() ? fallback : it->second;
}

// Resolves links so that two spellings of one folder compare equal. The weak form accepts a path
// whose last parts do not exist yet, as the working folder's agent folder may not; on an error
// only the text of the path is normalised.
fs::path real_path(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

fs::path list_file(const Settings& settings, const char* name) {
  return settings.runtime().workdir / ".claude" / name;
}

std::vector<std::string> read_list(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  auto parsed = text::parse(ss.str());
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> out;
  // Entries that are not strings are kept as their JSON text, so a number 12 in a hand-edited list
  // matches the slug "12".
  for (const Json& v : *parsed) out.push_back(v.is_string() ? v.get<std::string>() : v.is_primitive() ? text::dump(v) : v.dump());
  return out;
}

//! Duplicates dropped (first kept), then written whole; a failed write is ignored.
std::vector<std::string> write_list(const fs::path& file, const std::vector<std::string>& items) {
  std::vector<std::string> uniq;
  std::set<std::string> seen;
  for (const auto& s : items)
    if (seen.insert(s).second) uniq.push_back(s);
  std::error_code ec;
  // The folder must exist before the write, since the working folder may have no .claude yet.
  create_user_dirs(file.parent_path(), ec);
  write_file_atomic(file, text::dump(Json(uniq)), 0644);
  return uniq;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The list files are read, changed and rewritten whole; without this two requests at
// once could each drop the other's change.
std::mutex& list_mutex() {
  static std::mutex mu;
  return mu;
}

//! Add (`on`) or remove every occurrence of a slug in one list file.
std::vector<std::string> toggle(const fs::path& file, const std::string& slug, bool on) {
  // Held until the return, so the read, the change and the write form one step for both list
  // files.
  std::lock_guard<std::mutex> hold(list_mutex());
  std::vector<std::string> items = read_list(file);
  if (on) {
    if (!contains(items, slug)) items.push_back(slug);
  } else {
    items.erase(std::remove(items.begin(), items.end(), slug), items.end());
  }
  return write_list(file, items);
}

}  // namespace

std::string unquote(std::string_view v) {
  std::string s = text::trim(v);
  // Strips whole runs of one quote character from both ends. The order of the two calls matters:
  // "'x'" in double quotes comes out as x, but "x" inside single quotes keeps its double quotes,
  // because those are not at the ends when they are looked for.
  auto strip = [](std::string& t, char q) {
    std::size_t b = t.find_first_not_of(q);
    // A value made only of quotes becomes empty; without this check substr would be given npos and
    // throw.
    if (b == std::string::npos) {
      t.clear();
      return;
    }
    t = t.substr(b, t.find_last_not_of(q) - b + 1);
  };
  strip(s, '"');
  strip(s, '\'');
  return s;
}

Json to_json(const Agent& a) {
  return Json{{"file", a.file},   {"name", a.name},   {"label", a.label},
              {"description", a.description},      {"model", a.model},
              {"tools", a.tools}, {"color", a.color}, {"shape", a.shape},
              {"console_created", a.console_created}, {"body", a.body},
              {"raw", a.raw}};
}

Agent parse_agent_text(const std::string& slug, const std::string& raw) {
  std::map<std::string, std::string> keys;
  std::string body = raw;
  if (text::starts_with(raw, FM_OPEN)) {
    // The search starts after the opening marker. In "---\nname: x\n---\n\nHi" it finds the
    // closing one at 11, so the keys come from "\nname: x" and the body from offset 15. Without a
    // closing marker the whole text stays the body and no key is read.
    std::size_t end = raw.find(FM_CLOSE, FM_OPEN.size());
    if (end != std::string::npos) {
      keys = front_matter_keys(std::string_view(raw).substr(FM_OPEN.size(), end - FM_OPEN.size()));
      body = raw.substr(end + FM_CLOSE.size());
      // Drops the blank lines after the front matter. For a body of newlines only the search
      // returns npos, which min cuts down to the size, leaving an empty body.
      body.erase(0, std::min(body.size(), body.find_first_not_of('\n')));
    }
  }
  Agent a;
  a.file = slug;
  a.name = key_or(keys, "name", slug);
  a.label = unquote(key_or(keys, "label", ""));
  a.description = key_or(keys, "description", "");
  a.model = key_or(keys, "model", "");
  a.tools = key_or(keys, "tools", "");
  // The deskcolor key takes precedence; color is used when it is missing, blank or only quotes.
  a.color = unquote(key_or(keys, "deskcolor", ""));
  if (a.color.empty()) a.color = unquote(key_or(keys, "color", ""));
  a.shape = text::trim(key_or(keys, "shape", ""));
  if (a.shape.empty()) a.shape = DEFAULT_SHAPE;
  std::string cc = text::lower(text::trim(key_or(keys, "console_created", "")));
  a.console_created = cc == "true" || cc == "1" || cc == "yes";
  a.body = std::move(body);
  a.raw = raw;
  return a;
}

std::optional<Agent> parse_agent(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // An empty file still gives an agent: the text is "", so every field takes its fallback and the
  // name is the slug.
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string raw = ss.str();
  // An undecodable file is left out, as if it could not be read.
  if (text::valid_utf8(raw) != raw) return std::nullopt;
  std::string name = path.filename().string();
  // Needs a file name ending in ".md", as agent_files returns them: "a.b.md" gives the slug "a.b",
  // the same as the stem the listings use.
  return parse_agent_text(name.substr(0, name.size() - std::string_view(AGENT_EXT).size()), raw);
}

std::vector<fs::path> agent_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A missing folder sets the error code and yields no files; an error part way ends the walk and
  // keeps those already found.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // ".md" alone would be an agent without a name; a folder cannot be read as one.
    if (name.size() <= std::string_view(AGENT_EXT).size() || !text::ends_with(name, AGENT_EXT)) continue;
    std::error_code fe;
    if (fs::is_regular_file(it->path(), fe)) out.push_back(it->path());
  }
  // Directory order is unspecified, so sorting keeps the result stable. The comparison is by
  // character code: "B.md" comes before "a.md".
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return out;
}

std::vector<AgentDir> agent_dirs(const Settings& settings) {
  const fs::path workdir = settings.runtime().workdir;
  const fs::path own = workdir / ".claude" / "agents";
  const fs::path own_real = real_path(own);
  std::vector<fs::path> candidates{settings.paths().claude_dir / "agents"};
  std::vector<std::string> projects;
  std::error_code ec;
  for (fs::directory_iterator it(workdir / "projects", ec), end; !ec && it != end; it.increment(ec))
    projects.push_back(it->path().filename().string());
  std::sort(projects.begin(), projects.end());
  for (const auto& p : projects) candidates.push_back(workdir / "projects" / p / ".claude" / "agents");
  // The own folder goes last so that its agents replace shared ones with the same slug in
  // list_agents.
  candidates.push_back(own);

  std::vector<AgentDir> out;
  // Entries of projects that are plain files or have no agent folder drop out here. A candidate
  // that links to the own folder counts as inside, so its agents need no sharing.
  for (const auto& c : candidates)
    if (is_dir(c)) out.push_back(AgentDir{c, real_path(c) != own_real});
  return out;
}

bool safe_slug(const std::string& s) { return transcripts::safe_component(s); }

std::vector<std::string> shared_list(const Settings& settings) {
  return read_list(list_file(settings, SHARED_LIST_FILE));
}

std::vector<std::string> hidden_list(const Settings& settings) {
  return read_list(list_file(settings, HIDDEN_LIST_FILE));
}

Json list_agents(const Settings& settings) {
  const auto shared = shared_list(settings);
  const auto hidden = hidden_list(settings);
  Json by_slug = Json::object();  // keeps the position of a slug's first record
  for (const auto& dir : agent_dirs(settings)) {
    for (const auto& file : agent_files(dir.path)) {
      std::string slug = file.stem().string();
      // Hiding is checked before sharing and applies to the own folder too, so a slug in both
      // lists stays invisible.
      if (contains(hidden, slug)) continue;
      if (dir.outside && !contains(shared, slug)) continue;
      auto agent = parse_agent(file);
      if (!agent) continue;
      Json rec = to_json(*agent);
      rec["external"] = dir.outside;
      // An outside agent gets this far only when its slug is shared, so the folder's flag answers
      // both questions.
      rec["shared"] = dir.outside;
      // A later folder overwrites the record. An unreadable file was skipped above, so it leaves
      // an earlier record in place.
      by_slug[slug] = std::move(rec);
    }
  }
  Json out = Json::array();
  for (auto& [slug, rec] : by_slug.items()) out.push_back(rec);
  return out;
}

Json list_global_agents(const Settings& settings) {
  const auto shared = shared_list(settings);
  Json out = Json::array();
  std::set<std::string> seen;
  for (const auto& dir : agent_dirs(settings)) {
    if (!dir.outside) continue;
    for (const auto& file : agent_files(dir.path)) {
      std::string slug = file.stem().string();
      if (seen.count(slug)) continue;
      auto agent = parse_agent(file);
      if (!agent) continue;
      // Marked only after a successful parse, so an unreadable file does not block a readable one
      // with the same slug in a later folder.
      seen.insert(slug);
      Json rec = to_json(*agent);
      rec["loaded"] = contains(shared, slug);
      out.push_back(std::move(rec));
    }
  }
  return out;
}

Json list_hidden_agents(const Settings& settings) {
  const auto hidden = hidden_list(settings);
  Json out = Json::array();
  if (hidden.empty()) return out;
  std::set<std::string> wanted(hidden.begin(), hidden.end());
  std::set<std::string> found;
  for (const auto& dir : agent_dirs(settings)) {
    for (const auto& file : agent_files(dir.path)) {
      std::string slug = file.stem().string();
      if (!wanted.count(slug) || found.count(slug)) continue;
      auto agent = parse_agent(file);
      if (!agent) continue;
      found.insert(slug);
      std::string label = !agent->label.empty() ? agent->label : !agent->name.empty() ? agent->name : slug;
      out.push_back(Json{{"file", slug}, {"label", label}});
    }
  }
  // Hidden slugs without a readable file are still listed, in sorted order, so that they can be
  // shown again from the page.
  for (const auto& slug : wanted)
    if (!found.count(slug)) out.push_back(Json{{"file", slug}, {"label", slug}});
  return out;
}

Json hide_agent(const Settings& settings, const std::string& slug_in, bool on) {
  std::string slug = text::trim(slug_in);
  if (slug.empty()) return Json{{"ok", false}, {"error", ERR_HIDE_SLUG}};
  // Removing is always allowed, so a bad entry written by hand can still be taken out.
  if (on && !safe_slug(slug)) return Json{{"ok", false}, {"error", ERR_BAD_SLUG}};
  return Json{{"ok", true}, {"hidden", toggle(list_file(settings, HIDDEN_LIST_FILE), slug, on)}};
}

Json share_agent(const Settings& settings, const std::string& slug_in, bool on) {
  std::string slug = text::trim(slug_in);
  if (slug.empty()) return Json{{"error", ERR_SHARE_SLUG}};
  // As with hiding, the name check applies only when adding, so a malformed entry can still be
  // removed.
  if (on && !safe_slug(slug)) return Json{{"ok", false}, {"error", ERR_BAD_SLUG}};
  return Json{{"ok", true}, {"shared", toggle(list_file(settings, SHARED_LIST_FILE), slug, on)}};
}

}  // namespace mossdeck::agents
