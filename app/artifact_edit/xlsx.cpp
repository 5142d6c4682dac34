#include "artifact_edit/xlsx.hpp"

#include "foundation/text.hpp"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mossdeck::artifact_edit {

namespace {

constexpr const char* SHARED_STRINGS = "xl/sharedStrings.xml";
constexpr std::string_view SHEET_PREFIX = "xl/worksheets/sheet";
constexpr std::string_view SHEET_SUFFIX = ".xml";
//! The main namespace, transitional and strict.
constexpr std::string_view MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view STRICT_NS = "http://purl.oclc.org/ooxml/spreadsheetml/main";
//! Separates a namespace from the local name in the names expat reports.
constexpr char NS_SEP = '\x01';
//! Inflated bytes fed to the parser at a time.
constexpr std::size_t CHUNK = 64 * 1024;
constexpr const char* DTD_REFUSED = "document type declarations are not allowed";

//! The local name of an element in the main namespace, else "".
std::string_view main_local(const XML_Char* name) {
  std::string_view n(name);
  auto sep = n.rfind(NS_SEP);
  if (sep == std::string_view::npos) return {};
  std::string_view ns = n.substr(0, sep);
  if (ns != MAIN_NS && ns != STRICT_NS) return {};
  return n.substr(sep + 1);
}

const XML_Char* attr(const XML_Char** atts, std::string_view key) {
  for (int i = 0; atts[i]; i += 2)
    if (key == atts[i]) return atts[i + 1];
  return nullptr;
}

//! Text that grows up to a number of characters and silently stops there.
struct CappedText {
  std::string s;
  std::size_t chars = 0;
  void clear() {
    s.clear();
    chars = 0;
  }
  void append(const char* p, int len, std::size_t cap) {
    // Expat hands over whole UTF-8 characters, so a cut at a lead byte keeps them whole.
    for (int i = 0; i < len; ++i) {
      const bool lead = (static_cast<unsigned char>(p[i]) & 0xC0) != 0x80;
      if (lead) {
        if (chars == cap) return;
        ++chars;
      }
      s.push_back(p[i]);
    }
  }
};

//! The column index of a reference: its letters as base 26 with A = 1, minus one.
//! Saturates far beyond any grid, so a long run of letters cannot overflow.
std::size_t column_of(const char* ref) {
  constexpr std::size_t SATURATED = std::size_t(1) << 40;
  std::size_t n = 0;
  for (const char* p = ref; p && *p; ++p) {
    char c = *p;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') continue;
    n = std::min(SATURATED, n * 26 + static_cast<std::size_t>(c - 'A' + 1));
  }
  return n == 0 ? 0 : n - 1;
}

//! A shared-string index as the cell stores it: digits with an optional `+`, blanks around.
std::optional<std::size_t> index_of(const std::string& raw) {
  std::string t = text::trim(raw);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return static_cast<std::size_t>(std::stoull(t));
}

//! One cell as read, before shared strings are put in.
struct Cell {
  std::string text;
  bool shared = false;
};

//! The parser of one part, handing its events to a reader; a document type declaration
//! ends it with `refused`, a reader that has all it needs ends it with `done`.
struct Parse {
  XML_Parser p = nullptr;
  void* reader = nullptr;
  std::string refused;
  bool done = false;
  Parse() : p(XML_ParserCreateNS(nullptr, NS_SEP)) {
    if (!p) return;
    XML_SetUserData(p, this);
    XML_SetStartDoctypeDeclHandler(p, [](void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
      auto* self = static_cast<Parse*>(u);
      self->refused = DTD_REFUSED;
      XML_StopParser(self->p, XML_FALSE);
    });
  }
  ~Parse() {
    if (p) XML_ParserFree(p);
  }
  Parse(const Parse&) = delete;
  Parse& operator=(const Parse&) = delete;
  void stop() {
    done = true;
    XML_StopParser(p, XML_FALSE);
  }
};

//! The rows of a worksheet, each cell's raw text kept until the shared strings are known.
struct SheetReader {
  Parse* parse = nullptr;
  const XlsxBounds* b = nullptr;
  std::vector<std::vector<Cell>> rows;
  int depth = 0;
  int row_depth = 0, c_depth = 0, v_depth = 0, is_depth = 0, t_depth = 0;
  std::map<std::size_t, Cell> cells;  //!< the current row, by column
  bool any_cell = false;
  std::size_t max_col = 0;
  std::string type;
  std::size_t col = 0;
  CappedText v, is;

