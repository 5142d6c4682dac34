// Who may read the files we make.
//
// Our own files (the data directory and everything in it) are private: the process runs
// with the file-creation mask 077 from its first line. Files made for the user are not
// ours to hide: a child (the CLI edits the working folder) and the folders we make in the
// user's places get back the mask the user started the program with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace mossdeck {

//! The file-creation mask of the server's own files: owner only.
inline constexpr unsigned PRIVATE_UMASK = 077;

//! Make the process's own files private from now on, and remember the mask it was started
//! with for children and the user's folders. Call first, before any thread starts.
void adopt_private_umask();
//! The mask the user started the program with, once `adopt_private_umask` ran (before
//! that the process mask is the user's own, and nothing needs restoring).
std::optional<unsigned> user_umask();

//! Create a folder and its missing parents in one of the user's places (the working
//! folder, ~/.claude) with the user's usual mode, not the private one.
bool create_user_dirs(const std::filesystem::path& dir, std::error_code& ec);

//! The whole file's bytes; nothing when it cannot be opened or a read fails.
std::optional<std::string> read_whole_file(const std::filesystem::path& p);

}  // namespace mossdeck
