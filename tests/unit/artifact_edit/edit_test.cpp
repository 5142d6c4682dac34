// What the region edit checks before anything runs, and the prompt it gives the CLI.
#include "artifact_edit/backup.hpp"
#include "artifact_edit/edit.hpp"
#include "foundation/cli.hpp"
#include "foundation/platform.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "sessions/artifacts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "temp_home.hpp"

using namespace mossdeck;
using namespace mossdeck::artifact_edit;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

namespace {

// Copies whole strings, so a Hangul syllable of several UTF-8 bytes is never split; a count of
// zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A home folder with a working folder, and an editor wired to real settings, artifacts and CLI
// objects. Members are destroyed in reverse order, so the editor goes before the objects it was
// built from; keep it declared after them.
struct EditFixture : testkit::TempHome {
  PosixPlatform platform;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<sessions::Artifacts> arts;
  std::unique_ptr<Cli> cli;
  std::unique_ptr<Editor> editor;
  fs::path wd;

  //! `bin` is the CLI's path; the default names none that exists.
  explicit EditFixture(const std::string& bin = "/nonexistent/claude") {
    settings = std::make_unique<Settings>(paths, env);
    settings->set_workdir(work);
    // The canonical form needs an existing folder and resolves links on the way to it, so paths
    // the tests build from `wd` do not differ from resolved ones merely because the temporary
    // folder is reached through a link.
    wd = fs::canonical(work);
    arts = std::make_unique<sessions::Artifacts>(paths, *settings, platform);
    cli = std::make_unique<Cli>(bin, "/nonexistent", platform);
    editor = std::make_unique<Editor>(*settings, *cli, *arts);
  }
};

}  // namespace

// Compares the full prompt once, then looks for single blocks in it. The first comparison is
// exact, so a change to the wording, the order of the blocks or a blank line has to be made here
// too.
TEST(EditPrompt, LinesAndCuts) {
  const std::string want =
      "너는 문서 부분 수정기다. 아래 파일에서 '사용자가 선택한 부분'만 지시대로 고쳐라.\n"
      "절대 규칙:\n"
      "1) 선택한 부분(과 그 의미에 해당하는 곳)만 수정한다. 다른 부분·서식·구조·길이는 그대로 둔다.\n"
      "2) 파일을 직접 편집(Edit 도구)해 저장한다. 새 파일 생성·전체 재작성 금지.\n"
      "3) 선택 텍스트는 화면에 보이던 글자라 원본의 마크다운 기호/HTML 태그와 다를 수 있다. 원본에서 그 내용에 "
      "해당하는 위치를 찾아 최소 범위로 고쳐라.\n"
      "4) 끝나면 무엇을 어떻게 바꿨는지 딱 한 줄로 보고하라.\n"
      "\n[파일 경로]\n/w/보고서.md\n"
      "\n[사용자가 선택한 부분(보이는 텍스트)]\n매출이 늘었다\n"
      "\n[선택 부분의 맥락]\n3분기 매출이 늘었다.\n"
      "\n[수정 지시]\n더 정중하게\n";
  EXPECT_EQ(edit_prompt("/w/보고서.md", "매출이 늘었다", "3분기 매출이 늘었다.", "더 정중하게"), want);

  // Without a context its block is left out; NULs never reach the command line.
  std::string no_context = edit_prompt("/w/a.md", std::string("a\0b", 3), "", "고쳐");
  EXPECT_EQ(no_context.find("[선택 부분의 맥락]"), std::string::npos);
  EXPECT_EQ(no_context.find('\0'), std::string::npos);
  // The three bytes a, NUL, b arrive as "ab", and the instruction block follows the selection
  // directly. The match runs across both blocks, so an empty context heading left between them
  // would fail here.
  EXPECT_NE(no_context.find("\n[사용자가 선택한 부분(보이는 텍스트)]\nab\n\n[수정 지시]\n고쳐\n"), std::string::npos);

  // The selection and the context are cut by characters: 6,000 and 3,000 Hangul syllables.
  std::string cut = edit_prompt("/w/a.md", repeat("가", 6000), repeat("나", 3000), "x");
  // The line breaks on both sides pin the length: 6,000 syllables become exactly 4,000, which is
  // 12,000 bytes in UTF-8. A cut counted in bytes would keep far fewer. The search for 4,001 also
  // rules out a longer run elsewhere in the prompt.
  EXPECT_NE(cut.find("\n" + repeat("가", 4000) + "\n"), std::string::npos);
  EXPECT_EQ(cut.find(repeat("가", 4001)), std::string::npos);
  EXPECT_NE(cut.find("\n" + repeat("나", 2000) + "\n"), std::string::npos);
  EXPECT_EQ(cut.find(repeat("나", 2001)), std::string::npos);
}

