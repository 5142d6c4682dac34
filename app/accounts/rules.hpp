// Small pure rules of the accounts: the keychain service name of a configuration folder,
// the sign-in address in a terminal's output, and names that may become a CLI argument.
#pragma once

#include "foundation/text.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace mossdeck::accounts {

//! The CLI's keychain service of its native login.
inline constexpr const char* NATIVE_SERVICE = "Claude Code-credentials";

//! The keychain service the CLI uses for a configuration folder: the native one for ""
//! (no CLAUDE_CONFIG_DIR), else the native one, "-" and the first 8 lower-case hex digits
//! of the SHA-256 of the folder text, NFC-normalised, exactly as given (no link
//! resolution, no trailing-separator clean-up).
std::string keychain_service(std::string_view config_dir);

//! The sign-in address in terminal output (the rule every login watcher uses).
using text::address_in;

//! True for a text that may stand as one argument of its own: not empty and not starting
//! with "-" (which the CLI would read as an option).
bool plain_argument(std::string_view s);

//! True for one safe path component: not empty, no separator, not "." or "..", no NUL.
bool safe_component(std::string_view s);

}  // namespace mossdeck::accounts
