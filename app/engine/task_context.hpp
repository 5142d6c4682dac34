// The task context block put before the prompt of a new run of a card that belongs to a
// task.
#pragma once

#include "engine/prompt.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace mossdeck::engine {

//! The block for the card's `task_id` ("[업무 맥락] …" ending in "---"), or "" when the
//! card has no task.
std::string task_context(const PromptEnv& env, const nlohmann::ordered_json& task_id);

}  // namespace mossdeck::engine
