// Card engine figures: stream throughput with many concurrent runs, the cost of one
// event in the stream reader, and the delay from a `todo` row to the CLI's start.
//
//   mossdeck_engine_bench all                 every figure (each stream case in a fresh process)
//   mossdeck_engine_bench stream RUNS EVENTS  one throughput case, one JSON line
//   mossdeck_engine_bench reader EVENTS       the stream reader alone, one JSON line
//   mossdeck_engine_bench dispatch SAMPLES    dispatch latency with the real 1.5 s tick
//
// The fake CLI (fake_bin/claude beside this program's build folder) plays the runs.
#include "engine/engine.hpp"
#include "engine/live.hpp"
#include "engine/stream.hpp"
#include "foundation/cli.hpp"
#include "foundation/paths.hpp"
#include "foundation/platform.hpp"
#include "foundation/process.hpp"
#include "foundation/settings.hpp"
#include "foundation/store.hpp"
#include "foundation/text.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

using namespace mossdeck;
namespace fs = std::filesystem;

namespace {

using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

// Adds user and system time over all threads of this process. RUSAGE_SELF leaves child processes
// out, so the CLI processes' own work does not count as engine cost. Callers take the difference
// of two readings.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// On Linux ru_maxrss is in KiB and is a high-water mark that never falls, so a reading also covers
// whatever the process did earlier.
long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The link names the running binary whatever the current folder or argv[0] is; /proc makes this
// Linux-only.
fs::path self_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

//! The services of the engine over a fresh temporary HOME.
struct World {
  fs::path root;
  Environment env;
  Paths paths;
  std::unique_ptr<Settings> settings;
  Clock clock;
  std::unique_ptr<Store> store;
  PosixPlatform platform;
  std::unique_ptr<Cli> cli;
  // Declared last because it is built from the members above: members are destroyed in reverse
  // order, so the engine goes before the store, settings and clock it was given.
  std::unique_ptr<engine::Engine> eng;

