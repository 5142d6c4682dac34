// The region edit, its backup and undo, and the workbook preview on the real server with
// the fake CLI.
#include "foundation/text.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "temp_home.hpp"
#include "workbook.hpp"

using namespace mossdeck;
using namespace mossdeck::testkit;

namespace {

// Starts the server in the constructor, so the tests write their files while it is already
// running. Edits go through streamed(), which reduces the answer to its result line, and runs()
// then shows what the CLI was started with, or that it was not started at all.
struct Served : ServedHome {
  Served() { start(); }
  Client c() const { return server->client(); }
  //! The one result line of a streamed answer (heartbeat lines are blank).
  Json streamed(const std::string& path, const Json& body) const {
    Response r = c().post_json(path, body);
    EXPECT_EQ(r.status, 200) << path;
    std::string last;
    for (const auto& line : text::split(r.body, '\n'))
      if (!line.empty()) last = line;
    return Json::parse(last, nullptr, false);
  }
  //! The fake CLI's print-mode starts (not the probes).
  std::vector<Json> runs() const {
    std::vector<Json> out;
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(server->fake_log(), ec)) files.push_back(e.path());
    // Directory order is unspecified, so sorting by path makes the result repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      Json j = Json::parse(read_file(f), nullptr, false);
      // The empty test has to come before argv[0]. A record without argv reads as null, which
      // counts as empty.
      if (!j.is_discarded() && !j["argv"].empty() && j["argv"][0] == "-p") out.push_back(j);
    }
    return out;
  }
};

