// `claude mcp remove`: the connector leaves the file of its scope, the rest of the file
// stays as it was (member order kept).
//
// With `-s`, only that scope is looked at; without, the one scope that defines the name
// (local, then project, then user), and a name defined in several scopes is refused, as
// the real CLI does.
#include "fake.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace fake {

namespace {

struct Place {
  std::string scope;
  std::string file;
  std::vector<std::string> path;  //!< members leading to `mcpServers`'s parent
};

Json read_json(const std::string& file) {
  std::ifstream in(file);
  if (!in) return Json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  Json j = Json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : Json::object();
}

//! The `mcpServers` object of a place in `doc`, or null.
Json* servers_of(Json& doc, const Place& p) {
  Json* at = &doc;
  for (const auto& key : p.path) {
    if (!at->is_object() || !at->contains(key)) return nullptr;
    at = &(*at)[key];
  }
  if (!at->is_object() || !at->contains("mcpServers") || !(*at)["mcpServers"].is_object()) return nullptr;
  return &(*at)["mcpServers"];
}

}  // namespace

int mcp_remove(const Invocation& inv, const std::string& home, const std::string& cwd) {
  const std::vector<Place> places = {
      {"local", home + "/.claude.json", {"projects", cwd}},
      {"project", cwd + "/.mcp.json", {}},
      {"user", home + "/.claude.json", {}},
  };
  std::vector<const Place*> found;
  for (const auto& p : places) {
    if (!inv.mcp_scope.empty() && p.scope != inv.mcp_scope) continue;
    Json doc = read_json(p.file);
    Json* servers = servers_of(doc, p);
    if (servers && servers->contains(inv.mcp_name)) found.push_back(&p);
  }
  if (found.empty()) {
    std::fprintf(stderr, "No %sMCP server found with name: \"%s\"\n",
                 inv.mcp_scope.empty() ? "" : (inv.mcp_scope + "-scoped ").c_str(), inv.mcp_name.c_str());
    return 1;
  }
  if (found.size() > 1) {
    std::fprintf(stderr, "MCP server \"%s\" exists in multiple scopes; use -s to say which\n", inv.mcp_name.c_str());
    return 1;
  }
  const Place& p = *found.front();
  Json doc = read_json(p.file);
  servers_of(doc, p)->erase(inv.mcp_name);
  std::ofstream(p.file, std::ios::trunc) << doc.dump(2) << "\n";
  std::printf("Removed MCP server %s from %s config\n", inv.mcp_name.c_str(), p.scope.c_str());
  return 0;
}

}  // namespace fake
