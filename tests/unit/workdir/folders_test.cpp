// The working folder from the page: confinement to the home folder after resolving links,
// the browser, new folders, the project CLAUDE.md and the set-up, with the overview call
// of the fake CLI cut at its limit.
#include "foundation/cli.hpp"
#include "foundation/platform.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "workdir/api.hpp"
#include "workdir/folders.hpp"
#include "workdir/texts.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "temp_home.hpp"

using namespace mossdeck;
using namespace mossdeck::workdir;
using testkit::read_file;
using testkit::write_file;

namespace {

//! A home folder with a sibling whose name begins with the home's, and links in and out.
struct Home : testkit::TempHome {
  testkit::TempDir outside;
  fs::path sibling;
  Home() {
    // The sibling's path starts with the same characters as the home's. A check comparing mere
    // text would let it pass; only a comparison by whole path components refuses it.
    sibling = fs::path(path().string() + "-evil");
    fs::create_directories(sibling / "inner");
    fs::create_directories(work / "sub");
    fs::create_symlink(outside.path(), path() / "out");
    // This link stays inside the home folder and must be accepted, unlike `out`, so links cannot
    // just be refused as such.
    fs::create_symlink(work / "sub", path() / "in");
  }
  ~Home() {
    std::error_code ec;
    // The sibling lies beside the home folder and not in it, so removing the home would leave it
    // behind. The error code keeps the destructor from throwing.
    fs::remove_all(sibling, ec);
  }
  fs::path real(const fs::path& p) const { return fs::canonical(p); }
};

TEST(SafeUnderHome, AcceptsOnlyRealPathsInsideTheHomeFolder) {
  Home h;
  // The expected paths start from the resolved home, because the temporary folder may itself be
  // reached through a link.
  const fs::path home = h.real(h.path());
  // An empty `want` means refused. The row with the NUL passes its length, 16, because a string
  // made from the bare literal would end at the NUL and test no more than "/work".
  struct Case {
    std::string path;
    std::optional<fs::path> want;
  } cases[] = {
      {h.path().string(), home},
      {h.path().string() + "/", home},
      {"~", home},
      {"~/work/sub", home / "work" / "sub"},
      {(h.path() / "work" / ".." / "work").string(), home / "work"},
      {(h.path() / "in").string(), home / "work" / "sub"},                // a link inside stays inside
      {(h.path() / "new" / "deeper").string(), home / "new" / "deeper"},  // need not exist
      {"", std::nullopt},
      {"work", std::nullopt},  // relative
      {"/", std::nullopt},
      {(h.path() / "..").string(), std::nullopt},
      {h.sibling.string(), std::nullopt},  // the name merely begins like home's
      {(h.sibling / "inner").string(), std::nullopt},
      {(h.path() / "out").string(), std::nullopt},  // a link out
      {(h.path() / "out" / "x").string(), std::nullopt},
      {(h.path() / "missing" / ".." / "out" / "x").string(), std::nullopt},  // `..` onto a link
      {(h.path() / "new" / ".." / ".." / "etc").string(), std::nullopt},
      {h.path().string() + std::string("/work\0/../../etc", 16), std::nullopt},  // NUL
  };
  for (const auto& c : cases) EXPECT_EQ(safe_under_home(h.path(), c.path), c.want) << c.path;
}

TEST(BrowseDir, ListsVisibleSubFoldersAndStaysAtHome) {
  Home h;
  fs::create_directories(h.work / "b");
  fs::create_directories(h.work / "A");
  fs::create_directories(h.work / ".hidden");
  write_file(h.work / "file.txt", "x");
  fs::create_symlink(h.outside.path(), h.work / "outlink");
  Json v = browse_dir(h.path(), h.work.string());
  EXPECT_EQ(v["path"], h.real(h.work).string());
  EXPECT_EQ(v["parent"], h.real(h.path()).string());
  // The hidden folder, the plain file and the link leading out are all missing from this list.
  EXPECT_EQ(v["dirs"], (Json{"A", "b", "sub"}));
  EXPECT_EQ(v["home"], h.real(h.path()).string());
  EXPECT_EQ(v["denied"], false);
  // Refused, empty, missing and non-folder paths show the home folder, whose parent is null.
  for (std::string p :
       {std::string(), h.sibling.string(), std::string("/etc"), (h.path() / "out").string(),
        (h.work / "file.txt").string(), (h.path() / "missing").string(), h.work.string() + std::string("\0x", 2)}) {
    // A path that cannot be shown gives no error but the home folder itself. Its parent is null,
    // so the browser has no way further up.
    Json at = browse_dir(h.path(), p);
    EXPECT_EQ(at["path"], h.real(h.path()).string()) << p;
    EXPECT_TRUE(at["parent"].is_null()) << p;
  }
  // A link to a folder inside is listed; one leading out is not.
  Json home_dirs = browse_dir(h.path(), "")["dirs"];
  // The home folder holds other folders too, so the test asks only whether these two names occur.
  EXPECT_NE(std::find(home_dirs.begin(), home_dirs.end(), "in"), home_dirs.end()) << home_dirs;
  EXPECT_EQ(std::find(home_dirs.begin(), home_dirs.end(), "out"), home_dirs.end()) << home_dirs;
}

TEST(BrowseDir, AnUnreadableFolderIsDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  Home h;
  fs::create_directories(h.work / "locked" / "x");
  // The folder gets a child first, so the empty list below comes from the missing permission and
  // not from an empty folder.
  fs::permissions(h.work / "locked", fs::perms::none);
  Json v = browse_dir(h.path(), (h.work / "locked").string());
  // The permissions come back right after the call and before the checks, so that the temporary
  // home can be cleaned up.
  fs::permissions(h.work / "locked", fs::perms::owner_all);
  EXPECT_EQ(v["denied"], true);
  EXPECT_EQ(v["dirs"], Json::array());
}

TEST(MakeDir, RefusesBadNamesAndParentsOutsideHome) {
  Home h;
  // Two dots are refused anywhere in a name, as "x..y" shows, not only as the whole name. For
  // "out" both parent and name look harmless, so the check must be made on the resolved target and
  // not on the parent alone.
  struct Case {
    std::string parent, name, error;
  } cases[] = {
      {h.work.string(), "", BAD_FOLDER_NAME},
      {h.work.string(), "   ", BAD_FOLDER_NAME},
      {h.work.string(), "a/b", BAD_FOLDER_NAME},
      {h.work.string(), "..", BAD_FOLDER_NAME},
      {h.work.string(), "x..y", BAD_FOLDER_NAME},
      {h.work.string(), std::string("ok\0/../../etc", 13), BAD_FOLDER_NAME},
      {"/tmp", "fresh", MKDIR_OUTSIDE_HOME},
      {h.sibling.string(), "fresh", MKDIR_OUTSIDE_HOME},
      {(h.path() / "out").string(), "fresh", MKDIR_OUTSIDE_HOME},
      {(h.path()).string(), "out", MKDIR_OUTSIDE_HOME},  // the name is a link out
      {h.path().string() + std::string("\0", 1), "fresh", MKDIR_OUTSIDE_HOME},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_dir(h.path(), c.parent, c.name), (Json{{"ok", false}, {"error", c.error}}))
        << c.parent << " " << c.name;
  }
  // The error text alone would not show that a folder was made before the refusal, so the disk is
  // checked too.
  EXPECT_TRUE(fs::is_empty(h.outside.path()));
  EXPECT_FALSE(fs::exists(h.sibling / "fresh"));
}