  void start(const XML_Char* name, const XML_Char** atts) {
    ++depth;
    std::string_view local = main_local(name);
    if (!row_depth) {
      if (local == "row") {
        row_depth = depth;
        cells.clear();
        any_cell = false;
        max_col = 0;
      }
    } else if (!c_depth) {
      if (depth == row_depth + 1 && local == "c") {
        c_depth = depth;
        const XML_Char* t = attr(atts, "t");
        type = t ? t : "";
        col = column_of(attr(atts, "r"));
        v.clear();
        is.clear();
      }
    } else if (depth == c_depth + 1 && local == "v" && !v_depth) {
      v_depth = depth;
    } else if (depth == c_depth + 1 && local == "is" && !is_depth) {
      is_depth = depth;
    } else if (is_depth && !t_depth && local == "t") {
      t_depth = depth;
    }
  }

  void chars(const XML_Char* s, int len) {
    if (v_depth && depth == v_depth) v.append(s, len, b->cell_chars);
    if (t_depth && depth == t_depth) is.append(s, len, b->cell_chars);
  }

  void end() {
    if (t_depth == depth) t_depth = 0;
    if (is_depth == depth) is_depth = 0;
    if (v_depth == depth) v_depth = 0;
    if (c_depth == depth) {
      c_depth = 0;
      any_cell = true;
      max_col = std::max(max_col, col);
      if (col < b->cols) {
        if (type == "inlineStr")
          cells[col] = Cell{std::move(is.s), false};
        else
          cells[col] = Cell{std::move(v.s), type == "s"};
      }
    }
    if (row_depth == depth) {
      row_depth = 0;
      std::size_t n = any_cell ? std::min(max_col + 1, b->cols) : 1;
      std::vector<Cell> row(n);
      for (auto& [k, cell] : cells) row[k] = std::move(cell);
      rows.push_back(std::move(row));
      if (rows.size() >= b->rows) parse->stop();
    }
    --depth;
  }
};

//! The shared strings a sheet's cells use, read up to the highest of their indices.
struct SharedReader {
  Parse* parse = nullptr;
  const XlsxBounds* b = nullptr;
  std::map<std::size_t, std::optional<std::string>> wanted;  //!< index → its text once read
  std::size_t last = 0;                                      //!< the highest wanted index
  std::size_t next = 0;                                      //!< index of the next `si`
  int depth = 0, si_depth = 0, t_depth = 0;
  CappedText cur;