// Runs one table of paths through `editable` and then through the three operations, so a rule that
// holds in one entry point but not in another shows up as a failing case.
TEST(EditCheck, WhichFilesMayBeEdited) {
  EditFixture fx;
  TempDir outside;
  // These files really exist, so a refusal for one of them comes from its place or its type and
  // not from its absence. The upper-case extension checks that case does not matter.
  for (const char* rel : {"notes.md", "sub/Page.HTML", "a.markdown", "b.txt", "c.htm", ".claude/notes.md",
                          "docs/.drafts/x.md", "table.csv", "data.json"})
    write_file(fx.wd / rel, "x");
  write_file(fx.paths.uploads / "pasted.md", "x");
  write_file(outside / "far.md", "x");
  // The link lies inside the working folder and its target outside. It is refused like the target
  // itself, so the decision must rest on the resolved path and not on the path as given.
  fs::create_symlink(outside / "far.md", fx.wd / "link.md");
  struct Case {
    std::string path;
    const char* refusal;  //!< nullptr: editable
  } cases[] = {
      {(fx.wd / "notes.md").string(), nullptr},
      {(fx.wd / "sub/Page.HTML").string(), nullptr},
      {(fx.wd / "a.markdown").string(), nullptr},
      {(fx.wd / "b.txt").string(), nullptr},
      {(fx.wd / "c.htm").string(), nullptr},
      {(fx.paths.uploads / "pasted.md").string(), nullptr},
      {(outside / "far.md").string(), NOT_IN_WORKDIR},
      {(fx.wd / "link.md").string(), NOT_IN_WORKDIR},
      {(fx.wd / "sub/../../outside.md").string(), NOT_IN_WORKDIR},
      {(fx.wd / "missing.md").string(), NOT_IN_WORKDIR},
      {"", NOT_IN_WORKDIR},
      {(fx.wd / ".claude/notes.md").string(), PROTECTED_PATH},
      {(fx.wd / "docs/.drafts/x.md").string(), PROTECTED_PATH},
      {(fx.wd / "table.csv").string(), NOT_EDITABLE},
      {(fx.wd / "data.json").string(), NOT_EDITABLE},
  };
  for (const auto& c : cases) {
    auto got = fx.editor->editable(c.path);
    if (!c.refusal) {
      // The message is evaluated only when the check fails, and then the variant holds the
      // refusal. Calling `std::get<std::string>` on an accepted path would throw.
      EXPECT_TRUE(std::holds_alternative<fs::path>(got)) << c.path << ": " << std::get<std::string>(got);
      continue;
    }
    // This has to stop the test: the next line would throw if the variant held a path.
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.path;
    EXPECT_EQ(std::get<std::string>(got), c.refusal) << c.path;
    // The same refusal from every operation, and no backup made.
    Json want = {{"ok", false}, {"error", c.refusal}};
    EXPECT_EQ(fx.editor->backup(c.path), want) << c.path;
    EXPECT_EQ(fx.editor->undo(c.path), want) << c.path;
    // The selection and instruction are filled in and the fixture's CLI does not exist, so getting
    // the path's refusal here shows that the path is checked before the CLI is looked for.
    EXPECT_EQ(fx.editor->edit_region({c.path, "x", "", "y", ""}), want) << c.path;
  }
  for (const auto& e : fs::recursive_directory_iterator(fx.path()))
    EXPECT_FALSE(text::ends_with(e.path().string(), BACKUP_SUFFIX)) << e.path();
}

