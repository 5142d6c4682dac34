#include "agents/agents_args.hpp"

#include "foundation/settings.hpp"

namespace mossdeck::agents {

// Will build the roster from the visible agent files; until the catalogue exists no
// sub-agent is visible, so no `--agents` is passed.
std::vector<std::string> agents_args(const Settings&) { return {}; }

}  // namespace mossdeck::agents
