/*
 * Confines paths from the page to the home folder and builds browsing, folder creation and the
 * project set-up on that check. Each path goes through safe_under_home, which returns the resolved
 * path; callers work on that result, not on the text they were given. Paths made by joining a name
 * to a checked folder are checked again before a folder is created, since the joined name may
 * itself be a link. The set-up runs from folders to CLAUDE.md to the switch, and work done before
 * a failure stays on disk.
 */
#include "workdir/folders.hpp"

#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "workdir/texts.hpp"

#include <algorithm>

namespace mossdeck::workdir {

namespace {

//! Without trailing separators (the root stays "/").
fs::path without_trailing(fs::path p) {
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  // A path such as /data/x/ has an empty last component, so its parent is /data/x. Without this
  // step the two spellings would compare as different paths.
  return p;
}

fs::path real_home(const fs::path& home) {
  std::error_code ec;
  fs::path h = fs::weakly_canonical(home, ec);
  // When the home folder cannot be resolved, the path as given is used for the comparison.
  return without_trailing(ec ? home : h);
}

bool inside(const fs::path& real, const fs::path& home) {
  if (real == home) return true;
  std::string h = home.string();
  // The separator stops a sibling from passing as a child: with home /home/u the prefix is
  // /home/u/, which /home/u2 does not start with. A home of / already ends in one and gets no
  // second.
  if (h.empty() || h.back() != '/') h += '/';
  return text::starts_with(real.string(), h);
}

Json failure(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

std::optional<fs::path> safe_under_home(const fs::path& home, const std::string& path) {
  if (path.empty() || has_nul(path)) return std::nullopt;
  // Only ~ and ~/ are expanded. A form such as ~other stays relative and is refused by the
  // absolute-path test below.
  std::string p = path;
  if (p == "~")
    p = home.string();
  else if (text::starts_with(p, "~/"))
    p = home.string() + p.substr(1);
  fs::path given(p);
  if (!given.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path real = fs::weakly_canonical(given, ec);
  if (ec) return std::nullopt;
  real = without_trailing(real);
  // The missing tail was only normalised as text; `..` there may have brought the path
  // back onto a link. Resolving once more must change nothing.
  fs::path again = fs::weakly_canonical(real, ec);
  // Example: in home/missing/../link the part after home does not exist, so the first pass merely
  // shortens the text to home/link. The second pass follows link, gives another path, and the
  // request is refused.
  if (ec || without_trailing(again) != real) return std::nullopt;
  if (!inside(real, real_home(home))) return std::nullopt;
  return real;
}

Json browse_dir(const fs::path& home, const std::string& path) {
  const fs::path h = real_home(home);
  fs::path at = h;
  std::error_code ec;
  // A refused path or one that is not a folder is no error here; the view falls back to the home
  // folder.
  if (auto p = safe_under_home(home, path); p && fs::is_directory(*p, ec)) at = *p;
  Json dirs = Json::array();
  bool denied = false;
  std::vector<std::string> names;
  fs::directory_iterator it(at, ec), end;
  // A folder that cannot be opened still gives a normal answer with empty dirs; denied is set only
  // when permission was the cause.
  if (ec) denied = ec == std::errc::permission_denied;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code e2;
    fs::file_status st = it->symlink_status(e2);
    if (fs::is_directory(st)) {
      names.push_back(name);
    } else if (fs::is_symlink(st)) {
      // A link is shown only when it leads to a folder inside the home folder.
      auto target = safe_under_home(home, it->path().string());
      if (target && fs::is_directory(*target, e2)) names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  for (auto& n : names) dirs.push_back(n);
  // Below home the parent is home itself or a folder under it, so going up cannot leave the home
  // folder.
  Json parent = at == h ? Json() : Json(at.parent_path().string());
  return Json{{"path", at.string()}, {"parent", parent}, {"dirs", dirs}, {"home", h.string()}, {"denied", denied}};
}

Json make_dir(const fs::path& home, const std::string& parent, const std::string& name_in) {
  std::string name = text::trim(name_in);
  // Two dots are refused anywhere in the name, so a..b is turned down as well as .. itself.
  if (name.empty() || name == "." || name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
      has_nul(name))
    return failure(BAD_FOLDER_NAME);
  auto base = safe_under_home(home, parent);
  if (!base) return failure(MKDIR_OUTSIDE_HOME);
  // The name may be an existing link that leads out of the home folder.
  auto target = safe_under_home(home, (*base / name).string());
  if (!target) return failure(MKDIR_OUTSIDE_HOME);
  std::error_code ec;
  // An existing folder is not an error, so asking for it again answers ok with its path.
  fs::create_directories(*target, ec);
  if (ec) return failure(ec.message());
  return Json{{"ok", true}, {"path", target->string()}};
}

bool has_claude_md(const fs::path& home, const std::string& path) {
  auto p = safe_under_home(home, path);
  std::error_code ec;
  return p && fs::is_regular_file(*p / "CLAUDE.md", ec);
}

std::string project_name(const fs::path& path) {
  std::string name = without_trailing(path).filename().string();
  // The root has no last component and gets the default name; /data/x/ gives x.
  return name.empty() ? DEFAULT_PROJECT_NAME : name;
}

std::string overview_prompt(const std::string& folder_name, const std::string& purpose) {
  return std::string(OVERVIEW_PROMPT_HEAD) + OVERVIEW_FOLDER_LABEL + folder_name + "\n" + OVERVIEW_PURPOSE_LABEL +
         "\n" + purpose;
}

std::string project_claude_md(const fs::path& path, const std::string& purpose,
                              const std::optional<std::string>& overview) {
  std::string body = overview ? text::trim(*overview) : "";
  // An overview of nothing but white space is treated like none, so the file never ends up with an
  // empty middle part.
  if (body.empty()) {
    std::string p = text::trim(purpose);
    body = std::string(PURPOSE_HEADING) + "\n\n" + (p.empty() ? NO_PURPOSE : p);
  }
  return "# " + project_name(path) + "\n\n" + body + "\n\n" + CONSOLE_CONVENTIONS;
}

std::optional<Json> setup_refusal(const fs::path& home, const std::string& path) {
  // setup_workdir makes the same check itself; calling this first only lets a caller answer before
  // the long work starts.
  if (!safe_under_home(home, path)) return failure(SETUP_OUTSIDE_HOME);
  return std::nullopt;
}

Json setup_workdir(const fs::path& home, const std::string& path, const std::string& purpose, const SetupSteps& steps) {
  auto folder = safe_under_home(home, path);
  if (!folder) return failure(SETUP_OUTSIDE_HOME);
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return failure(ec.message());
  for (const char* sub : STANDARD_FOLDERS) {
    // `.claude` may be a link out of the home folder; nothing is created through it.
    auto target = safe_under_home(home, (*folder / sub).string());
    if (!target) return failure(SETUP_OUTSIDE_HOME);
    // Folders that already exist are accepted, so the set-up can be repeated on a folder that was
    // set up in part.
    fs::create_directories(*target, ec);
    if (ec) return failure(ec.message());
  }
  fs::path md = *folder / "CLAUDE.md";
  // An existing CLAUDE.md is neither rewritten nor a reason to run the overview call. A dangling
  // link counts as existing too.
  if (!fs::exists(fs::symlink_status(md, ec))) {
    std::optional<std::string> overview;
    // Without a purpose the call is not made, and project_claude_md writes its placeholder
    // instead.
    if (!text::is_blank(purpose) && steps.overview)
      overview = steps.overview(overview_prompt(project_name(*folder), purpose), *folder);
    std::string err;
    if (!write_file_atomic(md, project_claude_md(*folder, purpose, overview), 0644, &err)) return failure(err);
  }
  // The switch comes last, so a failure in any earlier step leaves the current working folder as
  // it was.
  if (steps.switch_to) {
    std::string err = steps.switch_to(*folder);
    if (!err.empty()) return failure(err);
  }
  return Json{{"ok", true}, {"path", folder->string()}};
}

}  // namespace mossdeck::workdir
