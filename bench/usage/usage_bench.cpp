// Times usage accounting over a projects folder, the way the server runs it.
//
//   mossdeck_usage_bench <projects folder> [--threads N] [--from DATE] [--to DATE]
//                        [--touch FILE] [--report]
//
// One cold pass of aggregate_usage in this fresh process (every file parsed), then,
// when --touch names a transcript, that file gets one more record and the answer of
// GET /api/usage is produced again over the warm cache. Without --from/--to the range
// is every day. Figures go to standard error as key=value; --report prints the report
// of the cold pass on standard output.
#include "http/message.hpp"
#include "usage/api.hpp"
#include "usage/report.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

using namespace mossdeck;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int usage_error() {
  std::cerr << "usage: mossdeck_usage_bench <projects folder> [--threads N] [--from DATE] [--to DATE] "
               "[--touch FILE] [--report]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage_error();
  std::string projects = argv[1], from = "0000-00-00", to = "9999-99-99", touch;
  unsigned threads = 0;
  bool print_report = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--threads") threads = static_cast<unsigned>(std::atoi(next().c_str()));
    else if (a == "--from") from = next();
    else if (a == "--to") to = next();
    else if (a == "--touch") touch = next();
    else if (a == "--report") print_report = true;
    else return usage_error();
  }

  Clock clock;
  usage::UsageService service(projects, clock, threads);
  auto t0 = std::chrono::steady_clock::now();
  Json report = usage::aggregate_usage(service, from, to);
  const double cold = seconds_since(t0);

  const usage::CollectStats stats = service.last_collect();
  const double bytes = static_cast<double>(stats.parsed_bytes);
  std::fprintf(stderr, "files=%zu bytes=%lld threads=%u cold_s=%.4f cold_MBps=%.0f tokens=%lld messages=%lld\n",
               stats.files, static_cast<long long>(stats.parsed_bytes), service.threads(), cold,
               cold > 0 ? bytes / cold / 1e6 : 0.0,
               report["totals"]["tokens"].get<long long>(), report["totals"]["messages"].get<long long>());

  // The warm path in its parts, nothing changed: walk and stat, cache lookups, report.
  {
    auto t1 = std::chrono::steady_clock::now();
    const auto listed = usage::list_transcripts(projects, threads);
    const double walk = seconds_since(t1);
    auto t2 = std::chrono::steady_clock::now();
    const auto transcripts = service.collect();
    const double collect = seconds_since(t2);
    auto t3 = std::chrono::steady_clock::now();
    const Json warm_report = usage::usage_report(transcripts, from, to);
    const double build = seconds_since(t3);
    auto t4 = std::chrono::steady_clock::now();
    const std::string body = warm_report.dump(-1, ' ', false, Json::error_handler_t::replace);
    const double dump = seconds_since(t4);
    std::fprintf(stderr, "warm_walk_ms=%.2f warm_collect_ms=%.2f report_ms=%.2f dump_ms=%.2f listed=%zu\n", walk * 1e3,
                 collect * 1e3, build * 1e3, dump * 1e3, listed.size());
  }

  if (!touch.empty()) {
    {
      std::ofstream out(touch, std::ios::app);
      out << R"({"type":"user","message":{"role":"user","content":"one more"},"timestamp":"2025-12-31T10:00:00.000Z"})"
          << "\n";
    }
    http::Request req;
    req.method = "GET";
    req.path = "/api/usage";
    auto t1 = std::chrono::steady_clock::now();
    http::Reply reply = usage::get_usage(service, req);
    const double warm = seconds_since(t1);
    const usage::CollectStats again = service.last_collect();
    std::fprintf(stderr, "warm_after_change_ms=%.2f status=%d body_bytes=%zu files=%zu parsed=%zu\n", warm * 1e3,
                 reply.status, reply.body.size(), again.files, again.parsed);
  }
  if (print_report) std::cout << report.dump(1, ' ', false, Json::error_handler_t::replace) << "\n";
  return 0;
}
