// The workbook grid: cell kinds, columns, bounds, sheet choice, and what is refused.
#include "artifact_edit/xlsx.hpp"
#include "foundation/text.hpp"

#include <gtest/gtest.h>

#include <map>

#include "temp_home.hpp"
#include "workbook.hpp"

using namespace mossdeck;
using namespace mossdeck::artifact_edit;
using namespace mossdeck::artifact_edit_test;
using testkit::TempDir;

namespace {

// Names of parts inside the ZIP package, not paths on disk. They also show up in error reasons,
// which the refusal cases below compare.
constexpr const char* SHEET1 = "xl/worksheets/sheet1.xml";
constexpr const char* SHARED = "xl/sharedStrings.xml";

// Writes the parts as a new workbook and reads it back with the given bounds, or the default ones.
// The folder lives only for this call, so no case sees the workbook of another.
Json read_parts(const std::vector<std::pair<std::string, std::string>>& parts, const XlsxBounds& b = {}) {
  TempDir d;
  write_zip(d / "book.xlsx", parts);
  return read_xlsx_file(d / "book.xlsx", b);
}

// Without rows this records a failure, with the whole answer as its message, and returns an empty
// array, so the caller's comparison fails as well instead of throwing.
Json rows_of(const Json& answer) {
  EXPECT_TRUE(answer.contains("rows")) << answer.dump();
  return answer.value("rows", Json::array());
}

// The counterpart of `rows_of` for answers that must be refusals; an answer without an error fails
// here and yields an empty text.
std::string error_of(const Json& answer) {
  EXPECT_TRUE(answer.contains("error")) << answer.dump();
  return answer.value("error", "");
}

//! The letters of a zero-based column below 702 (A … Z, AA … ZZ).
std::string letters(int c) {
  // Two-letter names have no zero digit, hence the minus one on the first letter. Column 26 gives
  // 26 / 26 - 1 = 0 and 26 % 26 = 0, so AA; column 59 gives 1 and 7, so BH.
  if (c < 26) return std::string(1, static_cast<char>('A' + c));
  return std::string(1, static_cast<char>('A' + c / 26 - 1)) + static_cast<char>('A' + c % 26);
}

//! `n` rows of `cols` numeric cells each, columns from A.
std::string numeric_rows(int n, int cols) {
  // Each value tells its own place: row number times 1000 plus the zero-based column, so row 2,
  // column 1 holds 2001. Values stay distinct up to 1000 columns.
  std::string out;
  for (int r = 1; r <= n; ++r) {
    out += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 0; c < cols; ++c)
      out += "<c r=\"" + letters(c) + std::to_string(r) + "\"><v>" + std::to_string(r * 1000 + c) + "</v></c>";
    out += "</row>";
  }
  return out;
}

//! A row of `n` texts, empty except at the given columns.
Json row_of(std::size_t n, const std::map<std::size_t, std::string>& at) {
  // Keys must be below `n`; a larger index would lengthen the array and fill the gap with nulls
  // instead of empty texts.
  Json row(std::vector<std::string>(n, ""));
  for (const auto& [k, v] : at) row[k] = v;
  return row;
}

}  // namespace