// Percent-encodes byte by byte, so a UTF-8 character becomes several groups: 표 is ED 91 9C and
// gives %ED%91%9C. Slashes stay as they are, which is allowed in a query value.
std::string query_value(const std::string& v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: isalnum is undefined for negative values, and the shift below
  // would give a negative index into hex.
  for (unsigned char ch : v) {
    if (std::isalnum(ch) || ch == '/' || ch == '.' || ch == '-' || ch == '_') {
      out.push_back(static_cast<char>(ch));
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// The defaulted comparison covers all fields, so two values are equal only when permissions and
// modification time match to the nanosecond.
struct Stat {
  mode_t mode;
  long long sec, nsec;
  bool operator==(const Stat&) const = default;
};
Stat stat_of(const fs::path& p) {
  // Zeroed first, so a file that cannot be read gives all zeros. The word struct is needed because
  // stat is also the name of the function.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
  return {st.st_mode & 07777, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace

TEST(ArtifactEditRoutes, EditARegionThroughTheCliThenUndoIt) {
  Served s;
  // Resolves symbolic links in the working folder, so that the path sent is the same text the
  // prompt is expected to contain.
  const fs::path wd = fs::canonical(s.work);
  const fs::path f = wd / "보고서.md";
  const std::string original = "# 분기 보고\n매출이 늘었다.\n";
  write_file(f, original);
  ::chmod(f.c_str(), 0644);
  // The two entries are access and modification time. A fixed moment in the past with 250
  // nanoseconds shows whether undo restores the time exactly, including the part below a second.
  const struct timespec t[2] = {{1700000000, 250}, {1700000000, 250}};
  ::utimensat(AT_FDCWD, f.c_str(), t, 0);
  // Has to be read after the mode and times are set, because undo is compared with it.
  const Stat before = stat_of(f);

  Json done = s.streamed("/api/artifacts/edit",
                         {{"path", f.string()},
                          {"selected", "  매출이 늘었다  "},
                          {"context", "# 분기 보고"},
                          {"instruction", "정중하게 @@FAKE:edit:늘었다=>증가했습니다@@@@FAKE:result:  늘었다 → 증가했습니다  @@"}});
  // The planted result has spaces around it, which the route trims.
  EXPECT_EQ(done, (Json{{"ok", true}, {"result", "늘었다 → 증가했습니다"}}));
  EXPECT_EQ(read_file(f), "# 분기 보고\n매출이 증가했습니다.\n");
  EXPECT_EQ(read_file(fs::path(f.string() + ".frwbak")), original);

  auto runs = s.runs();
  ASSERT_EQ(runs.size(), 1u);
  const Json& argv = runs[0]["argv"];
  // Ten arguments: -p, the prompt and the eight compared below.
  ASSERT_EQ(argv.size(), 10u) << argv.dump();
  EXPECT_EQ(argv[0], "-p");
  const std::string prompt = argv[1].get<std::string>();  // one argument, never a shell line
  EXPECT_TRUE(runs[0]["stdin"].is_null());
  EXPECT_NE(prompt.find("[파일 경로]\n" + f.string() + "\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("[사용자가 선택한 부분(보이는 텍스트)]\n매출이 늘었다\n"), std::string::npos) << prompt;
  // The model is read back from the same record, so this line checks only its position; the next
  // check makes sure it is not empty.
  EXPECT_EQ(std::vector<Json>(argv.begin() + 2, argv.end()),
            (std::vector<Json>{"--output-format", "json", "--model", arg_after(runs[0], "--model"), "--permission-mode",
                               "bypassPermissions", "--add-dir", s.work.string()}));
  EXPECT_FALSE(arg_after(runs[0], "--model").empty());
  EXPECT_EQ(runs[0]["cwd"], s.work.string());

  EXPECT_EQ(s.c().post_json("/api/artifacts/undo", {{"path", f.string()}}).json(), (Json{{"ok", true}}));
  EXPECT_EQ(read_file(f), original);
  // Undo brings back the mode and the modification time as well as the text.
  EXPECT_EQ(stat_of(f), before);
  // Undo uses up the backup, which is why the second call has nothing to restore.
  EXPECT_FALSE(fs::exists(f.string() + ".frwbak"));
  EXPECT_EQ(s.c().post_json("/api/artifacts/undo", {{"path", f.string()}}).json(),
            (Json{{"ok", false}, {"error", "되돌릴 백업이 없습니다."}}));
}

TEST(ArtifactEditRoutes, RefusedInputRunsNothingAndWritesNothing) {
  Served s;
  const fs::path wd = fs::canonical(s.work);
  write_file(wd / "a.md", "a");
  write_file(wd / ".claude" / "notes.md", "n");
  write_file(wd / "t.csv", "x,y");
  // The files for the dot-path, file type and empty-field cases exist, so those refusals come from
  // the rules and not from a missing file. The number 5 checks that a selection that is not text
  // counts as missing, and the empty body shows that the path is judged before the other fields.
  struct Case {
    Json body;
    const char* error;
  } cases[] = {
      {{{"path", "/etc/hostname"}, {"selected", "x"}, {"instruction", "y"}}, "작업폴더 안의 파일이 아닙니다."},
      {{{"path", (wd / "../a.md").string()}, {"selected", "x"}, {"instruction", "y"}}, "작업폴더 안의 파일이 아닙니다."},
      {{{"path", (wd / ".claude/notes.md").string()}, {"selected", "x"}, {"instruction", "y"}},
       "보호된(.) 경로는 편집할 수 없습니다."},
      {{{"path", (wd / "t.csv").string()}, {"selected", "x"}, {"instruction", "y"}},
       "마크다운·텍스트·HTML 파일만 부분 수정할 수 있습니다."},
      {{{"path", (wd / "a.md").string()}, {"selected", "x"}, {"instruction", "  "}}, "선택 영역과 수정 지시가 모두 필요합니다."},
      {{{"path", (wd / "a.md").string()}, {"selected", 5}, {"instruction", "y"}}, "선택 영역과 수정 지시가 모두 필요합니다."},
      {Json::object(), "작업폴더 안의 파일이 아닙니다."},
  };
  // streamed() also expects status 200 here, so a refusal arrives as an ordinary result line.
  for (const auto& c : cases)
    EXPECT_EQ(s.streamed("/api/artifacts/edit", c.body), (Json{{"ok", false}, {"error", c.error}})) << c.body.dump();
  EXPECT_TRUE(s.runs().empty());
  for (const auto& e : fs::recursive_directory_iterator(wd))
    EXPECT_FALSE(text::ends_with(e.path().string(), ".frwbak")) << e.path();
  EXPECT_EQ(read_file(wd / "a.md"), "a");
}

TEST(ArtifactEditRoutes, AFailedRunKeepsTheBackupForUndo) {
  Served s;
  const fs::path f = fs::canonical(s.work) / "page.html";
  write_file(f, "<p>hello</p>");
  Json done = s.streamed("/api/artifacts/edit", {{"path", f.string()}, {"selected", "hello"}, {"instruction", "@@FAKE:crash@@"}});
  EXPECT_EQ(done, (Json{{"ok", false}, {"error", "Error: the fake CLI crashed on purpose"}}));
  // The backup was made before the CLI started, and a crash does not remove it.
  EXPECT_EQ(read_file(f.string() + ".frwbak"), "<p>hello</p>");

  // The page's explicit backup before a whole-file change, then one undo.
  write_file(f, "<p>changed</p>");
  // This replaces the backup left by the failed run. The undo below therefore returns to "changed"
  // and not to "hello".
  EXPECT_EQ(s.c().post_json("/api/artifacts/backup", {{"path", f.string()}}).json(), (Json{{"ok", true}}));
  write_file(f, "<p>changed again</p>");
  EXPECT_EQ(s.c().post_json("/api/artifacts/undo", {{"path", f.string()}}).json(), (Json{{"ok", true}}));
  EXPECT_EQ(read_file(f), "<p>changed</p>");
}

TEST(ArtifactEditRoutes, WorkbookPreview) {
  Served s;
  const fs::path wd = fs::canonical(s.work);
  // A1 is a shared string whose value 0 is an index into the string table, giving 이름. B1 is absent
  // from the row, so the preview must fill in an empty text to keep 42 in the third column.
  artifact_edit_test::write_zip(
      wd / "표.xlsx",
      {{"xl/sharedStrings.xml", artifact_edit_test::shared_xml("<si><t>이름</t></si>")},
       {"xl/worksheets/sheet1.xml",
        artifact_edit_test::sheet_xml("<row><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\"><v>42</v></c></row>")}});
  Response r = s.c().get("/api/xlsx?path=" + query_value((wd / "표.xlsx").string()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), Json::parse(R"({"rows": [["이름", "", "42"]]})"));
  // A path outside the working folder gets the same message as a file that was not found.
  EXPECT_EQ(s.c().get("/api/xlsx?path=/etc/hostname").json(), (Json{{"error", "파일을 찾을 수 없습니다."}}));
  write_file(wd / "old.xls", "not a zip");
  std::string err = s.c().get("/api/xlsx?path=" + query_value((wd / "old.xls").string())).json().value("error", "");
  // Only the prefix is fixed; the text after it describes the particular read error.
  EXPECT_TRUE(text::starts_with(err, "읽기 실패: ")) << err;
}
