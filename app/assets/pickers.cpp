// The pickers of the prompt box: files (`@`), commands (`/`) and cards (`#`).
#include "assets/assets.hpp"

#include "assets/texts.hpp"
#include "engine/prompt.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace mossdeck::assets {

namespace {

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

//! NFC (a no-op for ASCII, which most names are).
std::string nfc(const std::string& s) { return ascii(s) ? s : text::nfc(s); }

//! Lower case (ASCII without a trip through the Unicode tables).
std::string lower(const std::string& s) {
  if (!ascii(s)) return text::lower(s);
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool excluded_dir(const std::string& name) {
  if (text::starts_with(name, ".")) return true;
  for (const char* x : FILE_EXCLUDE)
    if (name == x) return true;
  return false;
}

//! The sub-folders (name, and whether it is a real folder rather than a link to one) and
//! the other entries of the folder `rel` below the folder open at `root`. The picker runs
//! on every keystroke: entries are read relative to an open folder by their types from the
//! directory itself, so that only links cost a look-up of their own.
void read_folder(int root, const std::string& rel, std::vector<std::pair<std::string, bool>>& dirs,
                 std::vector<std::string>& files) {
  int fd = ::openat(root, rel.empty() ? "." : rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool dir = e->d_type == DT_DIR, real = true;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      real = !S_ISLNK(st.st_mode);
      if (!real && ::fstatat(fd, e->d_name, &st, 0) != 0) st.st_mode = 0;  // a dangling link is a file
      dir = S_ISDIR(st.st_mode);
    }
    if (dir)
      dirs.emplace_back(std::move(name), real);
    else
      files.push_back(std::move(name));
  }
  ::closedir(d);
}

struct Kept {
  std::string path;     //!< relative, NFC, folders with a trailing `/`
  bool name_hit;        //!< the last component holds the query
  std::size_t length;   //!< in characters
};

}  // namespace

Json list_files(const fs::path& workdir, const std::string& query, std::size_t limit) {
  Json out = Json::array();
  if (query.find('\0') != std::string::npos) return out;
  const std::string q = lower(nfc(query));
  const std::size_t budget = q.empty() ? FILE_SCAN_NO_QUERY : FILE_SCAN_WITH_QUERY;
  std::vector<Kept> kept;
  std::size_t seen = 0;

  auto consider = [&](const std::string& rel, const std::string& name, bool folder) {
    std::string path = folder ? rel + "/" : rel;
    if (!q.empty() && lower(path).find(q) == std::string::npos) return;
    bool hit = q.empty() || lower(name).find(q) != std::string::npos;
    kept.push_back({path, hit, text::length(path)});
  };

  int root = ::open(workdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return out;
  // Depth first from the top, each folder's sub-folders in name order; a linked folder is
  // offered but never entered.
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    std::string here = std::move(stack.back());
    stack.pop_back();
    std::vector<std::pair<std::string, bool>> dirs;  // name, entered
    std::vector<std::string> files;
    read_folder(root, here, dirs, files);
    std::sort(dirs.begin(), dirs.end());
    std::sort(files.begin(), files.end());
    std::vector<std::string> enter;
    for (const auto& [name, real] : dirs) {
      if (excluded_dir(name)) continue;
      std::string rel = here.empty() ? name : here + "/" + name;
      consider(nfc(rel), nfc(name), true);
      if (real) enter.push_back(rel);
    }
    for (const auto& name : files) {
      if (text::starts_with(name, ".")) continue;
      ++seen;
      consider(nfc(here.empty() ? name : here + "/" + name), nfc(name), false);
    }
    if (seen > budget || kept.size() > FILE_KEEP_MAX) break;
    for (auto it = enter.rbegin(); it != enter.rend(); ++it) stack.push_back(*it);
  }
  ::close(root);

  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.name_hit != b.name_hit) return a.name_hit;
    if (a.length != b.length) return a.length < b.length;
    return a.path < b.path;
  });
  for (std::size_t i = 0; i < kept.size() && i < limit; ++i) out.push_back(kept[i].path);
  return out;
}

Json list_commands(const fs::path& home, const fs::path& workdir, const fs::path& uploads) {
  engine::PromptEnv env;
  env.home = home;
  env.workdir = workdir;
  env.uploads = uploads;
  std::map<std::string, Json> by_name;
  for (const auto& [name, file] : engine::command_index(env))
    by_name.emplace(name, Json{{"name", name}, {"desc", first_desc(file)}, {"builtin", false}});
  for (const Builtin& b : BUILTIN_COMMANDS)
    by_name.emplace(b.name, Json{{"name", b.name}, {"desc", b.desc}, {"builtin", true}});
  Json out = Json::array();
  for (auto& [name, entry] : by_name) out.push_back(std::move(entry));
  return out;
}

Json card_search(Store& store, const std::string& workdir, const std::string& query, std::size_t limit) {
  Json out = Json::array();
  if (query.find('\0') != std::string::npos) return out;
  const std::string q = text::lower(text::trim(query));
  auto rows = store.with([&](Db& db) {
    return db.query("SELECT id, title, status FROM cards WHERE workdir=? AND COALESCE(archived,0)=0 ORDER BY id DESC LIMIT ?",
                    {workdir, static_cast<long long>(CARD_SCAN)});
  });
  for (const auto& row : rows) {
    if (out.size() >= limit) break;
    std::string id = text::str(row, "id");
    std::string title = row.contains("title") && row["title"].is_string() ? row["title"].get<std::string>() : "";
    if (!q.empty() && !text::starts_with(id, q) && text::lower(title).find(q) == std::string::npos) continue;
    out.push_back({{"id", row["id"]}, {"title", title}, {"status", text::str(row, "status")}});
  }
  return out;
}

}  // namespace mossdeck::assets