  explicit World(Timing timing) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mossdeck-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    env.home = (root / "home").string();
    env.mossdeck_data = (root / "data").string();
    env.install_dir = root / "install";
    fs::create_directories(env.home);
    fs::create_directories(root / "work");
    paths = Paths::resolve(env);
    fs::create_directories(paths.data_dir);
    fs::create_directories(paths.uploads);
    // Written before Settings is constructed, so the file is in place whenever Settings reads it.
    std::ofstream(paths.config) << "{\"workdir\":\"" << (root / "work").string() << "\",\"concurrency\":0}";
    ::setenv("HOME", env.home.c_str(), 1);
    ::setenv("FAKE_CLAUDE_LOG", (root / "log").c_str(), 1);
    settings = std::make_unique<Settings>(paths, env);
    store = std::make_unique<Store>(paths.db, clock);
    store->init_db((root / "work").string());
    // The fake is looked up beside the folder of this binary: /b/bench/prog gives /b/fake_bin.
    // That folder also goes in front of PATH, so a search through the list meets the fake before
    // an installed claude.
    fs::path fake = self_dir().parent_path() / "fake_bin";
    cli = std::make_unique<Cli>((fake / "claude").string(), fake.string() + ":" + std::string(getenv("PATH")), platform);
    eng = std::make_unique<engine::Engine>(*store, *settings, *cli, platform, paths, clock, timing);
  }
  // The engine is stopped and destroyed before its folder is deleted, so it does not work on files
  // that are vanishing. The error_code overload keeps a failed delete from throwing out of the
  // destructor.
  ~World() {
    eng->stop();
    eng.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  long long add(const std::string& prompt, const std::string& status) {
    return store->with([&](Db& db) {
      db.run("INSERT INTO cards (title, prompt, status, workdir, created_at) VALUES ('b', ?, ?, ?, ?)",
             {prompt, status, (root / "work").string(), clock.now()});
      return db.last_id();
    });
  }
  // The card must exist, as the row is dereferenced unchecked.
  std::string status(long long id) {
    return store->with([&](Db& db) { return text::str(*db.one("SELECT status FROM cards WHERE id=?", {id}), "status"); });
  }
};

// Drives the runner directly, one thread per card, without eng->start(), so no dispatch delay
// enters the figures. The exit code is 1 unless every card ends as `done`, which all() passes on.
int stream_case(int runs, long events) {
  Timing t;
  World w(t);
  std::vector<long long> ids;
  std::string prompt = "@@FAKE:events:" + std::to_string(events) + "@@ @@FAKE:result:ok@@";
  for (int i = 0; i < runs; ++i) ids.push_back(w.add(prompt, "running"));
  double cpu0 = cpu_seconds();
  auto t0 = Steady::now();
  std::vector<std::thread> threads;
  // The id is captured by value because the loop variable changes; w may be a reference since the
  // threads are joined before it goes away.
  for (long long id : ids) threads.emplace_back([&w, id] { w.eng->runner().run_card(id); });
  for (auto& th : threads) th.join();
  double wall = seconds_since(t0);
  double cpu = cpu_seconds() - cpu0;
  int done = 0;
  for (long long id : ids) done += w.status(id) == "done";
  // Events asked for, not events counted: 50 runs of 2000 make 100,000, and a wall time of 2 s
  // would print 50,000 per second.
  double total = static_cast<double>(runs) * static_cast<double>(events);
  std::printf(
      "{\"case\":\"stream\",\"runs\":%d,\"events_per_run\":%ld,\"done\":%d,\"wall_s\":%.3f,\"engine_cpu_s\":%.3f,"
      "\"events_per_s_wall\":%.0f,\"events_per_cpu_s\":%.0f,\"peak_rss_mib\":%.1f,\"live_log\":%zu}\n",
      runs, events, done, wall, cpu, total / wall, total / cpu, peak_rss_kib() / 1024.0, w.eng->live().log_size());
  return done == runs ? 0 : 1;
}

int reader_case(long events) {
  ManualClock clock(1);
  engine::Live live(clock);
  std::vector<std::string> lines;
  const char* tools[] = {"Read", "Bash", "Grep", "Edit"};
  const char* keys[] = {"file_path", "command", "pattern", "file_path"};
  // The lines are formatted before the CPU clock is read, so only feed and flush are measured.
  // Tool and key share an index: k = 5 gives Bash with `command`. snprintf cuts anything past 639
  // characters, so a longer template needs a larger buffer.
  for (int k = 0; k < 1000; ++k) {
    char buf[640];
    std::snprintf(buf, sizeof buf,
                  "{\"type\":\"assistant\",\"message\":{\"id\":\"msg_%d\",\"type\":\"message\",\"role\":\"assistant\","
                  "\"model\":\"claude-sonnet\",\"content\":[{\"type\":\"tool_use\",\"id\":\"toolu_%d\",\"name\":\"%s\","
                  "\"input\":{\"%s\":\"/work/project/src/module_%d/file_%d.cpp\"}}],\"usage\":{\"input_tokens\":12,"
                  "\"output_tokens\":34}},\"parent_tool_use_id\":null,\"session_id\":\"0b1c\"}",
                  k, k, tools[k % 4], keys[k % 4], k % 97, k);
    lines.emplace_back(buf);
  }
  engine::StreamReader reader(live, "1", "", std::nullopt, [](const std::string&) {});
  double cpu0 = cpu_seconds();
  for (long i = 0; i < events; ++i) {
    reader.feed(lines[static_cast<std::size_t>(i % 1000)]);
    // Flushes after events 200, 400 and so on: 2,000,000 events make 10,000 flushes.
    if (i % 200 == 199) reader.flush();  // one read of the pipe holds about 200 such lines
  }
  double cpu = cpu_seconds() - cpu0;
  std::printf("{\"case\":\"reader\",\"events\":%ld,\"cpu_s\":%.3f,\"events_per_cpu_s\":%.0f,\"ns_per_event\":%.0f}\n",
              events, cpu, events / cpu, cpu * 1e9 / events);
  return 0;
}

int dispatch_case(int samples) {
  Timing t;  // the real 1.5 s tick
  World w(t);
  w.eng->start();
  std::mt19937 rng(7);
  // Pauses as long as a whole tick spread the inserts over its phases; without them each insert
  // would follow the previous card's end. The fixed seed repeats the same pauses on each run.
  std::uniform_real_distribution<double> pause(0.0, 1.5);
  std::vector<double> lat;
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(std::chrono::duration<double>(pause(rng)));
    // Read before the insert, so the insert's own cost is part of the latency. It is later
    // subtracted from a time logged by another process, so both clocks must count from the same
    // epoch.
    double inserted = w.clock.now();
    long long id = w.add("@@FAKE:result:ok@@ #" + std::to_string(i), "todo");
    // The fake CLI logs its own start time; the latency ends there.
    double started = 0;
    // Polls at most 1000 times with 5 ms sleeps, so it waits at least 5 s before giving up.
    for (int k = 0; k < 1000 && started == 0; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::error_code ec;
      // The folder may not exist yet; with the error_code the iterator is then the end iterator
      // and the loop body is skipped until the next poll.
      for (const auto& e : fs::directory_iterator(w.root / "log", ec)) {
        std::ifstream f(e.path());
        std::string s((std::istreambuf_iterator<char>(f)), {});
        auto j = text::parse(s);
        // Logs of earlier samples are scanned too, so the card id picks the right one. A file that
        // does not parse yet is simply read again on the next poll.
        if (j && j->contains("env") && text::str((*j)["env"], "FRW_CARD") == std::to_string(id))
          started = (*j)["t_start"].get<double>();
      }
    }
    while (w.status(id) == "running" || w.status(id) == "todo") std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lat.push_back(started - inserted);
  }
  std::sort(lat.begin(), lat.end());
  double sum = 0;
  for (double v : lat) sum += v;
  // With 12 samples p50 is index 6, the seventh smallest. goal_s is printed for comparison only
  // and does not affect the exit code.
  std::printf("{\"case\":\"dispatch\",\"samples\":%d,\"mean_s\":%.3f,\"p50_s\":%.3f,\"max_s\":%.3f,\"goal_s\":1.55}\n",
              samples, sum / lat.size(), lat[lat.size() / 2], lat.back());
  return 0;
}

