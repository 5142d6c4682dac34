/*
 * Reads the process environment once and derives the program's folders from it.
 * Environment::from_process collects the variables and the executable's location, and decides
 * between packaged and source mode. Paths::resolve then only joins paths from that result and
 * touches no file, so it needs an Environment whose install_dir and packaged flag are already
 * settled.
 */
#include "foundation/paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#ifndef MOSSDECK_SOURCE_DIR
// An empty value means the build named no source folder; from_process then falls back to the
// executable's own folder.
#define MOSSDECK_SOURCE_DIR ""
#endif
#ifndef MOSSDECK_SHARE_DIR
#define MOSSDECK_SHARE_DIR ""
#endif

namespace mossdeck {

namespace {

std::string env_or(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

// Gives an empty path when the link cannot be read, instead of throwing.
fs::path self_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

}  // namespace

Environment Environment::from_process() {
  Environment e;
  e.home = env_or("HOME");
  if (const char* d = std::getenv("MOSSDECK_DATA")) e.mossdeck_data = std::string(d);
  e.mossdeck_port = env_or("MOSSDECK_PORT");
  e.claude_home = env_or("CLAUDE_HOME");
  e.path = env_or("PATH");
  e.broker_url = env_or("MOSSDECK_BROKER_URL");
  e.vendor_api = env_or("MOSSDECK_VENDOR_API");
  e.vendor_console = env_or("MOSSDECK_VENDOR_CONSOLE");
  e.cli_releases = env_or("MOSSDECK_CLI_RELEASES");
  e.sched_tick = env_or("MOSSDECK_SCHED_TICK");
  e.tunnel_watchdog = env_or("MOSSDECK_TUNNEL_WATCHDOG_SECONDS");
  e.update_url = env_or("MOSSDECK_UPDATE_URL");
  e.mcp_login_limit = env_or("MOSSDECK_MCP_LOGIN_LIMIT");
  e.program = self_executable();
  std::error_code ec;
  e.cwd = fs::current_path(ec);
  // A build tree (it holds CMakeCache.txt) runs from the checkout: source mode. An
  // installed copy finds its shipped files in the share folder beside bin/: packaged mode.
  fs::path dir = e.program.parent_path();
  bool build_tree = fs::exists(dir / "CMakeCache.txt", ec);
  fs::path share = fs::path(MOSSDECK_SHARE_DIR);
  // For /opt/x/bin/prog this is /opt/x/share/mossdeck, so an installed tree can be moved as a
  // whole.
  fs::path sibling_share = dir.parent_path() / "share" / "mossdeck";
  if (!build_tree && fs::is_directory(sibling_share, ec)) {
    e.packaged = true;
    e.install_dir = sibling_share;
  } else if (!build_tree && !share.empty() && fs::is_directory(share, ec) && dir == share.parent_path().parent_path() / "bin") {
    // The compiled-in share folder counts only for an executable in the matching bin:
    // /usr/share/mossdeck goes with /usr/bin.
    e.packaged = true;
    e.install_dir = share;
  } else {
    e.install_dir = std::string(MOSSDECK_SOURCE_DIR).empty() ? dir : fs::path(MOSSDECK_SOURCE_DIR);
    // Outside a build tree, a source folder without static/ is not used, and the executable's
    // folder takes its place.
    if (!build_tree && !fs::is_directory(e.install_dir / "static", ec)) e.install_dir = dir;
  }
  return e;
}

Paths Paths::resolve(const Environment& env) {
  Paths p;
  p.home = env.home;
  p.base = env.install_dir;
  p.packaged = env.packaged;
  p.static_dir = p.base / "static";
  // A variable that is set but empty counts as unset here.
  p.data_dir = (env.mossdeck_data && !env.mossdeck_data->empty()) ? fs::path(*env.mossdeck_data)
                                                                  : p.home / ".mossdeck";
  p.uploads = p.data_dir / "uploads";
  p.db = p.data_dir / "console.db";
  p.config = p.data_dir / "console_config.json";
  p.seed_custom = p.base / "custom_features";
  // An installed copy keeps custom features in the data folder, apart from the shipped ones; in
  // source mode both names are the same folder.
  p.custom = p.packaged ? p.data_dir / "custom_features" : p.seed_custom;
  p.chat = p.data_dir / "chat";
  p.chat_sessions = p.data_dir / "chat_sessions.json";
  p.claude_dir = p.home / ".claude";
  p.projects = p.claude_dir / "projects";
  p.accounts = p.data_dir / "accounts";
  p.waiting = p.data_dir / "waiting";
  p.locks_off = p.data_dir / "locks_off";
  return p;
}

}  // namespace mossdeck
