// The workbook preview's figures, on workbooks generated here (nothing big is kept in git):
//
//   mossdeck_xlsx_bench [--runs R] [--keep DIR] [--part-mb N]
//
// 1. Zip bombs: a worksheet whose one cell inflates to 512 MB, and a shared-string table
//    whose first string does; each must be refused. Printed: time to the answer and the
//    growth of the process's peak resident memory over the read (the bombs are written
//    by streaming, so the generator itself holds only one chunk).
// 2. A 500-row preview of a 100,000-row sheet of 10 columns with shared strings: the first
//    read and the mean, min and max of R more.
// --part-mb sets the inflated bytes one part may have (default: the reader's own bound), to
// see what the bound buys. The figures go to standard error as key=value; times in ms.
#include "artifact_edit/xlsx.hpp"

#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <list>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using mossdeck::Json;

namespace {

constexpr const char* NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::uint64_t BOMB_BYTES = 512ull * 1024 * 1024;

//! A part produced piece by piece: a head, `fill` bytes of one character, a tail.
struct Streamed {
  std::string head, tail;
  std::uint64_t fill = 0;
  char ch = 'x';
  std::uint64_t pos = 0;
  std::uint64_t size() const { return head.size() + fill + tail.size(); }
};

zip_int64_t streamed_cb(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<Streamed*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      auto* out = static_cast<char*>(data);
      zip_uint64_t n = 0;
      while (n < len && s->pos < s->size()) {
        std::uint64_t p = s->pos;
        if (p < s->head.size()) {
          out[n] = s->head[p];
        } else if (p < s->head.size() + s->fill) {
          std::uint64_t run = std::min<std::uint64_t>(len - n, s->head.size() + s->fill - p);
          std::memset(out + n, s->ch, run);
          n += run;
          s->pos += run;
          continue;
        } else {
          out[n] = s->tail[p - s->head.size() - s->fill];
        }
        ++n;
        ++s->pos;
      }
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return 0;
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}

//! Write a ZIP whose parts are either whole texts or streamed fills.
bool write_zip(const fs::path& p, std::list<std::pair<std::string, Streamed>>& parts) {
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return false;
  for (auto& [name, s] : parts) {
    zip_source_t* src = zip_source_function(z, streamed_cb, &s);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) return false;
  }
  return zip_close(z) == 0;
}

std::string sheet_head() { return std::string("<?xml version=\"1.0\"?><worksheet xmlns=\"") + NS + "\"><sheetData>"; }
const std::string SHEET_TAIL = "</sheetData></worksheet>";

long peak_kb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void bomb(const fs::path& dir, const char* label, bool in_shared, const mossdeck::artifact_edit::XlsxBounds& b) {
  const fs::path file = dir / (std::string(label) + ".xlsx");
  std::list<std::pair<std::string, Streamed>> parts;
  if (in_shared) {
    parts.push_back({"xl/sharedStrings.xml", {std::string("<sst xmlns=\"") + NS + "\"><si><t>", "</t></si></sst>", BOMB_BYTES}});
    parts.push_back({"xl/worksheets/sheet1.xml", {sheet_head() + "<row><c t=\"s\"><v>0</v></c></row>" + SHEET_TAIL, "", 0}});
  } else {
    parts.push_back({"xl/worksheets/sheet1.xml", {sheet_head() + "<row><c><v>", "</v></c></row>" + SHEET_TAIL, BOMB_BYTES}});
  }
  if (!write_zip(file, parts)) {
    std::fprintf(stderr, "%s could_not_write\n", label);
    return;
  }
  const long before = peak_kb();
  auto t0 = std::chrono::steady_clock::now();
  Json answer = mossdeck::artifact_edit::read_xlsx_file(file, b);
  const double ms = ms_since(t0);
  const long after = peak_kb();
  std::fprintf(stderr, "%s zip_bytes=%ju inflated_bytes=%ju refused=%s ms=%.1f peak_growth_mb=%.1f answer=%s\n", label,
               static_cast<std::uintmax_t>(fs::file_size(file)), static_cast<std::uintmax_t>(BOMB_BYTES),
               answer.contains("error") ? "yes" : "no", ms, static_cast<double>(after - before) / 1024.0,
               answer.dump().substr(0, 160).c_str());
}

void big_sheet(const fs::path& dir, int runs) {
  constexpr int ROWS = 100000, COLS = 10;
  std::string sheet = sheet_head(), shared = std::string("<sst xmlns=\"") + NS + "\">";
  int next = 0;
  for (int r = 1; r <= ROWS; ++r) {
    sheet += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 0; c < COLS; ++c) {
      const std::string ref = std::string(1, static_cast<char>('A' + c)) + std::to_string(r);
      if (c % 2 == 0) {
        shared += "<si><t>품목 " + std::to_string(r) + "-" + std::to_string(c) + "</t></si>";
        sheet += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(next++) + "</v></c>";
      } else {
        sheet += "<c r=\"" + ref + "\"><v>" + std::to_string(r * 1.25 + c) + "</v></c>";
      }
    }
    sheet += "</row>";
  }
  sheet += SHEET_TAIL;
  shared += "</sst>";
  const fs::path file = dir / "rows100k.xlsx";
  std::list<std::pair<std::string, Streamed>> parts;
  parts.push_back({"xl/sharedStrings.xml", {shared, "", 0}});
  parts.push_back({"xl/worksheets/sheet1.xml", {sheet, "", 0}});
  if (!write_zip(file, parts)) {
    std::fprintf(stderr, "rows100k could_not_write\n");
    return;
  }
  std::vector<double> times;
  std::size_t shown = 0;
  for (int i = 0; i <= runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    Json answer = mossdeck::artifact_edit::read_xlsx_file(file);
    times.push_back(ms_since(t0));
    shown = answer.value("rows", Json::array()).size();
  }
  double sum = 0, lo = 1e300, hi = 0;
  for (std::size_t i = 1; i < times.size(); ++i) {
    sum += times[i];
    lo = std::min(lo, times[i]);
    hi = std::max(hi, times[i]);
  }
  const double n = static_cast<double>(times.size() - 1);
  std::fprintf(stderr,
               "rows100k zip_bytes=%ju sheet_bytes=%zu shared_bytes=%zu rows_shown=%zu first_ms=%.2f repeat_mean_ms=%.2f "
               "repeat_min_ms=%.2f repeat_max_ms=%.2f runs=%d\n",
               static_cast<std::uintmax_t>(fs::file_size(file)), sheet.size(), shared.size(), shown, times[0],
               n > 0 ? sum / n : 0.0, n > 0 ? lo : 0.0, hi, runs);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  fs::path keep;
  mossdeck::artifact_edit::XlsxBounds bounds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (a == "--part-mb" && i + 1 < argc) {
      bounds.part_bytes = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i]))) * 1024 * 1024;
    } else {
      std::cerr << "usage: mossdeck_xlsx_bench [--runs R] [--keep DIR] [--part-mb N]\n";
      return 2;
    }
  }
  fs::path dir = keep.empty() ? fs::temp_directory_path() / ("mossdeck-xlsx-bench-" + std::to_string(::getpid())) : keep;
  fs::create_directories(dir);
  // Bombs first, so the peak they may raise is not hidden behind the big sheet's.
  bomb(dir, "bomb_sheet", false, bounds);
  bomb(dir, "bomb_shared", true, bounds);
  big_sheet(dir, runs);
  if (keep.empty()) fs::remove_all(dir);
  return 0;
}