TEST(MakeDir, CreatesTheFolderAndMissingParents) {
  Home h;
  // The parents `a` and `b` do not exist yet and are created along the way. The blanks around the
  // name are cut off, while the one inside it stays.
  Json r = make_dir(h.path(), (h.work / "a" / "b").string(), "  새 폴더 ");
  fs::path want = h.real(h.work) / "a" / "b" / "새 폴더";
  EXPECT_EQ(r, (Json{{"ok", true}, {"path", want.string()}}));
  EXPECT_TRUE(fs::is_directory(want));
  // An existing one is fine.
  EXPECT_EQ(make_dir(h.path(), (h.work / "a" / "b").string(), "새 폴더"), r);
}

TEST(ProjectClaudeMd, TitleOverviewAndConventions) {
  // A given overview takes the place of the purpose section, with the line breaks around it
  // trimmed to one blank line. An overview of blanks counts as none, a trailing slash does not
  // change the title, and "/" has no last component, so a fixed title stands in.
  struct Case {
    fs::path path;
    std::string purpose;
    std::optional<std::string> overview;
    std::string want_head;
  } cases[] = {
      {"/h/my-proj", "고객 분석", std::string("\n## 개요\n좋은 프로젝트\n\n"),
       "# my-proj\n\n## 개요\n좋은 프로젝트\n\n"},
      {"/h/my-proj/", "  고객 분석 ", std::nullopt, "# my-proj\n\n## 프로젝트 목적\n\n고객 분석\n\n"},
      {"/h/p", "목적", std::string("   "), "# p\n\n## 프로젝트 목적\n\n목적\n\n"},
      {"/", "", std::nullopt, "# 프로젝트\n\n## 프로젝트 목적\n\n(목적 미입력)\n\n"},
  };
  for (const auto& c : cases) {
    std::string md = project_claude_md(c.path, c.purpose, c.overview);
    // The conventions follow the head in every case, whether the overview was there or not.
    EXPECT_EQ(md, c.want_head + CONSOLE_CONVENTIONS) << c.path;
  }
  std::string conv = CONSOLE_CONVENTIONS;
  EXPECT_TRUE(text::starts_with(conv, "---\n\n## 이 폴더는 Mossdeck 작업 폴더입니다\n"));
  EXPECT_TRUE(text::ends_with(conv, "---\n\n꼼수 없이. 추측 없이. 사용자가 안 봐도 돌아가게.\n"));
}

