// Account profiles as the card runner sees them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace mossdeck {
class Settings;
}

namespace mossdeck::accounts {

//! Environment additions of a run (at most CLAUDE_CONFIG_DIR).
using EnvAdditions = std::vector<std::pair<std::string, std::string>>;

//! True when account profiles are switched on.
bool ma_enabled(const Settings& settings);
//! The environment of a run under `account` ("" follows the active one, "main", or a
//! profile id).
EnvAdditions ma_env(const Settings& settings, const std::string& account);
//! Link the main account's session folder into its pinned folder (idempotent).
void ma_link_main_projects(const Settings& settings);

}  // namespace mossdeck::accounts
