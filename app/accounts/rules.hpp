// Small pure rules of the accounts: the keychain service name of a configuration folder,
// the sign-in address in a terminal's output, and names that may become a CLI argument.
#pragma once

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

//! The first complete `https://` address in terminal output: it ends at the first blank
//! or control byte (a terminal hyperlink ends its target with BEL, colour codes start with
//! ESC), and is taken only once that byte has arrived, so an address split across reads
//! is never cut short. Nothing while there is none yet.
std::optional<std::string> address_in(std::string_view output);

//! True for a text that may stand as one argument of its own: not empty and not starting
//! with "-" (which the CLI would read as an option).
bool plain_argument(std::string_view s);

//! True for one safe path component: not empty, no separator, not "." or "..", no NUL.
bool safe_component(std::string_view s);

}  // namespace mossdeck::accounts