TEST(OverviewPrompt, NamesTheFolderAndThePurpose) {
  std::string p = overview_prompt("shop", "온라인 상점\n재고 관리");
  std::vector<std::string> lines = text::split(p, '\n');
  // Two lines of instructions, a blank one, the folder name, the heading of the purpose and the
  // two lines of the purpose itself make seven. The line break inside the purpose is thus kept.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(text::starts_with(lines[0], "아래 '프로젝트 목적'을 바탕으로 CLAUDE.md"));
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "[폴더명] shop");
  EXPECT_EQ(lines[4], "[프로젝트 목적]");
  EXPECT_EQ(lines[5] + "\n" + lines[6], "온라인 상점\n재고 관리");
}

// ---- the set-up, with its outside steps recorded

struct Recorded {
  std::vector<std::string> prompts;
  std::vector<fs::path> switched;
  // What the overview step returns; while it is unset, the set-up goes on as if there were no
  // overview.
  std::optional<std::string> answer;
  // An empty text means that the switch succeeded; anything else is passed on as the error.
  std::string switch_error;
  // The steps hold a pointer to this object, so it must outlive them. The answers are read when a
  // step is called, not when the steps are made.
  SetupSteps steps() {
    SetupSteps s;
    s.overview = [this](const std::string& prompt, const fs::path&) {
      prompts.push_back(prompt);
      return answer;
    };
    s.switch_to = [this](const fs::path& f) {
      switched.push_back(f);
      return switch_error;
    };
    return s;
  }
};

TEST(SetupWorkdir, CreatesTheLayoutWritesClaudeMdAndSwitches) {
  Home h;
  Recorded rec;
  rec.answer = "## 프로젝트 개요\n분석";
  fs::path target = h.path() / "projects" / "shop";
  Json r = setup_workdir(h.path(), target.string(), "재고 관리", rec.steps());
  // The target can be resolved only after the set-up, because canonical() fails for a path that
  // does not exist.
  fs::path real = h.real(target);
  EXPECT_EQ(r, (Json{{"ok", true}, {"path", real.string()}}));
  for (const char* sub : STANDARD_FOLDERS) EXPECT_TRUE(fs::is_directory(real / sub)) << sub;
  // The expected text comes from the same function with the resolved folder and the recorded
  // answer, so this checks what the set-up passes in; the wording has its own test above.
  EXPECT_EQ(read_file(real / "CLAUDE.md"), project_claude_md(real, "재고 관리", rec.answer));
  ASSERT_EQ(rec.prompts.size(), 1u);
  // The prompt gets only the last component of the path, not the path of the user's folder.
  EXPECT_EQ(rec.prompts[0], overview_prompt("shop", "재고 관리"));
  EXPECT_EQ(rec.switched, (std::vector<fs::path>{real}));
}

