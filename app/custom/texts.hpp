// Every exact text of the custom features: the bundle's frame, the answers' errors and the
// rules the custom-mode chat puts in front of the user's message.
#pragma once

#include <string>

namespace mossdeck::custom {

//! The first line of the page-script bundle.
inline constexpr const char* BUNDLE_HEADER = "// Mossdeck — 커스텀 기능 번들 (자동 생성)";
//! What stands before a feature's script in the bundle (after a line break).
inline constexpr const char* BUNDLE_PART_OPEN = ";(function(){ try {";
//! What follows a feature's script, up to its id; BUNDLE_PART_END closes it.
inline constexpr const char* BUNDLE_PART_CATCH = "} catch(e){ console.error('[커스텀 기능 오류] ";
inline constexpr const char* BUNDLE_PART_END = "', e); } })();";

inline constexpr const char* MSG_NOT_FOUND = "not found";
inline constexpr const char* MSG_NO_BACKEND = "no custom backend";
//! Put before the message of a plug-in's failure.
inline constexpr const char* MSG_BACKEND_ERROR = "custom backend error: ";

//! The feature whose switch is the account profiles' switch.
inline constexpr const char* MULTIACCOUNT_ID = "multiaccount";
//! Module name of a loaded plug-in: this, then the feature id.
inline constexpr const char* MODULE_PREFIX = "custom_";

//! The custom-mode rules, with the program folder and the custom features folder
//! (absolute paths) put in where they belong; the user's message follows on the next line.
std::string custom_rules(const std::string& program_folder, const std::string& features_folder);

}  // namespace mossdeck::custom
