// A workbook's first worksheet as a grid of texts, read within fixed bounds.
//
// The package is a ZIP of SpreadsheetML parts. Reading is bounded because the file comes
// from anywhere: each part's inflated bytes and each cell's text are capped, a document
// type declaration is refused (no entity of any kind is ever expanded, none is loaded
// from outside), and the sheet is parsed only until the rows shown are complete. The
// sheet is read first, so that only the shared strings its cells use are kept, and the
// shared-string table is read no further than the highest index they use.
#pragma once

#include "foundation/json.hpp"

#include <cstddef>
#include <filesystem>

namespace mossdeck::artifact_edit {

//! Prefix of every workbook read failure; the reason follows.
inline constexpr const char* XLSX_READ_FAILED = "읽기 실패: ";
//! Characters of the reason a read failure keeps.
inline constexpr std::size_t XLSX_REASON_CHARS = 300;

//! How much of a workbook is read.
struct XlsxBounds {
  std::size_t rows = 500;                     //!< rows of the grid
  std::size_t cols = 60;                      //!< texts of one row
  std::size_t part_bytes = 64u * 1024 * 1024;  //!< inflated bytes of one part
  std::size_t cell_chars = 32767;             //!< characters of one cell's text (a spreadsheet's own limit)
};

//! `{"rows": [[text, ...], ...]}`, or `{"error": "읽기 실패: <reason>"}`.
Json read_xlsx_file(const std::filesystem::path& file, const XlsxBounds& bounds = {});

}  // namespace mossdeck::artifact_edit