TEST(SetupWorkdir, AnExistingClaudeMdIsNeverTouchedAndNoPurposeAsksNothing) {
  Home h;
  write_file(h.work / "CLAUDE.md", "mine");
  Recorded rec;
  // A purpose is given, yet no prompt may be recorded: an existing CLAUDE.md makes the overview
  // needless. The standard folders are still added.
  EXPECT_EQ(setup_workdir(h.path(), h.work.string(), "목적", rec.steps())["ok"], true);
  EXPECT_EQ(read_file(h.work / "CLAUDE.md"), "mine");
  EXPECT_TRUE(fs::is_directory(h.work / "memory"));
  EXPECT_TRUE(rec.prompts.empty());
  // A blank purpose: no call, the placeholder.
  fs::path other = h.path() / "other";
  EXPECT_EQ(setup_workdir(h.path(), other.string(), "  \n", rec.steps())["ok"], true);
  EXPECT_TRUE(rec.prompts.empty());
  EXPECT_NE(read_file(other / "CLAUDE.md").find(NO_PURPOSE), std::string::npos);
}

TEST(SetupWorkdir, RefusalsLeaveNothingBehind) {
  Home h;
  Recorded rec;
  // One path each for the sibling, the link out, a folder elsewhere, an empty text and an embedded
  // NUL. The checks after the loop look for anything created before the refusal.
  for (std::string p : {(h.sibling / "x").string(), (h.path() / "out" / "x").string(), std::string("/tmp"),
                        std::string(), (h.path() / "x").string() + std::string("\0y", 2)}) {
    EXPECT_EQ(setup_workdir(h.path(), p, "", rec.steps()), (Json{{"ok", false}, {"error", SETUP_OUTSIDE_HOME}})) << p;
  }
  // `.claude` of the chosen folder leading out of the home folder.
  fs::create_directories(h.work / "linked");
  // The chosen folder itself is inside the home, but what the set-up would write below `.claude`
  // would land outside. The resolved subfolders must therefore be checked as well.
  fs::create_symlink(h.outside.path(), h.work / "linked" / ".claude");
  EXPECT_EQ(setup_workdir(h.path(), (h.work / "linked").string(), "", rec.steps())["error"], SETUP_OUTSIDE_HOME);
  EXPECT_TRUE(fs::is_empty(h.outside.path()));
  EXPECT_FALSE(fs::exists(h.sibling / "x"));
  EXPECT_FALSE(fs::exists(h.path() / "x"));
  EXPECT_TRUE(rec.switched.empty());
}

TEST(SetupWorkdir, AFailureAnswersTheSystemMessageAndStops) {
  Home h;
  // A regular file inside the home passes the confinement, and then no folders can be created
  // below it. The message comes from the system, so the test only asks that it is not empty.
  write_file(h.path() / "afile", "x");
  Recorded rec;
  Json r = setup_workdir(h.path(), (h.path() / "afile").string(), "", rec.steps());
  EXPECT_EQ(r["ok"], false);
  EXPECT_NE(r["error"], "");
  EXPECT_TRUE(rec.switched.empty());
  // Everything before the switch succeeds this time; the text of the failed switch must reach the
  // caller unchanged.
  rec.switch_error = "disk full";
  EXPECT_EQ(setup_workdir(h.path(), h.work.string(), "", rec.steps()), (Json{{"ok", false}, {"error", "disk full"}}));
}

// ---- the service over the fake CLI

struct Served : testkit::TempHome {
  // Declared before `cli`, which is built with it: members are destroyed in reverse order, so the
  // platform is still there while the Cli goes away.
  PosixPlatform platform;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<Cli> cli;
  Served() {
    // The folder must exist before the fake CLI first runs, since that writes its log there.
    fs::create_directories(dir / "log");
    ::setenv("FAKE_CLAUDE_LOG", (dir / "log").c_str(), 1);
    write_config();
    settings = std::make_unique<Settings>(paths, env);
    cli = std::make_unique<Cli>((testkit::build_dir() / "fake_bin" / "claude").string(), "/usr/bin:/bin", platform);
  }
  // The variable belongs to the whole process; left set, it would point later tests to the log
  // folder of this one.
  ~Served() { ::unsetenv("FAKE_CLAUDE_LOG"); }
  // Each file in the log folder is one start of the fake CLI, so the size of the result tells how
  // often it ran. The order is that of the directory and not of the starts.
  std::vector<Json> starts() const {
    std::vector<Json> out;
    for (const auto& e : fs::directory_iterator(dir / "log")) out.push_back(Json::parse(read_file(e.path())));
    return out;
  }
};