// Runs this same binary once per case, so each peak memory and CPU figure belongs to one case. A
// failing case prints its standard error and makes the final code 1, but the later cases still
// run.
int all() {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  int rc = 0;
  auto run = [&](std::vector<std::string> args) {
    SpawnOptions o;
    o.argv = {self};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    CaptureResult r = run_capture(o, 1800);
    std::cout << r.out << std::endl;
    if (r.exit_code != 0) {
      std::cerr << r.err;
      rc = 1;
    }
  };
  run({"reader", "2000000"});
  run({"stream", "50", "2000"});
  run({"stream", "50", "20000"});
  // Same 1,000,000 events as the case above, in 5 runs in place of 50, which shows the effect of
  // concurrency.
  run({"stream", "5", "200000"});
  run({"dispatch", "12"});
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "all";
  // A mode with too few arguments matches none of these tests and ends at the usage text with code
  // 2.
  if (mode == "stream" && argc > 3) return stream_case(std::atoi(argv[2]), std::atol(argv[3]));
  if (mode == "reader" && argc > 2) return reader_case(std::atol(argv[2]));
  if (mode == "dispatch" && argc > 2) return dispatch_case(std::atoi(argv[2]));
  if (mode == "all") return all();
  std::cerr << "usage: mossdeck_engine_bench all | stream RUNS EVENTS | reader EVENTS | dispatch SAMPLES\n";
  return 2;
}
