// The working folder from the page: a folder browser confined to the home folder, new
// folders, the set-up of a chosen folder, and its project CLAUDE.md.
//
// Every path from the page is confined after resolving links: a path counts as inside the
// home folder only when its real path is the home folder's real path or lies below it.
// A path holding a NUL byte is refused (the system would cut it there and act on another
// folder).
#pragma once

#include "foundation/json.hpp"
#include "foundation/paths.hpp"

#include <functional>
#include <optional>
#include <string>

namespace mossdeck::workdir {

//! `path` resolved (a leading `~` expanded, links followed), when that lies inside `home`;
//! nothing for an empty, relative or NUL-holding path or one outside. A path that need not
//! exist resolves its existing part; the rest must not climb out through `..`.
std::optional<fs::path> safe_under_home(const fs::path& home, const std::string& path);

//! The browser's view: `path`, `parent` (null at home), `dirs`, `home`, `denied`.
Json browse_dir(const fs::path& home, const std::string& path);
//! `{"ok": true, "path"}` or `{"ok": false, "error"}`.
Json make_dir(const fs::path& home, const std::string& parent, const std::string& name);
//! True when `path` is inside the home folder and holds a `CLAUDE.md` file.
bool has_claude_md(const fs::path& home, const std::string& path);

//! The seven standard sub-folders of a working folder.
inline constexpr const char* STANDARD_FOLDERS[] = {"reports", "workflows",      "tools",         "knowledge",
                                                   "memory",  ".claude/agents", ".claude/skills"};

//! The overview prompt for `folder_name` and `purpose`.
std::string overview_prompt(const std::string& folder_name, const std::string& purpose);
//! The folder name a CLAUDE.md is titled with.
std::string project_name(const fs::path& path);
//! The project CLAUDE.md: title, overview (`overview` when it holds text, else the
//! purpose under its heading), the conventions.
std::string project_claude_md(const fs::path& path, const std::string& purpose,
                              const std::optional<std::string>& overview);

//! What the set-up needs from outside: the overview call and the switch of the working folder.
struct SetupSteps {
  //! The CLI's overview for a prompt run in `folder`, or nothing.
  std::function<std::optional<std::string>(const std::string& prompt, const fs::path& folder)> overview;
  //! Make `folder` the working folder; "" or why that failed.
  std::function<std::string(const fs::path& folder)> switch_to;
};
//! The refusal found before any work ({"ok": false, "error"}), or nothing.
std::optional<Json> setup_refusal(const fs::path& home, const std::string& path);
//! Create the folder and its standard sub-folders, write CLAUDE.md when missing, switch to
//! it. `{"ok": true, "path"}` or `{"ok": false, "error"}`; stops at the first failure.
Json setup_workdir(const fs::path& home, const std::string& path, const std::string& purpose, const SetupSteps& steps);

}  // namespace mossdeck::workdir
