// The downloaded release: its digest, and its safe unpacking into a staging folder.
//
// An archive from outside never writes outside the staging folder: every entry is checked
// before anything of it is written, and only plain folders and regular files are taken.
// Absolute names, `..` components, symbolic and hard links, devices, FIFOs and sockets
// refuse the whole archive, and the staging folder is removed again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace mossdeck::update {

namespace fs = std::filesystem;

//! The program inside an install tree, and its shipped files.
inline constexpr const char* TREE_PROGRAM = "bin/mossdeck";
inline constexpr const char* TREE_SHARE = "share/mossdeck";

//! Lower-case hexadecimal SHA-256 of a file, read in 1 MiB pieces; "" when it cannot be
//! read.
std::string file_sha256(const fs::path& file);

//! What an archive may unpack to: a small download must not fill the disk.
struct UnpackLimits {
  std::uint64_t bytes = 4ull * 1024 * 1024 * 1024;  //!< all files together
  std::size_t entries = 100000;
};

//! Unpack the .tar.gz `archive` into `staging` (replaced when it exists). The result is
//! an install tree: `bin/mossdeck` a regular file and `share/mossdeck` a folder. Returns
//! "" on success; otherwise why not, and `staging` is gone.
std::string unpack_release(const fs::path& archive, const fs::path& staging, const UnpackLimits& limits = {});

}  // namespace mossdeck::update