// The first three cases lack a usable selection or instruction and must say so although the CLI is
// missing as well; only the fourth, with complete input, gets as far as the CLI error. An
// ideographic space, a no-break space and a line break count as blank.
TEST(EditCheck, MissingInputOrCliRunsNothingAndWritesNothing) {
  EditFixture fx;
  const fs::path f = fx.wd / "notes.md";
  write_file(f, "본문");
  struct Case {
    RegionEdit rq;
    const char* error;
  } cases[] = {
      {{f.string(), " \u3000\n", "", "고쳐", ""}, NEED_BOTH},
      {{f.string(), "본문", "맥락", "\u00a0 ", ""}, NEED_BOTH},
      {{f.string(), "", "", "", ""}, NEED_BOTH},
      {{f.string(), "본문", "", "고쳐", ""}, NO_CLI},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fx.editor->edit_region(c.rq), (Json{{"ok", false}, {"error", c.error}}));
    // No backup may appear for a request that is turned down, since it would overwrite an earlier
    // one that the user could still want to restore.
    EXPECT_FALSE(fs::exists(backup_path(f)));
    EXPECT_EQ(read_file(f), "본문");
  }
}

// Follows one backup through its life: none at first, made on request, used by the undo and then
// gone. Since a successful undo removes the backup, a second undo reports that there is none
// instead of restoring the same text again.
TEST(EditCheck, BackupThenUndoOnceThroughTheEditor) {
  EditFixture fx;
  const fs::path f = fx.wd / "notes.md";
  write_file(f, "처음");
  EXPECT_EQ(fx.editor->undo(f.string()), (Json{{"ok", false}, {"error", NO_BACKUP}}));
  EXPECT_EQ(fx.editor->backup(f.string()), (Json{{"ok", true}}));
  write_file(f, "바뀜");
  EXPECT_EQ(fx.editor->undo(f.string()), (Json{{"ok", true}}));
  EXPECT_EQ(read_file(f), "처음");
  EXPECT_FALSE(fs::exists(backup_path(f)));
  EXPECT_EQ(fx.editor->undo(f.string()), (Json{{"ok", false}, {"error", NO_BACKUP}}));
}

// The link sits where the backup belongs. Following it would overwrite the outside file on backup,
// and copy its text into the document on undo.
TEST(EditCheck, LinkAtTheBackupPathIsRefusedBothWays) {
  EditFixture fx;
  TempDir outside;
  const fs::path f = fx.wd / "notes.md";
  const fs::path secret = outside / "secret.md";
  write_file(f, "mine");
  write_file(secret, "secret");
  fs::create_symlink(secret, backup_path(f));

  Json b = fx.editor->backup(f.string());
  EXPECT_EQ(b["ok"], false);
  EXPECT_TRUE(text::starts_with(b.value("error", ""), BACKUP_FAILED)) << b.dump();
  Json u = fx.editor->undo(f.string());
  EXPECT_EQ(u["ok"], false);
  // A link at the backup path still counts as an existing backup, so the undo fails at the restore
  // and does not answer NO_BACKUP. Only the start is compared, which leaves the wording of the
  // reason free.
  EXPECT_TRUE(text::starts_with(u.value("error", ""), RESTORE_FAILED)) << u.dump();
  EXPECT_EQ(read_file(secret), "secret");
  EXPECT_EQ(read_file(f), "mine");
}

TEST(EditCheck, WorkbookPathsAreConfined) {
  EditFixture fx;
  TempDir outside;
  // This file exists but holds no workbook. Had the path been let through, the answer would be a
  // read failure and not XLSX_NOT_FOUND.
  write_file(outside / "book.xlsx", "x");
  write_file(fx.wd / "not-a-zip.xlsx", "plain text");
  EXPECT_EQ(fx.editor->read_xlsx((outside / "book.xlsx").string()), (Json{{"error", XLSX_NOT_FOUND}}));
  EXPECT_EQ(fx.editor->read_xlsx((fx.wd / "missing.xlsx").string()), (Json{{"error", XLSX_NOT_FOUND}}));
  // A file in the right place passes the path check and fails only when it is opened, so its
  // message differs from the two above.
  EXPECT_TRUE(text::starts_with(fx.editor->read_xlsx((fx.wd / "not-a-zip.xlsx").string()).value("error", ""), "읽기 실패: "));
}

