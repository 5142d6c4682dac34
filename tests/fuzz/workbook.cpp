// The workbook grid over arbitrary parts: the bytes before the first NUL are the first
// worksheet, those after it (when there is one) the shared-string table. Whatever they
// hold, the answer is a grid within its bounds, every text valid UTF-8 and no longer than
// a cell may be, or a read failure whose text is valid UTF-8.
#include "artifact_edit/xlsx.hpp"
#include "foundation/text.hpp"

#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace mossdeck;
namespace fs = std::filesystem;

namespace {

const fs::path& book() {
  static const fs::path p = [] {
    char tmpl[] = "/tmp/mossdeck-fuzz-book-XXXXXX";
    return fs::path(::mkdtemp(tmpl)) / "book.xlsx";
  }();
  return p;
}

void add(zip_t* z, const char* name, const std::string& bytes) {
  zip_source_t* s = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
  if (s && zip_file_add(z, name, s, ZIP_FL_OVERWRITE) < 0) zip_source_free(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = in.find('\0');
  const std::string sheet = in.substr(0, nul);
  const std::string shared = nul == std::string::npos ? "" : in.substr(nul + 1);
  int err = 0;
  zip_t* z = zip_open(book().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return 0;
  add(z, "xl/worksheets/sheet1.xml", sheet);
  if (nul != std::string::npos) add(z, "xl/sharedStrings.xml", shared);
  if (zip_close(z) != 0) {
    zip_discard(z);
    return 0;
  }

  artifact_edit::XlsxBounds b;
  b.rows = 20;
  b.cols = 8;
  b.cell_chars = 50;
  b.part_bytes = 256 * 1024;
  const Json answer = artifact_edit::read_xlsx_file(book(), b);
  if (answer.contains("error")) {
    const std::string e = answer["error"].get<std::string>();
    if (!text::starts_with(e, artifact_edit::XLSX_READ_FAILED) || text::valid_utf8(e) != e) std::abort();
    return 0;
  }
  const Json& rows = answer.at("rows");
  if (rows.size() > b.rows) std::abort();
  for (const auto& row : rows) {
    if (row.empty() || row.size() > b.cols) std::abort();
    for (const auto& cell : row) {
      const std::string s = cell.get<std::string>();
      // A shared string is capped like any cell; a raw index text too.
      if (text::valid_utf8(s) != s || text::length(s) > b.cell_chars) std::abort();
    }
  }
  return 0;
}