  void start(const XML_Char* name, const XML_Char**) {
    ++depth;
    std::string_view local = main_local(name);
    if (depth == 2 && local == "si") {
      si_depth = depth;
      cur.clear();
    } else if (si_depth && !t_depth && local == "t") {
      t_depth = depth;
    }
  }
  void chars(const XML_Char* s, int len) {
    if (t_depth && depth == t_depth) cur.append(s, len, b->cell_chars);
  }
  void end() {
    if (t_depth == depth) t_depth = 0;
    if (si_depth == depth) {
      si_depth = 0;
      if (auto it = wanted.find(next); it != wanted.end()) it->second = std::move(cur.s);
      if (next++ >= last) parse->stop();
    }
    --depth;
  }
};

template <class Reader>
Reader& reader_of(void* u) {
  return *static_cast<Reader*>(static_cast<Parse*>(u)->reader);
}

template <class Reader>
void install(Parse& parse, Reader& r) {
  r.parse = &parse;
  parse.reader = &r;
  XML_SetElementHandler(
      parse.p, [](void* u, const XML_Char* n, const XML_Char** a) { reader_of<Reader>(u).start(n, a); },
      [](void* u, const XML_Char*) { reader_of<Reader>(u).end(); });
  XML_SetCharacterDataHandler(parse.p, [](void* u, const XML_Char* s, int len) { reader_of<Reader>(u).chars(s, len); });
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string part_label(const std::string& name) { return text::valid_utf8(name); }

//! Feed one part to a parser that its reader already set up; the reason on failure.
std::optional<std::string> feed(zip_t* z, zip_uint64_t index, const std::string& name, Parse& parse,
                                std::size_t cap) {
  std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(z, index, 0));
  if (!f) return part_label(name) + ": " + zip_strerror(z);
  std::vector<char> buf(CHUNK);
  std::size_t total = 0;
  auto parse_error = [&]() -> std::string {
    if (!parse.refused.empty()) return part_label(name) + ": " + parse.refused;
    return part_label(name) + ": " + XML_ErrorString(XML_GetErrorCode(parse.p)) + " (line " +
           std::to_string(XML_GetCurrentLineNumber(parse.p)) + ")";
  };
  for (;;) {
    zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
    if (n < 0) return part_label(name) + ": " + zip_file_strerror(f.get());
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > cap) return part_label(name) + ": more than " + std::to_string(cap) + " bytes inflated";
    if (XML_Parse(parse.p, buf.data(), static_cast<int>(n), XML_FALSE) != XML_STATUS_OK) {
      if (parse.done) return std::nullopt;
      return parse_error();
    }
  }
  if (XML_Parse(parse.p, nullptr, 0, XML_TRUE) != XML_STATUS_OK && !parse.done) return parse_error();
  return std::nullopt;
}

Json failed(const std::string& reason) {
  return {{"error", XLSX_READ_FAILED + text::head(text::valid_utf8(reason), XLSX_REASON_CHARS)}};
}

}  // namespace

Json read_xlsx_file(const std::filesystem::path& file, const XlsxBounds& bounds) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(file.c_str(), ZIP_RDONLY, &code));
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    return failed(why);
  }

  std::optional<std::pair<std::string, zip_uint64_t>> sheet;
  std::optional<zip_uint64_t> shared;
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
    if (!raw) continue;
    std::string name(raw);
    if (name == SHARED_STRINGS && !shared) shared = static_cast<zip_uint64_t>(i);
    if (text::starts_with(name, SHEET_PREFIX) && text::ends_with(name, SHEET_SUFFIX) && (!sheet || name < sheet->first))
      sheet = {name, static_cast<zip_uint64_t>(i)};
  }
  if (!sheet) return {{"rows", Json::array()}};

  SheetReader sr;
  sr.b = &bounds;
  {
    Parse parse;
    if (!parse.p) return failed("out of memory");
    install(parse, sr);
    if (auto why = feed(z.get(), sheet->second, sheet->first, parse, bounds.part_bytes)) return failed(*why);
  }

  SharedReader ss;
  ss.b = &bounds;
  for (const auto& row : sr.rows)
    for (const auto& cell : row)
      if (cell.shared)
        if (auto i = index_of(cell.text)) ss.wanted[*i];
  if (shared && !ss.wanted.empty()) {
    ss.last = ss.wanted.rbegin()->first;
    Parse parse;
    if (!parse.p) return failed("out of memory");
    install(parse, ss);
    if (auto why = feed(z.get(), *shared, SHARED_STRINGS, parse, bounds.part_bytes)) return failed(*why);
  }

  Json rows = Json::array();
  for (auto& row : sr.rows) {
    Json out = Json::array();
    for (auto& cell : row) {
      if (cell.shared)
        if (auto i = index_of(cell.text))
          if (auto it = ss.wanted.find(*i); it != ss.wanted.end() && it->second) {
            out.push_back(*it->second);
            continue;
          }
      out.push_back(std::move(cell.text));
    }
    rows.push_back(std::move(out));
  }
  return {{"rows", std::move(rows)}};
}

}  // namespace mossdeck::artifact_edit