// Each case is the inside of one row and the texts it must become. The column comes from the
// letters of the reference alone: "Z9" and "AA3" are read in row 1 without complaint, and
// lower-case "bh1" works like BH. The very long reference checks that a column number too big for
// an integer still counts as past the bound.
TEST(Xlsx, CellKindsAndColumns) {
  // Three strings, so only the indices 0 to 2 are valid. The second is split into runs that must
  // be joined, and the third has outer spaces that must survive.
  const std::string shared = shared_xml(
      "<si><t>첫째</t></si>"
      "<si><r><t>굵은 </t></r><r><rPr><b/></rPr><t>글자</t></r></si>"
      "<si><t xml:space=\"preserve\"> 공백 </t></si>");
  struct Case {
    const char* name;
    std::string row;
    Json want;
  } cases[] = {
      {"shared strings, rich runs joined",
       "<c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c><c r=\"C1\" t=\"s\"><v>2</v></c>",
       {"첫째", "굵은 글자", " 공백 "}},
      {"bad shared indices keep the stored text",
       "<c r=\"A1\" t=\"s\"><v>9</v></c><c r=\"B1\" t=\"s\"><v>x</v></c><c r=\"C1\" t=\"s\"><v>-1</v></c>",
       {"9", "x", "-1"}},
      {"inline string", "<c r=\"A1\" t=\"inlineStr\"><is><r><t>인라인</t></r><r><t> 문자열</t></r></is></c>",
       {"인라인 문자열"}},
      {"numbers, booleans, formulas and styles are raw",
       "<c r=\"A1\"><v>3.14</v></c><c r=\"B1\" t=\"b\"><v>1</v></c><c r=\"C1\"><f>A1*2</f><v>6.28</v></c>"
       "<c r=\"D1\" s=\"3\"><v>45000</v></c>",
       {"3.14", "1", "6.28", "45000"}},
      {"gaps between columns", "<c r=\"B1\"><v>b</v></c><c r=\"D1\"><v>d</v></c>", {"", "b", "", "d"}},
      {"Z is column 25", "<c r=\"Z9\"><v>z</v></c>", row_of(26, {{25, "z"}})},
      {"AA is column 26", "<c r=\"AA3\"><v>aa</v></c>", row_of(27, {{26, "aa"}})},
      {"BH is column 59, the last shown", "<c r=\"bh1\"><v>bh</v></c>", row_of(60, {{59, "bh"}})},
      {"no reference is column 0; a later cell replaces", "<c><v>first</v></c><c r=\"A1\"><v>second</v></c>",
       {"second"}},
      {"a cell without a value", "<c r=\"A1\"/><c r=\"B1\"><v>b</v></c>", {"", "b"}},
      {"a row without cells", "", {""}},
      {"cells past the last column shown widen the row to its bound",
       "<c r=\"A1\"><v>a</v></c><c r=\"ZZ1\"><v>far</v></c><c r=\"ZZZZZZZZZZZZZZZZZZZZ1\"><v>farther</v></c>",
       row_of(60, {{0, "a"}})},
  };
  for (const auto& c : cases) {
    Json got = rows_of(read_parts({{SHARED, shared}, {SHEET1, sheet_xml("<row r=\"1\">" + c.row + "</row>")}}));
    // The expected row is wrapped in an array of one, so a second row or a missing one fails too.
    EXPECT_EQ(got, Json::array({c.want})) << c.name;
  }
}

// Row 7 comes first because the file has it first, and no empty rows stand for the missing
// numbers. Columns are treated differently: B2 keeps its place behind an empty text.
TEST(Xlsx, RowsInDocumentOrderWithoutGaps) {
  Json got = rows_of(read_parts(
      {{SHEET1, sheet_xml("<row r=\"7\"><c r=\"A7\"><v>7</v></c></row><row r=\"2\"><c r=\"B2\"><v>2</v></c></row>")}}));
  EXPECT_EQ(got, Json::parse(R"([["7"], ["", "2"]])"));
}

// Names are compared as text, so sheet10 comes before sheet2, as '1' sorts before '2'. In the
// second case the two decoys sort before sheetA and hold no XML; picking either would give an
// error. A package without any sheet gives empty rows and no error.
TEST(Xlsx, FirstSheetByPartNameNotByWorkbookOrder) {
  // Neither the row nor the cell has a reference, so the text lands in column 0 of the only row.
  auto one = [](const char* text) { return sheet_xml(std::string("<row><c><v>") + text + "</v></c></row>"); };
  struct Case {
    std::vector<std::pair<std::string, std::string>> parts;
    Json want;
  } cases[] = {
      {{{"xl/worksheets/sheet2.xml", one("two")}, {"xl/worksheets/sheet10.xml", one("ten")}}, {{"ten"}}},
      {{{"xl/worksheets/sheetB.xml", one("b")}, {"xl/worksheets/sheetA.xml", one("a")},
        {"xl/worksheets/_rels/sheet0.xml.rels", "not xml"}, {"xl/worksheets/sheet0.xmlx", "not xml"}},
       {{"a"}}},
      {{{"xl/workbook.xml", "<workbook/>"}}, Json::array()},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_of(read_parts(c.parts)), c.want);
}

