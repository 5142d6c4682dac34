// Tiny workbooks made in the test, so no binary fixture is kept in the repository.
#pragma once

#include <zip.h>

#include <filesystem>
#include <list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mossdeck::artifact_edit_test {

inline constexpr const char* MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

//! A ZIP package holding `parts` (name, content), written to `p`.
inline void write_zip(const std::filesystem::path& p, const std::vector<std::pair<std::string, std::string>>& parts) {
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open failed");
  std::list<std::string> keep;  // libzip reads the buffers only at zip_close
  for (const auto& [name, content] : parts) {
    keep.push_back(content);
    zip_source_t* s = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    if (!s || zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE) < 0) throw std::runtime_error("zip_file_add failed");
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

//! A worksheet part around the given `<row>` elements.
inline std::string sheet_xml(const std::string& rows) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"") + MAIN_NS +
         "\"><sheetData>" + rows + "</sheetData></worksheet>";
}

//! A shared-string part of the given `<si>` elements.
inline std::string shared_xml(const std::string& items) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sst xmlns=\"") + MAIN_NS + "\">" + items + "</sst>";
}

}  // namespace mossdeck::artifact_edit_test
