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

// `claude mcp add`, `mcp list` and `mcp login`: the user-scope servers live in
// `mcpServers` of `<config>/.claude.json` (the home folder's without CLAUDE_CONFIG_DIR),
// as the real CLI keeps them; `mcp list` shows them in the real CLI's line form.
#include <dirent.h>
#include <algorithm>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace fake {

int mcp_add(const Invocation& inv, const std::string& json_home) {
  if (inv.mcp_transport != "http" && inv.mcp_transport != "sse" && !inv.mcp_transport.empty()) {
    std::fprintf(stderr, "error: Invalid transport type: %s\n", inv.mcp_transport.c_str());
    return 1;
  }
  const std::string file = json_home + "/.claude.json";
  Json doc = read_json(file);
  if (doc.contains("mcpServers") && doc["mcpServers"].is_object() && doc["mcpServers"].contains(inv.mcp_name)) {
    std::fprintf(stderr, "MCP server %s already exists in user config\n", inv.mcp_name.c_str());
    return 1;
  }
  doc["mcpServers"][inv.mcp_name] = {{"type", inv.mcp_transport.empty() ? "stdio" : inv.mcp_transport},
                                     {"url", inv.mcp_url}};
  std::ofstream(file, std::ios::trunc) << doc.dump(2) << "\n";
  std::printf("Added HTTP MCP server %s with URL: %s to user config\n", inv.mcp_name.c_str(), inv.mcp_url.c_str());
  return 0;
}

int mcp_list(const std::string& json_home) {
  Json doc = read_json(json_home + "/.claude.json");
  Place user{"user", "", {}};
  Json* servers = servers_of(doc, user);
  if (!servers || servers->empty()) {
    std::printf("No MCP servers configured. Use `claude mcp add` to add a server.\n");
    return 0;
  }
  std::printf("Checking MCP server health…\n\n");
  for (auto& [name, s] : servers->items()) {
    std::string type = s.value("type", "");
    std::string status = s.value("fake_status", "✔ Connected");
    if (type == "stdio") {
      std::printf("%s: %s  - %s\n", name.c_str(), s.value("command", "").c_str(), status.c_str());
      continue;
    }
    std::string shown = type == "http" ? "HTTP" : type == "sse" ? "SSE" : type;
    std::printf("%s: %s (%s) - %s\n", name.c_str(), s.value("url", "").c_str(), shown.c_str(), status.c_str());
  }
  return 0;
}

//! The descriptors this process holds (the listing's own descriptor left out).
Json open_fds() {
  Json fds = Json::array();
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  const int own = ::dirfd(d);
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

namespace {

std::string tty_of(int fd) {
  const char* n = ::ttyname(fd);
  return n ? n : "";
}

}  // namespace

int mcp_login(Start& s) {
  s.log["terminal"] = {{"stdin", tty_of(0)},
                       {"stdout", tty_of(1)},
                       {"stderr", tty_of(2)},
                       {"fds", open_fds()},
                       {"session_leader", ::getsid(0) == ::getpid()},
                       {"controlling", ::tcgetpgrp(0) == ::getpgrp()}};
  write_log(s);
  const char* u = std::getenv("FAKE_CLAUDE_MCP_LOGIN_URL");
  std::string url = u && *u ? u : "https://mcp.example.com/authorize?response_type=code&state=fake";
  // The real CLI's terminal hyperlink with colours; the address arrives in two writes.
  const std::string link = "\x1b]8;;" + url + "\a\x1b[94m" + url + "\x1b[39m\x1b]8;;\a";
  const std::size_t half = 6 + (url.size() / 2);
  std::printf("Authenticating with %s…\r\nOpen this address to sign in: %s", s.inv.mcp_name.c_str(),
              link.substr(0, half).c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("%s\r\nIf the browser cannot return here, paste the address it ended on: ", link.substr(half).c_str());
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) {
    s.log["mcp_login_input"] = nullptr;
    write_log(s);
    return 1;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  s.log["mcp_login_input"] = line;
  write_log(s);
  std::printf("\r\nAuthentication successful. Connected to %s.\r\n", s.inv.mcp_name.c_str());
  return line.empty() ? 1 : 0;
}

}  // namespace fake
