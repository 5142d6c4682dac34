// The one backup copy of an artifact, next to it at `<file>.frwbak`, and its restore.
//
// Neither direction follows a symbolic link at the backup path: a link there could make a
// backup overwrite a file outside the folder, or an undo pull one in. Both write a
// temporary file in the target's folder and rename it into place, so an interrupted copy
// never leaves half a file; the copy carries the source's bytes, permission bits and
// access and modification times.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mossdeck::artifact_edit {

namespace fs = std::filesystem;

//! Appended to a file's path to name its backup copy.
inline constexpr const char* BACKUP_SUFFIX = ".frwbak";

//! `<file>.frwbak`
fs::path backup_path(const fs::path& file);

//! Copy `from` over `to` (bytes, mode, times) through a temporary file and a rename.
//! Refuses when `to` or `from` is a symbolic link, or either is not a regular file.
//! Nothing on success, else the reason.
std::optional<std::string> copy_replacing(const fs::path& from, const fs::path& to);

//! Whether a backup copy is there (a link there counts: undo must refuse it, not miss it).
bool backup_exists(const fs::path& file);

}  // namespace mossdeck::artifact_edit
