/*
 * Builds a temporary home for a test, and for ServedHome a server process running over it.
 */
#include "temp_home.hpp"

namespace mossdeck::testkit {

TempHome::TempHome() {
  env.home = dir.path().string();
  env.mossdeck_data = (dir / "data").string();
  env.install_dir = dir / "base";
  // Paths derive from env, so its fields must be filled before this call, and the folders can only
  // be created after it.
  paths = Paths::resolve(env);
  work = dir / "work";
  for (const fs::path& p : {paths.data_dir, paths.claude_dir, work}) fs::create_directories(p);
}

void TempHome::write_config(Json cfg) const {
  if (!cfg.contains("workdir")) cfg["workdir"] = work.string();
  write_file(paths.config, cfg.dump());
}

ServedHome::ServedHome() { fs::create_directories(paths.projects); }

void ServedHome::start() {
  ServerProcess::Options o;
  o.home = path();
  o.env = {{"CLAUDE_HOME", work.string()}};
  server = std::make_unique<ServerProcess>(o);
}

}  // namespace mossdeck::testkit
