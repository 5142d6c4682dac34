// The main desk: how the model itself (cards without an agent) looks on the board.
#pragma once

#include "foundation/settings.hpp"

namespace mossdeck::agents {

inline constexpr const char* MAIN_AGENT_LABEL = "공용 (모델 직접)";
inline constexpr const char* MAIN_AGENT_COLOR = "#d97757";
inline constexpr const char* MAIN_AGENT_SHAPE = "default";
inline constexpr std::size_t MAIN_AGENT_LABEL_MAX = 40;

//! The shapes a desk may take.
const std::vector<std::string>& shapes();
//! True for `#` followed by exactly six hexadecimal digits.
bool valid_color(const std::string& c);
//! `label`, `color`, `shape` of the main desk, always complete and valid.
Json main_agent_cfg(const Settings& settings);
//! Store the main desk from `label`, `color`, `shape` (each bad value falls back to its
//! default) and save the settings: `{ok: true, main_agent}`, or why it could not be saved.
Saved save_main_agent(Settings& settings, const Json& p);

}  // namespace mossdeck::agents
