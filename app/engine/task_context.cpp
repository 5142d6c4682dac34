#include "engine/task_context.hpp"

namespace mossdeck::engine {

// Will describe the task (category, title, expanded detail) once tasks are built; until
// then no card belongs to a task, so there is no context to add.
std::string task_context(const PromptEnv&, const nlohmann::ordered_json&) { return ""; }

}  // namespace mossdeck::engine
