#include "accounts/profiles.hpp"

#include "foundation/settings.hpp"

namespace mossdeck::accounts {

// Will read the profiles switch from the settings; profiles are off until they exist.
bool ma_enabled(const Settings&) { return false; }

// Will name the profile's configuration folder in CLAUDE_CONFIG_DIR; with profiles off a
// run uses the native login.
EnvAdditions ma_env(const Settings&, const std::string&) { return {}; }

// Will link ~/.claude/projects into the pinned main folder; nothing to link while off.
void ma_link_main_projects(const Settings&) {}

}  // namespace mossdeck::accounts