// The sheet is larger than the default bounds in both directions, 800 by 100 against 500 by 60, so
// each bound is seen to cut.
TEST(Xlsx, GridBounds) {
  Json got = rows_of(read_parts({{SHEET1, sheet_xml(numeric_rows(800, 100))}}));
  ASSERT_EQ(got.size(), 500u);
  for (const auto& row : got) ASSERT_EQ(row.size(), 60u);
  // The last cell kept is row 500, column 59: 500 * 1000 + 59 = 500059. The sizes are asserted
  // first because this index must exist.
  EXPECT_EQ(got[499][59], "500059");

  // Only the two grid bounds are changed; the other limits keep their defaults.
  XlsxBounds small;
  small.rows = 3;
  small.cols = 2;
  EXPECT_EQ(rows_of(read_parts({{SHEET1, sheet_xml(numeric_rows(5, 5))}}, small)),
            Json::parse(R"([["1000","1001"],["2000","2001"],["3000","3001"]])"));
}

TEST(Xlsx, ParsingStopsAfterTheRowsShown) {
  // Whatever follows the last row shown is never read: here it is not even XML.
  XlsxBounds b;
  b.rows = 2;
  std::string broken = sheet_xml(numeric_rows(2, 1) + "<row><c><v>3</v></c></row>");
  // The sheet is built whole so that the third row can be found, then everything from there to the
  // end is replaced, closing tags included. A parser that looked past the second row, even just
  // for the end of the document, would report an error.
  broken.replace(broken.find("<row><c><v>3"), std::string::npos, "<row><<<< not xml");
  EXPECT_EQ(rows_of(read_parts({{SHEET1, broken}}, b)), Json::parse(R"([["1000"],["2000"]])"));
}

TEST(Xlsx, SharedStringsAreReadOnlyAsFarAsTheCellsUse) {
  // The table breaks after the strings the sheet uses, so reading it further would fail.
  std::string broken = shared_xml("<si><t>a</t></si><si><t>b</t></si><si><<<");
  // The first cell asks for index 1 and the second for index 0. Reading must therefore go as far
  // as the second string, keep the first for later use, and stop before the broken third.
  Json got = rows_of(read_parts({{SHARED, broken},
                                 {SHEET1, sheet_xml("<row><c t=\"s\"><v>1</v></c><c r=\"B1\" t=\"s\"><v>0</v></c></row>")}}));
  EXPECT_EQ(got, Json::parse(R"([["b","a"]])"));
}

// One bound for three ways of storing text. The shared string has runs of 3 and 4 characters, so
// the cut falls inside the second run and the count must go on across runs. Each emoji takes four
// bytes in UTF-8 but counts as one character.
TEST(Xlsx, CellTextIsCutByCharacters) {
  XlsxBounds b;
  b.cell_chars = 5;
  Json got = rows_of(read_parts(
      {{SHARED, shared_xml("<si><r><t>가나다</t></r><r><t>라마바사</t></r></si>")},
       {SHEET1, sheet_xml("<row><c t=\"s\"><v>0</v></c><c r=\"B1\"><v>일이삼사오육칠</v></c>"
                          "<c r=\"C1\" t=\"inlineStr\"><is><t>😀😀😀😀😀😀</t></is></c></row>")}},
      b));
  EXPECT_EQ(got, Json::parse(R"([["가나다라마","일이삼사오","😀😀😀😀😀"]])"));
}

