// Agents, skills, keys and MCP files kept outside the CLI's standard places in a working
// folder, and moving such agents and skills into `.claude/`. Walks never follow links to
// folders.
#pragma once

#include "foundation/json.hpp"
#include "foundation/paths.hpp"

#include <functional>
#include <set>
#include <string>

namespace mossdeck::workdir {

//! The names of the vault's key entries, asked when a scan needs them.
using VaultKeyNames = std::function<std::set<std::string>()>;

//! `agents`, `skills`, `env` (null or `{"path": ".env", "keys"}`), `mcp_ok`.
Json scan_workdir_assets(const fs::path& workdir, const VaultKeyNames& vault_keys);
//! Move them into `.claude/agents` and `.claude/skills`; `agents`, `skills` (names moved)
//! and `skipped` (names already at the target).
Json organize_workdir_assets(const fs::path& home, const fs::path& workdir, bool agents, bool skills);

}  // namespace mossdeck::workdir
