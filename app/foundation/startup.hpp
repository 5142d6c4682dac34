// The load-time file work, in its fixed order, before the settings are read.
#pragma once

#include "foundation/paths.hpp"

#include <optional>
#include <string>

namespace mossdeck {

//! Built-in feature folders that later versions dropped; removed at every start.
inline constexpr const char* RETIRED_FEATURES[] = {"harness-critic", "agent_preset"};
//! The data directory of an older version, copied once into a new data directory.
inline constexpr const char* LEGACY_DATA_DIR_NAME = ".quarrybook";

//! The port from $MOSSDECK_PORT (8787 when missing or empty); nothing when it is not a
//! decimal integer in range.
std::optional<int> parse_port(const std::string& value);

//! Steps 4–8 of loading: the legacy data copy, the custom-feature folder with its seeding
//! and retired features, the uploads folder, and the move of an old database or settings
//! file out of the install folder. Every failure is ignored and the next step runs.
void prepare_data_dir(const Environment& env, const Paths& paths);

//! Copy seed feature folders into the custom-feature folder (packaged mode): new folders
//! whole; for existing ones every top-level file except meta.json is refreshed.
void seed_custom_features(const fs::path& seed, const fs::path& target);

//! Folders of ours inside the data directory, made private with it. Anything else below
//! the data directory (a folder the user put there) keeps its modes.
inline constexpr const char* PRIVATE_SUBDIRS[] = {"uploads", "chat",  "accounts", "custom_features",
                                                  "waiting", "locks", "running"};

//! The data directory made private, after its migrations: the folder 0700; every file at
//! its top level and every file and folder in the folders of ours without group and other
//! permissions (symbolic links are not followed). Temporary files of interrupted atomic
//! writes (`<name>.tmp.<pid>.<8 hex>`) whose writer is gone are removed: they may hold the
//! password hash and login tokens. A data directory that is the home folder itself is left
//! as it is.
void secure_data_dir(const Paths& paths);

//! True for a name that `write_file_atomic` gives its temporary file; `pid` is its writer.
bool atomic_temp_name(const std::string& name, int& pid);
//! True while the process `pid` can still be the writer of a file last changed at `mtime`
//! (seconds since the epoch): it runs, is not this process, and started before that time.
bool temp_writer_alive(int pid, double mtime);

}  // namespace mossdeck
