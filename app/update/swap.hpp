// Replacing an installed copy by a staged install tree.
//
// States of one swap: copied (`bin/mossdeck.new`, `share/mossdeck.new` beside the
// installed ones, on their file system) → program moved (old to `.old`, new in) → share
// moved (the same) → done (the `.old` copies removed). A failure before done moves back
// whatever was moved and removes the copies, so the installed program is either all old
// or all new. Renames on Linux leave a running program's open image alone.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace mossdeck::update {

namespace fs = std::filesystem;

//! The prefix of the installed copy the running `program` belongs to: packaged, with
//! its shipped files `install_dir` at `<prefix>/share/mossdeck` and itself at
//! `<prefix>/bin/mossdeck`. Nothing for a build tree or any other layout.
std::optional<fs::path> installed_prefix(const fs::path& program, bool packaged, const fs::path& install_dir);

//! How a swap moves a file or folder (tests make one of the moves fail).
using Rename = std::function<void(const fs::path& from, const fs::path& to, std::error_code& ec)>;

//! Put `staging`'s `bin/mossdeck` and `share/mossdeck` in place of `prefix`'s. "" on
//! success; otherwise why not, with the installed copy as it was.
std::string swap_install(const fs::path& staging, const fs::path& prefix, const Rename& rename = {});

}  // namespace mossdeck::update
