// Times the session index and the artifact finder in one process, without HTTP, so that
// a route's time can be split from the server's framing and profiled on its own.
//
//   mossdeck_sessions_bench <tree folder> [--threads N] [--runs R] [--only list|search|artifacts|read] [--tree-walk]
//
// <tree folder> is one written by gen_sessions.py (its tree.json names the home, the
// working folder, the search word and the big session; `read` is that session read as
// messages). Each part runs once on a fresh
// index (nothing cached in this process) and then R more times; the figures go to
// standard error as key=value, in milliseconds. With --tree-walk the index shares its
// transcript tree with another thread that asks for the whole-tree view at the moment the
// first call starts, as the server's start-up usage pass does (`tree_ms` is how long
// that took).
#include "foundation/clock.hpp"
#include "foundation/paths.hpp"
#include "foundation/platform.hpp"
#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "sessions/artifacts.hpp"
#include "sessions/index.hpp"
#include "transcripts/tree.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace mossdeck;

namespace {

int usage_error() {
  std::cerr << "usage: mossdeck_sessions_bench <tree folder> [--threads N] [--runs R] [--only list|search|artifacts|read] [--tree-walk]\n";
  return 2;
}

//! Milliseconds of one call.
double time_ms(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void report(const std::string& name, double first, const std::vector<double>& rest, const std::string& answer) {
  double sum = 0, lo = 1e300, hi = 0;
  for (double v : rest) {
    sum += v;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (rest.empty()) lo = hi = 0;
  std::fprintf(stderr, "%s first_ms=%.2f repeat_mean_ms=%.2f repeat_min_ms=%.2f repeat_max_ms=%.2f runs=%zu %s\n",
               name.c_str(), first, rest.empty() ? 0.0 : sum / static_cast<double>(rest.size()), lo, hi, rest.size(),
               answer.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage_error();
  const fs::path tree = argv[1];
  unsigned threads = 0;
  int runs = 5;
  std::string only;
  bool tree_walk = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--threads") threads = static_cast<unsigned>(std::atoi(next().c_str()));
    else if (a == "--runs") runs = std::atoi(next().c_str());
    else if (a == "--only") only = next();
    else if (a == "--tree-walk") tree_walk = true;
    else return usage_error();
  }
  std::ifstream meta_in(tree / "tree.json");
  if (!meta_in) return usage_error();
  const mossdeck::Json meta = mossdeck::Json::parse(meta_in);

  char tmpl[] = "/tmp/mossdeck-sessions-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path data = tmpl;
  Environment env;
  env.home = meta["home"].get<std::string>();
  env.mossdeck_data = data.string();
  env.claude_home = meta["workdir"].get<std::string>();
  env.install_dir = data / "base";
  Paths paths = Paths::resolve(env);
  fs::create_directories(paths.data_dir);
  Settings settings(paths, env);
  Clock clock;
  Store store(paths.db, clock);
  store.init_db(settings.runtime().workdir.string());
  PosixPlatform platform;

  auto part = [&](const std::string& name, const std::function<std::string(sessions::Sessions&, sessions::Artifacts&)>& fn) {
    if (!only.empty() && only != name) return;
    transcripts::ProjectsTree tree(paths.projects, threads);
    sessions::Sessions index(paths, settings, store, tree, {}, threads);
    sessions::Artifacts arts(paths, settings, platform, threads);
    std::string answer;
    double tree_ms = 0;
    std::thread walker;
    if (tree_walk) walker = std::thread([&] { tree_ms = time_ms([&] { tree.tree_files(); }); });
    double first = time_ms([&] { answer = fn(index, arts); });
    if (walker.joinable()) {
      walker.join();
      answer += " tree_ms=" + std::to_string(tree_ms);
    }
    std::vector<double> rest;
    for (int r = 0; r < runs; ++r) rest.push_back(time_ms([&] { fn(index, arts); }));
    report(name, first, rest, answer);
  };
  part("list", [](sessions::Sessions& s, sessions::Artifacts&) {
    return "entries=" + std::to_string(s.list_sessions({}).size());
  });
  const std::string word = meta["rare_word"].get<std::string>();
  part("search", [&](sessions::Sessions& s, sessions::Artifacts&) {
    sessions::ListQuery q;
    q.query = word;
    return "found=" + std::to_string(s.list_sessions(q).size());
  });
  const std::string big = meta["big_session"]["id"].get<std::string>();
  part("artifacts", [&](sessions::Sessions&, sessions::Artifacts& a) {
    return "artifacts=" + std::to_string(a.artifacts(big).size());
  });
  const std::string big_project = meta["big_session"]["project"].get<std::string>();
  part("read", [&](sessions::Sessions& s, sessions::Artifacts&) {
    return "messages=" + std::to_string(s.read_session(big_project, big).size());
  });
  std::error_code ec;
  fs::remove_all(data, ec);
  return 0;
}
