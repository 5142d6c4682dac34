// The CLI's MCP connectors, as the CLI's own files define them.
//
// Three scopes: "user" (`mcpServers` of ~/.claude.json), "local" (the working folder's
// entry under `projects` in the same file) and "project" (`mcpServers` of the working
// folder's `.mcp.json`). The listing reads them in that order, the first scope of a name
// winning. Removal goes through the CLI (`claude mcp remove`, an argument vector, never a
// shell). A token is written into the connector's definition: the file is re-read, one
// definition changed, and the file replaced in one step (a temporary file in the same
// folder with the file's mode, 0600 for a new one, then rename), every other member kept
// in its order. A file that cannot be parsed is never written.
#pragma once

#include "foundation/json.hpp"
#include "foundation/paths.hpp"

#include <optional>
#include <string>
#include <vector>

namespace mossdeck {
class Cli;
class Settings;
}  // namespace mossdeck

namespace mossdeck::vault {

class Vault;

//! One connector of the listing.
struct Connector {
  std::string name, scope, transport;
  std::optional<std::string> cred;  //!< the credential found in its definition
};

//! `_mcp_transport` of a definition.
std::string mcp_transport(const Json& def);
//! `_mcp_cred` of a definition.
std::optional<std::string> mcp_cred(const Json& def);

class Connectors {
 public:
  Connectors(fs::path home, Settings& settings, Cli& cli);

  //! `list_mcp`.
  std::vector<Connector> list() const;
  //! `remove_mcp`: `{"ok": true}` or `{"ok": false, "error"}`.
  Json remove(const std::string& name, const std::string& scope) const;
  //! `auth_mcp`: `{"ok": true, "transport"}` or `{"ok": false, "error"}`.
  Json auth(const std::string& name, const std::string& scope, const std::string& token) const;

  //! The CLI's user configuration file.
  fs::path user_config() const { return home_ / ".claude.json"; }
  //! The working folder's project file.
  fs::path project_config() const;

 private:
  //! The working folder as the settings store it (the key of its `projects` entry).
  std::string workdir_key() const;

  fs::path home_;
  Settings& settings_;
  Cli& cli_;
};

//! `list_connected`: the vault's entries and the connectors; values only when `reveal`.
Json list_connected(const Vault& vault, const Connectors& connectors, bool reveal);

}  // namespace mossdeck::vault