namespace {

//! Points the fake CLI's own files at a temporary folder while a test runs it in-process.
struct ConfigDirFor {
  std::string old;
  // Tells a variable that was unset from one set to an empty string, so that the destructor can
  // bring back either state.
  bool had = false;
  explicit ConfigDirFor(const fs::path& dir) {
    if (const char* v = std::getenv("CLAUDE_CONFIG_DIR")) {
      had = true;
      // The value is copied before `setenv` runs, because the pointer from `getenv` may not
      // survive a change to the environment.
      old = v;
    }
    ::setenv("CLAUDE_CONFIG_DIR", dir.c_str(), 1);
  }
  // Runs on an early return from a failed ASSERT too, so the changed variable does not leak into
  // later tests of the same process.
  ~ConfigDirFor() {
    if (had)
      ::setenv("CLAUDE_CONFIG_DIR", old.c_str(), 1);
    else
      ::unsetenv("CLAUDE_CONFIG_DIR");
  }
};

}  // namespace

// Each case hands the fake CLI its orders inside the instruction text. A report is trimmed and cut
// to 500 characters, and an empty one becomes EDIT_APPLIED. A failed run gives its trimmed error
// output, or EDIT_FAILED when it printed none.
TEST(EditRun, OutcomesOfTheCliRun) {
  const fs::path fake = testkit::build_dir() / "fake_bin" / "claude";
  ASSERT_TRUE(fs::exists(fake)) << fake;
  EditFixture fx(fake.string());
  ConfigDirFor config(fx.path() / ".claude");
  // Replaces the fixture's editor by one with a time limit of one second. The hanging case depends
  // on it: its expected message ends in "(1s)", so both must change together.
  fx.editor = std::make_unique<Editor>(*fx.settings, *fx.cli, *fx.arts, 1.0);
  const fs::path f = fx.wd / "notes.md";
  const std::string long_report = repeat("가", 600);
  struct Case {
    std::string directives;
    Json want;
  } cases[] = {
      {"@@FAKE:result:  한 줄 보고  @@", {{"ok", true}, {"result", "한 줄 보고"}}},
      {"@@FAKE:result:@@", {{"ok", true}, {"result", EDIT_APPLIED}}},
      {"@@FAKE:result:" + long_report + "@@", {{"ok", true}, {"result", repeat("가", 500)}}},
      {"@@FAKE:noresult@@@@FAKE:exit:1@@", {{"ok", false}, {"error", EDIT_FAILED}}},
      {"@@FAKE:noresult@@@@FAKE:stderr_text:  디스크가 가득 찼습니다  @@@@FAKE:exit:2@@",
       {{"ok", false}, {"error", "디스크가 가득 찼습니다"}}},
      {"@@FAKE:is_error:모델이 거절했습니다@@", {{"ok", false}, {"error", "모델이 거절했습니다"}}},
      {"@@FAKE:hang@@", {{"ok", false}, {"error", std::string(RUN_FAILED) + "시간 초과(1s)"}}},
  };
  for (const auto& c : cases) {
    write_file(f, "원래 본문");
    // Without this, the backup left by the previous case would satisfy the check below even if
    // this run had made none.
    fs::remove(backup_path(f));
    EXPECT_EQ(fx.editor->edit_region({f.string(), "본문", "", "고쳐 " + c.directives, ""}), c.want) << c.directives;
    // Whatever the run did, the state before it stays restorable.
    EXPECT_EQ(read_file(backup_path(f)), "원래 본문") << c.directives;
  }
}

TEST(EditRun, ACliThatCannotStart) {
  testkit::TempDir bin;
  write_file(bin / "claude", "not a program");  // exists, so the CLI counts as found, but cannot run
  EditFixture fx((bin / "claude").string());
  const fs::path f = fx.wd / "notes.md";
  write_file(f, "본문");
  Json got = fx.editor->edit_region({f.string(), "본문", "", "고쳐", ""});
  EXPECT_EQ(got["ok"], false);
  // The file is there, so the answer is RUN_FAILED and not NO_CLI; the failure comes from the
  // attempt to start it.
  EXPECT_TRUE(text::starts_with(got.value("error", ""), RUN_FAILED)) << got.dump();
  EXPECT_GT(text::length(got.value("error", "")), text::length(RUN_FAILED)) << "the reason follows";
}