TEST(Xlsx, RefusedInput) {
  // The entity would expand to just 5 * 10 = 50 characters, far below any size limit here, so the
  // refusal must come from the declaration itself.
  const std::string dtd_entities =
      "<?xml version=\"1.0\"?><!DOCTYPE worksheet [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>"
      "<worksheet xmlns=\"" + std::string(MAIN_NS) + "\"><sheetData><row><c><v>&b;</v></c></row></sheetData></worksheet>";
  // The sheet below the declaration is well-formed and its cell is plain text, which leaves the
  // document type as the only ground for refusal.
  const std::string dtd_external =
      "<?xml version=\"1.0\"?><!DOCTYPE worksheet SYSTEM \"file:///etc/passwd\"><worksheet xmlns=\"" +
      std::string(MAIN_NS) + "\"><sheetData><row><c><v>x</v></c></row></sheetData></worksheet>";
  // The shared strings are read only as far as cells need them, so a broken table goes unnoticed
  // unless a cell like this one refers to it.
  const std::string uses_shared = sheet_xml("<row><c t=\"s\"><v>0</v></c></row>");
  XlsxBounds b;
  b.part_bytes = 256 * 1024;
  // One cell of 1 MiB of text: far more than the part may inflate to.
  const std::string big_cell = sheet_xml("<row><c><v>" + std::string(1024 * 1024, 'x') + "</v></c></row>");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> parts;
    const char* reason;  //!< a piece of the reason
  } cases[] = {
      {"entities declared in the sheet", {{SHEET1, dtd_entities}}, "document type"},
      {"an external DTD", {{SHEET1, dtd_external}}, "document type"},
      {"a DTD in the shared strings",
       {{SHARED, "<?xml version=\"1.0\"?><!DOCTYPE sst [<!ENTITY x \"y\">]><sst/>"}, {SHEET1, uses_shared}},
       "document type"},
      {"a part that inflates past its bound", {{SHEET1, big_cell}}, "bytes inflated"},
      {"malformed sheet", {{SHEET1, "<worksheet><sheetData><row></sheetData>"}}, "xl/worksheets/sheet1.xml: "},
      {"malformed shared strings", {{SHARED, "<sst><si>"}, {SHEET1, uses_shared}}, "xl/sharedStrings.xml: "},
  };
  for (const auto& c : cases) {
    std::string err = error_of(read_parts(c.parts, b));
    EXPECT_TRUE(text::starts_with(err, XLSX_READ_FAILED)) << c.name << ": " << err;
    // For the malformed parts the expected piece is the part's name, so the reason must say
    // whether the sheet or the string table was broken.
    EXPECT_NE(err.find(c.reason), std::string::npos) << c.name << ": " << err;
  }
}

// Two files that cannot be opened as a package: one of another format under an old extension, and
// one that begins like a ZIP but ends too early. Both must come back as an answer with an error,
// not as an exception.
TEST(Xlsx, NotAZipPackage) {
  TempDir d;
  // The length is given because the text holds bytes that are not meant to be read as characters,
  // and the zeros after it would end a plain C string.
  testkit::write_file(d / "old.xls", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'));
  testkit::write_file(d / "cut.xlsx", "PK\x03\x04 cut short");
  for (const char* name : {"old.xls", "cut.xlsx"}) {
    std::string err = error_of(read_xlsx_file(d / name));
    EXPECT_TRUE(text::starts_with(err, XLSX_READ_FAILED)) << err;
    EXPECT_GT(err.size(), std::string(XLSX_READ_FAILED).size()) << "the reason follows: " << err;
  }
}

TEST(Xlsx, ReasonIsCutByCharactersNeverBytes) {
  // The part name leads the reason; 400 Hangul syllables go past the cut in the middle of one.
  std::string name = "xl/worksheets/sheet";
  // Each syllable takes three bytes in UTF-8, so a cut at a byte position could leave part of one
  // behind.
  for (int i = 0; i < 400; ++i) name += "한";
  name += ".xml";
  std::string err = error_of(read_parts({{name, "<worksheet><oops"}}));
  EXPECT_EQ(text::valid_utf8(err), err);
  // The bound applies to the reason alone; the fixed prefix comes on top of it. Equality also
  // shows that the reason was long enough to be cut.
  EXPECT_EQ(text::length(err), text::length(XLSX_READ_FAILED) + XLSX_REASON_CHARS);
}
