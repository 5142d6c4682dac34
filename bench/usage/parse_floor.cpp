// The floor under the usage pass on one tree: what reading every transcript costs, and
// what reading it and parsing every line completely costs, with nothing folded.
//
//   mossdeck_usage_floor <projects folder>
//
// Each file is read the way the parser reads it (256 KiB reads into one reused buffer)
// and, in the second pass, each line goes through one reused simdjson DOM parser. The
// difference between the usage pass and the second figure is what accounting adds; the
// second figure is as fast as a pass can be while every line is fully validated.
// Figures go to standard out as key=value.
#include "transcripts/tree.hpp"

#include <simdjson.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace mossdeck;

namespace {

//! Bytes per read, as the usage parser asks for them.
constexpr std::size_t kChunk = 256 * 1024;

struct Pass {
  std::uint64_t bytes = 0;
  std::uint64_t valid_lines = 0;
};

//! Reads every file; with `parse`, parses each line of each (whole files are held, so
//! the tree's longest file bounds the memory).
Pass run(const std::vector<transcripts::TreeFile>& files, bool parse) {
  Pass p;
  simdjson::dom::parser parser;
  std::vector<char> buf(kChunk + simdjson::SIMDJSON_PADDING);
  for (const transcripts::TreeFile& f : files) {
    const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::size_t have = 0;
    for (;;) {
      if (parse && buf.size() - simdjson::SIMDJSON_PADDING - have < kChunk) buf.resize(buf.size() * 2);
      char* to = parse ? buf.data() + have : buf.data();
      const ssize_t got = ::read(fd, to, kChunk);
      if (got <= 0) break;
      p.bytes += static_cast<std::uint64_t>(got);
      if (parse) have += static_cast<std::size_t>(got);
    }
    ::close(fd);
    for (std::size_t at = 0; at < have;) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + at, '\n', have - at));
      const std::size_t end = nl ? static_cast<std::size_t>(nl - buf.data()) : have;
      simdjson::dom::element root;
      if (end > at && !parser.parse(buf.data() + at, end - at, false).get(root)) ++p.valid_lines;
      at = end + 1;
    }
  }
  return p;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mossdeck_usage_floor <projects folder>\n");
    return 2;
  }
  const std::vector<transcripts::TreeFile> files = transcripts::walk_tree(argv[1], 1);
  for (const bool parse : {false, true}) {
    const auto t0 = std::chrono::steady_clock::now();
    const Pass p = run(files, parse);
    const double s = seconds_since(t0);
    std::printf("%s files=%zu bytes=%llu valid_lines=%llu s=%.4f MBps=%.0f\n", parse ? "read_parse" : "read",
                files.size(), static_cast<unsigned long long>(p.bytes),
                static_cast<unsigned long long>(p.valid_lines), s, s > 0 ? static_cast<double>(p.bytes) / s / 1e6 : 0.0);
  }
  return 0;
}
