// A card engine over a temporary HOME and data directory, driving the fake CLI (or any
// other CLI executable) as real child processes.
#pragma once

#include "engine/engine.hpp"
#include "foundation/cli.hpp"
#include "foundation/paths.hpp"
#include "foundation/platform.hpp"
#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "temp_home.hpp"

namespace enginetest {

using namespace mossdeck;
using mossdeck::testkit::TempDir;
namespace fs = std::filesystem;

inline std::string fake_cli() { return (testkit::build_dir() / "fake_bin" / "claude").string(); }

//! The CLI's project folder name for a working folder.
inline std::string project_id(const std::string& cwd) {
  std::string out = cwd;
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  return out;
}

struct EngineFixture : testkit::TempHome {
  fs::path log_dir;
  std::unique_ptr<Settings> settings;
  Clock clock;
  std::unique_ptr<Store> store;
  PosixPlatform platform;
  std::unique_ptr<Cli> cli;
  Timing timing;
  std::unique_ptr<engine::Engine> eng;

  explicit EngineFixture(const std::string& settings_json = "{}", std::string cli_bin = fake_cli()) {
    ::signal(SIGPIPE, SIG_IGN);
    log_dir = dir / "fake_log";
    fs::create_directories(env.install_dir);
    fs::create_directories(paths.uploads);
    write_config(*text::parse(settings_json));
    // Children inherit the process environment: the CLI must see the temporary HOME.
    ::setenv("HOME", env.home.c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::setenv("FAKE_CLAUDE_LOG", log_dir.c_str(), 1);
    ::unsetenv("FAKE_CLAUDE_SCENARIO_FILE");
    settings = std::make_unique<Settings>(paths, env);
    store = std::make_unique<Store>(paths.db, clock);
    store->init_db(work.string());
    std::string path_value = (testkit::build_dir() / "fake_bin").string() + ":" + (getenv("PATH") ? getenv("PATH") : "");
    cli = std::make_unique<Cli>(std::move(cli_bin), path_value, platform);
    timing.dispatch_tick = 0.05;
    timing.drain_grace = 1.0;
    eng = std::make_unique<engine::Engine>(*store, *settings, *cli, platform, paths, clock, timing);
  }
  ~EngineFixture() { eng->stop(); }

  //! A card; `fields` are extra columns (status defaults to running, for direct runs).
  long long card(const std::string& prompt, Json fields = Json::object()) {
    if (!fields.contains("status")) fields["status"] = "running";
    if (!fields.contains("workdir")) fields["workdir"] = work.string();
    std::string cols = "title, prompt", marks = "?, ?";
    std::vector<Json> vals = {fields.value("title", std::string("t")), prompt};
    for (auto& [k, v] : fields.items()) {
      if (k == "title") continue;
      cols += ", " + k;
      marks += ", ?";
      vals.push_back(v);
    }
    return store->with([&](Db& db) {
      db.run("INSERT INTO cards (" + cols + ") VALUES (" + marks + ")", vals);
      return db.last_id();
    });
  }
  Json row(long long id) {
    return store->with([&](Db& db) { return *db.one("SELECT * FROM cards WHERE id=?", {id}); });
  }
  void update(long long id, const std::string& set_sql, const std::vector<Json>& params = {}) {
    std::vector<Json> p = params;
    p.push_back(id);
    store->with([&](Db& db) { db.run("UPDATE cards SET " + set_sql + " WHERE id=?", p); });
  }
  void run(long long id) { eng->runner().run_card(id); }

  //! A transcript the fake CLI will accept for `--resume sid`.
  void seed_session(const std::string& sid) {
    testkit::write_file(fs::path(env.home) / ".claude/projects" / project_id(work.string()) / (sid + ".jsonl"),
                        "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"earlier\"}}\n");
  }

  //! Every start the fake CLI logged, oldest first.
  std::vector<Json> starts() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(log_dir, ec))
      if (e.path().extension() == ".json") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<Json> out;
    for (const auto& f : files) {
      auto j = text::parse(testkit::read_file(f));
      if (j) out.push_back(*j);
    }
    return out;
  }
  Json last_start() const {
    auto all = starts();
    return all.empty() ? Json() : all.back();
  }
};

//! Poll `pred` every 10 ms for up to `seconds`.
template <class F>
bool eventually(F pred, double seconds = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

inline bool process_gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie still answers kill(0); it has ended all the same.
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(st, s);
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

}  // namespace enginetest