TEST(SetupService, TheOverviewComesFromTheCliRunInTheNewFolder) {
  Served s;
  Service svc(s.paths, *s.settings, *s.cli, s.platform, nullptr, 15);
  fs::path target = s.path() / "shop";
  // The purpose carries an instruction for the fake CLI, which answers with the text after
  // "result:". The escaped backslash and n in it come out as a line break in CLAUDE.md.
  Json r = svc.setup(target.string(), "재고 관리 @@FAKE:result:## 개요\\n상점 재고@@");
  ASSERT_EQ(r["ok"], true) << r;
  std::string md = read_file(target / "CLAUDE.md");
  EXPECT_TRUE(text::starts_with(md, "# shop\n\n## 개요\n상점 재고\n\n---\n")) << md;
  auto starts = s.starts();
  ASSERT_EQ(starts.size(), 1u);
  // The call runs inside the new folder, so the folder must have been created before the overview
  // is asked for.
  EXPECT_EQ(starts[0]["cwd"], fs::canonical(target).string());
  // The switch is visible in the live settings and holds the resolved path.
  EXPECT_EQ(s.settings->runtime().workdir, fs::canonical(target));
  EXPECT_FALSE(r.contains("hooks_error"));
}

TEST(SetupService, AnOverviewPastItsLimitIsKilledAndTheSetupSucceeds) {
  Served s;
  // The limit of 1 makes the hanging call end quickly; the set-up must then go on without an
  // overview instead of failing.
  Service svc(s.paths, *s.settings, *s.cli, s.platform, nullptr, 15, /*overview_timeout=*/1);
  fs::path target = s.path() / "slow";
  const std::string purpose = "느린 목적 @@FAKE:grandchild:60@@ @@FAKE:hang@@";
  Json r = svc.setup(target.string(), purpose);
  ASSERT_EQ(r["ok"], true) << r;
  // The purpose is written out as given, instructions to the fake CLI included, because no
  // overview took its place.
  EXPECT_EQ(read_file(target / "CLAUDE.md"), project_claude_md(fs::canonical(target), purpose, std::nullopt));
  auto starts = s.starts();
  ASSERT_EQ(starts.size(), 1u);
  int grandchild = starts[0].value("grandchild_pid", 0);
  // Guards the checks below: with the default of 0, or with 1, they would look at no process of
  // this test.
  ASSERT_GT(grandchild, 1);
  // The whole group was killed, its grandchild included (a zombie left to init counts as gone).
  auto running = [](int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain some, so the last one is
    // sought. The state letter comes two places after it: in "42 (a) b) S 1" that is "S". A text
    // without a parenthesis, as for a process that is gone, counts as not running.
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  // The end of the process may take a moment to show, so the loop asks up to 100 times, 50 ms
  // apart, which is about 5 seconds at most.
  for (int i = 0; i < 100 && running(grandchild); ++i) ::usleep(50000);
  EXPECT_FALSE(running(grandchild));
}

TEST(SetupService, AnInvalidSettingsFileOfTheFolderIsReported) {
  Served s;
  Service svc(s.paths, *s.settings, *s.cli, s.platform, nullptr, 15);
  write_file(s.work / ".claude" / "settings.local.json", "{oops");
  // The broken settings do not make the set-up fail: it answers ok, reports the problem in
  // "hooks_error" and leaves the file as it was, so the user's text is not lost.
  Json r = svc.setup(s.work.string(), "");
  EXPECT_EQ(r["ok"], true);
  EXPECT_NE(r.value("hooks_error", ""), "");
  EXPECT_EQ(read_file(s.work / ".claude" / "settings.local.json"), "{oops");
}

}  // namespace
