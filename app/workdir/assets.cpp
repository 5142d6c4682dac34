/*
 * Finds agents, skills, environment keys and an MCP file lying in a working folder, and moves the
 * agents and skills to where the CLI looks for them. The scan and the move both list candidates
 * through names_in, so they agree on what counts as an asset. A scan changes nothing on disk; it
 * reads .env twice, once for values and once for key order. A move confines its target to the home
 * folder, creates it, then renames entry by entry without replacing what is there.
 */
#include "workdir/assets.hpp"

#include "foundation/text.hpp"
#include "vault/vault.hpp"
#include "workdir/folders.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace mossdeck::workdir {

namespace {

// The order decides who wins a name. If agents/a.md and .agents/a.md both exist, the first is
// moved and the second then finds its target taken and is reported as skipped.
constexpr const char* AGENT_FOLDERS[] = {"agents", ".agents"};
constexpr const char* SKILLS_FOLDER = "skills";

//! A folder itself, not a link to one.
bool real_dir(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to a folder gives false; so does a missing
  // path or a failed lookup.
  return fs::is_directory(fs::symlink_status(p, ec));
}

//! Names in `dir` (sorted) that `keep` accepts; nothing for a missing or linked folder.
std::vector<std::string> names_in(const fs::path& dir, const std::function<bool(const fs::directory_entry&)>& keep) {
  std::vector<std::string> out;
  if (!real_dir(dir)) return out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // An error in mid-walk ends the loop, and the names gathered so far are still returned.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (keep(*it)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A link to a .md file is not accepted, because the type is read without following it.
bool agent_file(const fs::directory_entry& e) {
  std::error_code ec;
  return text::ends_with(e.path().filename().string(), ".md") && fs::is_regular_file(e.symlink_status(ec));
}

// Under skills a folder, a plain file or a link counts alike; only hidden names are dropped, by
// names_in.
bool any_entry(const fs::directory_entry&) { return true; }

//! Move without ever replacing what appeared at the target meanwhile.
bool move_no_replace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL (the file system lacks the flag) and ENOSYS (the kernel lacks the call) lead to the
  // plain rename below. Any other error, such as EEXIST for a taken target, is final.
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  std::error_code ec;
  // A plain rename would replace an existing file, so the target is looked at first; a dangling
  // link counts as taken too.
  if (fs::exists(fs::symlink_status(to, ec))) return false;
  fs::rename(from, to, ec);
  return !ec;
}

//! The keys of a `.env` file in the order they first appear.
std::vector<std::string> env_key_order(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  for (const auto& raw : text::split(text::valid_utf8(ss.str()), '\n')) {
    std::string line = text::trim(raw);
    if (line.empty() || line[0] == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = text::trim(line.substr(0, eq));
    // A repeated key keeps its first place: lines B=1, A=2, B=3 give B, A.
    if (!key.empty() && std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
  }
  return out;
}

}  // namespace

Json scan_workdir_assets(const fs::path& workdir, const VaultKeyNames& vault_keys) {
  Json agents = Json::array();
  for (const char* folder : AGENT_FOLDERS)
    for (const auto& n : names_in(workdir / folder, agent_file)) agents.push_back(std::string(folder) + "/" + n);
  Json skills = Json::array();
  for (const auto& n : names_in(workdir / SKILLS_FOLDER, any_entry))
    skills.push_back(std::string(SKILLS_FOLDER) + "/" + n);
  Json env = nullptr;
  std::error_code ec;
  fs::path dotenv = workdir / ".env";
  if (fs::is_regular_file(dotenv, ec)) {
    auto values = vault::parse_env_kv(dotenv);
    // An empty callback is allowed and means that no key is known to the vault. It is asked only
    // once a .env file has been found.
    std::set<std::string> known = vault_keys ? vault_keys() : std::set<std::string>{};
    Json keys = Json::array();
    for (const auto& k : env_key_order(dotenv))
      if (!values[k].empty() && !known.count(k)) keys.push_back(k);
    // env stays null when each key is blank or already in the vault, so a non-null env has at
    // least one key to report.
    if (!keys.empty()) env = Json{{"path", ".env"}, {"keys", keys}};
  }
  return Json{
      {"agents", agents}, {"skills", skills}, {"env", env}, {"mcp_ok", fs::is_regular_file(workdir / ".mcp.json", ec)}};
}

Json organize_workdir_assets(const fs::path& home, const fs::path& workdir, bool agents, bool skills) {
  Json moved_agents = Json::array(), moved_skills = Json::array(), skipped = Json::array();
  auto move_all = [&](const std::string& folder, const fs::path& target_rel, bool (*keep)(const fs::directory_entry&),
                      Json& moved) {
    fs::path src = workdir / folder;
    std::vector<std::string> names = names_in(src, keep);
    // Leaves before the target is created, so a missing or linked source folder does not bring an
    // empty folder into .claude.
    if (!real_dir(src)) return;
    std::error_code ec;
    // The target must stay inside the home folder, links resolved.
    auto target = safe_under_home(home, (workdir / target_rel).string());
    if (!target) return;
    fs::create_directories(*target, ec);
    if (ec) return;
    for (const auto& n : names) {
      if (fs::exists(fs::symlink_status(*target / n, ec))) {
        // Skipped entries carry their source folder, as in agents/a.md, while moved ones are
        // listed by bare name. A rename that fails for another reason appears in neither list.
        skipped.push_back(folder + "/" + n);
        continue;
      }
      if (move_no_replace(src / n, *target / n)) moved.push_back(n);
    }
  };
  if (agents)
    for (const char* folder : AGENT_FOLDERS) move_all(folder, fs::path(".claude") / "agents", agent_file, moved_agents);
  if (skills) move_all(SKILLS_FOLDER, fs::path(".claude") / "skills", any_entry, moved_skills);
  return Json{{"agents", moved_agents}, {"skills", moved_skills}, {"skipped", skipped}};
}

}  // namespace mossdeck::workdir
