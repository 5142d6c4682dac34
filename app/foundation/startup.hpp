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

}  // namespace mossdeck
