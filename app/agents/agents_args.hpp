// The delegation roster handed to every card run.
#pragma once

#include <string>
#include <vector>

namespace mossdeck {
class Settings;
}

namespace mossdeck::agents {

//! `--agents` and the JSON roster of the sub-agents visible in the working folder, or
//! nothing at all when there are none (or the roster cannot be built).
std::vector<std::string> agents_args(const Settings& settings);

}  // namespace mossdeck::agents
