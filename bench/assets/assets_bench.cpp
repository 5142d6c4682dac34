// The file picker, the command picker and the asset catalogue on a generated working
// folder of 5,000 files: warm timings (the folder is walked once before measuring).
//
//   mossdeck_assets_bench [files] [rounds] [files per folder]
//
// The tree is seeded: source folders three levels deep holding about `files per folder`
// files each (default 8), notes under knowledge/ and reports/, memory and tool files, 40
// skills and 30 commands, plus a node_modules folder the picker must skip. It lives in a temporary folder that is removed at the end.
#include "assets/assets.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
namespace as = mossdeck::assets;

namespace {

void write(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

//! `files` files spread over a realistic tree under `wd`, and skills/commands under `home`.
void generate(const fs::path& home, const fs::path& wd, int files, int per_folder) {
  std::mt19937 rng(20);
  const char* exts[] = {".cpp", ".hpp", ".py", ".ts", ".md", ".json", ".txt"};
  int made = 0;
  auto note = [&](const fs::path& p) {
    write(p, "---\ndescription: note " + std::to_string(made) + "\n---\n# Title\n" + std::string(rng() % 2000, 'x'));
    ++made;
  };
  for (int i = 0; i < 300; ++i) note(wd / "knowledge" / ("topic" + std::to_string(i % 12)) / ("k" + std::to_string(i) + ".md"));
  for (int i = 0; i < 200; ++i)
    note(wd / "reports" / ("2026-" + std::to_string(i % 12 + 1)) / ("r" + std::to_string(i) + (i % 2 ? ".md" : ".html")));
  for (int i = 0; i < 50; ++i) note(wd / "memory" / ("m" + std::to_string(i) + ".md"));
  for (int i = 0; i < 30; ++i) note(wd / "tools" / ("t" + std::to_string(i) + ".py"));
  for (int i = 0; i < 1000; ++i) write(wd / "node_modules" / ("pkg" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".js"), "x");
  const int leaves = std::max(1, (files - made) / std::max(1, per_folder));
  while (made < files) {
    int leaf = static_cast<int>(rng() % leaves);
    fs::path dir = wd / "src" / ("mod" + std::to_string(leaf % 20)) / ("part" + std::to_string(leaf / 20 % 10)) /
                   ("leaf" + std::to_string(leaf / 200));
    write(dir / ("file_" + std::to_string(made) + exts[rng() % 7]), "int x;\n");
    ++made;
  }
  for (int i = 0; i < 40; ++i) write(home / ".claude/skills" / ("skill" + std::to_string(i)) / "SKILL.md", "---\ndescription: skill\n---\n");
  for (int i = 0; i < 30; ++i) write(home / ".claude/commands" / ("cmd" + std::to_string(i) + ".md"), "# Command\n");
  write(wd / "CLAUDE.md", "# Project\n");
}

struct Figures {
  double median, p90, max;
};

Figures measure(int rounds, const std::function<void()>& fn) {
  fn();  // warm: the folder in the page cache
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back()};
}

void report(const char* what, const Figures& f, std::size_t answer) {
  std::printf("%-34s median %7.2f ms   p90 %7.2f ms   max %7.2f ms   (%zu entries)\n", what, f.median, f.p90, f.max, answer);
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 5000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
  int per_folder = argc > 3 ? std::atoi(argv[3]) : 8;
  fs::path root = fs::temp_directory_path() / ("mossdeck-assets-bench-" + std::to_string(::getpid()));
  fs::path home = root / "home", wd = root / "work";
  generate(home, wd, files, per_folder);
  std::printf("working folder: %d files (plus 1,000 in node_modules), about %d per source folder, %d rounds each\n", files,
              per_folder, rounds);

  std::size_t n = 0;
  auto run = [&](const char* what, const std::function<std::size_t()>& fn) {
    Figures f = measure(rounds, [&] { n = fn(); });
    report(what, f, n);
  };
  run("@ picker, empty query", [&] { return as::list_files(wd, "", 40).size(); });
  run("@ picker, query \"file_4\"", [&] { return as::list_files(wd, "file_4", 40).size(); });
  run("@ picker, query with no match", [&] { return as::list_files(wd, "zzzz", 40).size(); });
  run("/ picker (70 skills and commands)", [&] { return as::list_commands(home, wd, root / "uploads").size(); });
  run("asset catalogue (global tier)", [&] {
    auto a = as::list_assets(home, wd, "global");
    std::size_t items = 0;
    for (const auto& c : a["cats"]) items += c["items"].size();
    return items;
  });
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
