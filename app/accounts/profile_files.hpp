// What the profile operations share about the settings keys and the files of a profile;
// not for other subsystems.
#pragma once

#include "foundation/json.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace mossdeck {
class Settings;
}

namespace mossdeck::accounts::detail {

namespace fs = std::filesystem;

inline constexpr const char* KEY_ACCOUNTS = "ma_accounts";
inline constexpr const char* KEY_ACTIVE = "ma_active";
inline constexpr const char* KEY_MAIN_ALIAS = "ma_main_alias";
inline constexpr const char* KEY_MAIN_DIR = "ma_main_dir";
inline constexpr const char* PROJECTS = "projects";
inline constexpr const char* META_FILE = "meta.json";
inline constexpr const char* TRANSCRIPT_EXT = ".jsonl";
//! Where entries of an earlier installation's transcript folder that the native folder
//! already has are kept (the pinned folder's `projects` then becomes the link).
inline constexpr const char* EARLIER_PROJECTS = "projects.earlier-";
inline constexpr double MS = 1000.0;

//! True for an existing folder ("" is none).
bool is_dir(const fs::path& p);
//! The well-formed entries of `ma_accounts` (objects with an id).
Json accounts_of(const Json& cfg);
//! The profile of that id in a settings object, or nothing.
std::optional<Json> find_in(const Json& cfg, const std::string& id);
//! A profile's folder when the profile exists and its folder does, else "".
fs::path profile_dir(const Settings& s, const std::string& id);
//! A JSON object file; {} when missing, unreadable or not an object.
Json read_json_file(const fs::path& f);
//! Copy a file byte for byte with its times, and its mode unless one is given.
bool copy_with_times(const fs::path& src, const fs::path& dst, std::optional<unsigned> mode = std::nullopt);
//! A value for a double-quoted shell word.
std::string shell_quoted_inner(const std::string& s);
//! True when `<name>` is a file somewhere under `projects`.
bool has_transcript(const fs::path& projects, const std::string& name);
//! `{"error": e}`.
Json error_of(const std::string& e);

}  // namespace mossdeck::accounts::detail
