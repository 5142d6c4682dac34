// A session index over a temporary home: settings with a working folder, a real card
// store, and helpers that write transcripts where the CLI keeps them.
#pragma once

#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"
#include "sessions/index.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <memory>

#include "temp_home.hpp"

namespace mossdeck::sessionstest {

using testkit::TempDir;

inline fs::path fixture(const std::string& name) { return fs::path(SESSIONS_FIXTURES) / name; }

//! Set a file's modification time to `t` seconds since the epoch.
inline void set_mtime(const fs::path& p, double t) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(t);
  tv[0].tv_usec = tv[1].tv_usec = static_cast<suseconds_t>((t - static_cast<double>(static_cast<time_t>(t))) * 1e6);
  ::utimes(p.c_str(), tv);
}

//! One transcript line: a user record in folder `cwd` with the given text.
inline std::string user_line(const std::string& text, const std::string& cwd = "") {
  Json r = {{"type", "user"}, {"isSidechain", false}, {"message", {{"role", "user"}, {"content", text}}}};
  if (!cwd.empty()) r["cwd"] = cwd;
  return r.dump() + "\n";
}

struct SessionsFixture : testkit::TempHome {
  ManualClock clock{1.7e9};
  std::unique_ptr<Settings> settings;
  std::unique_ptr<Store> store;
  fs::path wd;
  std::unique_ptr<sessions::Sessions> index;

  SessionsFixture() {
    fs::create_directories(paths.projects);
    wd = work;
    settings = std::make_unique<Settings>(paths, env);
    settings->set_workdir(wd);
    store = std::make_unique<Store>(paths.db, clock);
    store->init_db(wd.string());
    index = std::make_unique<sessions::Sessions>(paths, *settings, *store);
  }

  //! Write `<projects>/<project>/<sid>.jsonl` with modification time `mtime`.
  fs::path transcript(const std::string& project, const std::string& sid, const std::string& body,
                      double mtime = 1.7e9) {
    fs::path p = paths.projects / project / (sid + ".jsonl");
    testkit::write_file(p, body);
    set_mtime(p, mtime);
    return p;
  }

  //! Ids of the listed sessions, in order.
  std::vector<std::string> ids(const sessions::ListQuery& q = {}) {
    std::vector<std::string> out;
    for (const auto& e : index->list_sessions(q)) out.push_back(e["id"].get<std::string>());
    return out;
  }
};

}  // namespace mossdeck::sessionstest
