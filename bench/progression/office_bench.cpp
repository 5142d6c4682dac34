// Times the office routes over a projects folder, the way the server answers them.
//
//   mossdeck_office_bench <projects folder> [--threads N] [--now EPOCH] [--first level|stats]
//                         [--runs N]
//
// In this fresh process the route named by --first (default level) answers first, over a
// cold cache (every transcript parsed), then the other one; then each answers --runs
// more times over the warm cache. --now fixes the clock (seconds since the epoch), so
// that a generated tree's delegations fall into the ranking's window. Figures go to
// standard error as key=value.
#include "foundation/paths.hpp"
#include "foundation/settings.hpp"
#include "http/message.hpp"
#include "progression/office.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace mossdeck;
namespace fs = std::filesystem;

namespace {

class FixedClock : public Clock {
 public:
  explicit FixedClock(double t) : t_(t) {}
  double now() const override { return t_ > 0 ? t_ : Clock::now(); }

 private:
  double t_;
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int usage_error() {
  std::cerr << "usage: mossdeck_office_bench <projects folder> [--threads N] [--now EPOCH] [--first level|stats] "
               "[--runs N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage_error();
  const std::string projects = argv[1];
  unsigned threads = 0;
  double now = 0;
  std::string first = "level";
  int runs = 50;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--threads") threads = static_cast<unsigned>(std::atoi(next().c_str()));
    else if (a == "--now") now = std::atof(next().c_str());
    else if (a == "--first") first = next();
    else if (a == "--runs") runs = std::max(1, std::atoi(next().c_str()));
    else return usage_error();
  }
  if (first != "level" && first != "stats") return usage_error();

  // A HOME of its own with an empty working folder: the catalogue finds no agents, as on a
  // machine where only the CLI's own agents are delegated to.
  char home_tpl[] = "/tmp/mossdeck-office-bench-XXXXXX";
  if (!::mkdtemp(home_tpl)) return 1;
  Environment env;
  env.home = home_tpl;
  env.mossdeck_data = std::string(home_tpl) + "/data";
  env.claude_home = std::string(home_tpl) + "/work";
  fs::create_directories(*env.mossdeck_data);
  fs::create_directories(env.claude_home);
  const Paths paths = Paths::resolve(env);
  Settings settings(paths, env);

  FixedClock clock(now);
  usage::UsageService usage(projects, clock, threads);
  progression::Office office(usage, settings);
  http::Request req;
  req.method = "GET";
  auto level = [&] { return progression::get_office_level(office, req); };
  auto stats = [&] { return progression::get_agent_stats(office, req); };

  auto t0 = std::chrono::steady_clock::now();
  http::Reply a = first == "level" ? level() : stats();
  const double cold = ms_since(t0);
  auto t1 = std::chrono::steady_clock::now();
  http::Reply b = first == "level" ? stats() : level();
  const double second = ms_since(t1);
  const usage::CollectStats cs = usage.last_collect();
  std::fprintf(stderr, "files=%zu bytes=%lld threads=%u first=%s first_ms=%.1f other_ms=%.2f\n", cs.files,
               static_cast<long long>(cs.bytes), usage.threads(), first.c_str(), cold, second);

  for (const char* route : {"level", "stats"}) {
    std::vector<double> t;
    std::size_t body = 0;
    for (int i = 0; i < runs; ++i) {
      auto s = std::chrono::steady_clock::now();
      http::Reply r = std::string(route) == "level" ? level() : stats();
      t.push_back(ms_since(s));
      body = r.body.size();
    }
    std::sort(t.begin(), t.end());
    std::fprintf(stderr, "warm_%s_ms median=%.2f p90=%.2f max=%.2f body_bytes=%zu\n", route, t[t.size() / 2],
                 t[t.size() * 9 / 10], t.back(), body);
  }
  std::cout << (first == "level" ? a.body : b.body) << "\n" << (first == "level" ? b.body : a.body) << "\n";
  std::error_code ec;
  fs::remove_all(home_tpl, ec);
  return 0;
}
