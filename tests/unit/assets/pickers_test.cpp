// The pickers: files of the working folder, the command list, the card search.
#include "assets/assets.hpp"

#include "foundation/clock.hpp"
#include "foundation/store.hpp"

#include <gtest/gtest.h>

#include "temp_home.hpp"

using namespace mossdeck;
using namespace mossdeck::testkit;
namespace as = mossdeck::assets;

namespace {

std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

TEST(FilePicker, MatchesRanksAndSkips) {
  TempHome h;
  for (const char* rel : {"src/main.cpp", "src/util/mainline.txt", "docs/domain.md", "main.md", "README.md", ".hidden.md",
                          ".git/main.cpp", "node_modules/main.js", ".cache/main", "uploads/main.png", "venv/main.py",
                          ".env/main", "projects/x/main_notes.md"})
    write_file(h.work / rel, "x");
  fs::create_directories(h.work / "mainstuff");

  struct Case {
    const char* q;
    std::vector<std::string> want;
  } cases[] = {
      // Names holding the query first, then by length, then by path; folders end in '/'.
      {"main", {"main.md", "mainstuff/", "src/main.cpp", "docs/domain.md", "src/util/mainline.txt", "projects/x/main_notes.md"}},
      {"MAIN.MD", {"main.md", "docs/domain.md"}},
      {"src/", {"src/", "src/util/", "src/main.cpp", "src/util/mainline.txt"}},
      {"nothing-here", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(strings(as::list_files(h.work, c.q, 40)), c.want) << c.q;
  EXPECT_EQ(as::list_files(h.work, std::string("main\0", 5), 40), Json::array());  // a NUL matches nothing

  // Without a query everything walked counts, shortest first.
  auto all = strings(as::list_files(h.work, "", 40));
  EXPECT_EQ(all.front(), "src/");
  EXPECT_EQ(all.size(), 12u);
  EXPECT_EQ(std::count(all.begin(), all.end(), ".hidden.md"), 0);
  EXPECT_EQ(strings(as::list_files(h.work, "", 3)).size(), 3u);
}

TEST(FilePicker, DecomposedNamesMatchTypedOnes) {
  TempHome h;
  // "보스" decomposed into its jamo, as some file systems store it.
  const std::string nfd = "\xe1\x84\x87\xe1\x85\xa9\xe1\x84\x89\xe1\x85\xb3";
  write_file(h.work / ("notes/" + nfd + "_plan.md"), "x");
  EXPECT_EQ(strings(as::list_files(h.work, "보스", 40)), (std::vector<std::string>{"notes/보스_plan.md"}));
}

TEST(FilePicker, LinkedFoldersAreOfferedNotEntered) {
  TempHome h;
  TempDir outside;
  write_file(outside / "inner.md", "x");
  fs::create_directory_symlink(outside.path(), h.work / "linked");
  write_file(h.work / "own.md", "x");
  EXPECT_EQ(strings(as::list_files(h.work, "", 40)), (std::vector<std::string>{"own.md", "linked/"}));
  EXPECT_TRUE(as::list_files(h.work, "inner", 40).empty());
}

TEST(FilePicker, StopsWalkingOnceEnoughIsKept) {
  TempHome h;
  // Without a query every file is kept: the walk ends after the folder that passes 600
  // entries, before the next one; a query that keeps little walks on.
  for (int i = 0; i < 700; ++i) write_file(h.work / "a" / ("f" + std::to_string(i)), "");
  write_file(h.work / "c/zz_last", "");
  auto all = strings(as::list_files(h.work, "", 10000));
  EXPECT_EQ(all.size(), 702u);  // "a/", "c/" and the 700 files of "a"
  EXPECT_EQ(std::count(all.begin(), all.end(), "c/zz_last"), 0);
  EXPECT_EQ(strings(as::list_files(h.work, "zz_last", 40)), (std::vector<std::string>{"c/zz_last"}));
}

TEST(CommandPicker, IndexEntriesAndBuiltins) {
  TempHome h;
  write_file(h / ".claude/commands/help.md", "---\ndescription: My own help\n---\nbody");
  write_file(h / ".claude/commands/deploy.md", "# Ship it\n");
  write_file(h / ".claude/skills/alpha/SKILL.md", "---\nname: alpha\ndescription: First skill\n---\n");
  fs::create_directories(h / ".claude/skills/nodoc");  // no definition file: not in the index
  write_file(h.work / ".claude/commands/local.md", "Local command");

  Json got = as::list_commands(h.path(), h.work, h.paths.uploads);
  std::vector<std::string> names;
  for (const auto& e : got) names.push_back(e["name"]);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::count(names.begin(), names.end(), "help"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "nodoc"), 0);
  std::map<std::string, Json> by;
  for (const auto& e : got) by[e["name"]] = e;
  EXPECT_EQ(by["help"], (Json{{"name", "help"}, {"desc", "My own help"}, {"builtin", false}}));
  EXPECT_EQ(by["deploy"]["desc"], "Ship it");
  EXPECT_EQ(by["alpha"]["desc"], "First skill");
  EXPECT_EQ(by["local"]["builtin"], false);
  EXPECT_EQ(by["compact"], (Json{{"name", "compact"}, {"desc", "대화 요약·압축  [요약 지침 (선택)]"}, {"builtin", true}}));
  EXPECT_EQ(got.size(), 4u + 13u);  // four index entries and the built-ins "help" does not hide
}

TEST(CardPicker, IdPrefixOrTitleNewestFirst) {
  TempHome h;
  ManualClock clock;
  Store store(h.paths.db, clock);
  store.init_db(h.work.string());
  const std::string wd = h.work.string();
  store.with([&](Db& db) {
    auto add = [&](long long id, const std::string& title, const std::string& folder, int archived) {
      db.run("INSERT INTO cards (id, title, prompt, status, workdir, archived) VALUES (?,?,?,?,?,?)",
             {id, title, "p", "todo", folder, archived});
    };
    for (long long id : {1, 3, 12, 121, 129, 1200, 2000}) add(id, "card " + std::to_string(id * 7), wd, 0);
    add(5, "Release 12 notes", wd, 0);
    add(130, "unrelated", wd, 0);
    add(125, "archived", wd, 1);
    add(126, "elsewhere", "/other/folder", 0);
    db.run("INSERT INTO cards (id, title, prompt, status, workdir) VALUES (127, '', 'p', 'done', ?)", {wd});
  });

  auto ids = [&](const std::string& q, std::size_t limit = 20) {
    std::vector<long long> out;
    for (const auto& c : as::card_search(store, wd, q, limit)) out.push_back(c["id"]);
    return out;
  };
  EXPECT_EQ(ids("12"), (std::vector<long long>{1200, 129, 127, 121, 12, 5}));
  EXPECT_EQ(ids("  RELEASE "), (std::vector<long long>{5}));
  EXPECT_EQ(ids("", 3), (std::vector<long long>{2000, 1200, 130}));
  EXPECT_EQ(ids("903"), (std::vector<long long>{129}));  // "card 903" by its title
  Json one = as::card_search(store, wd, "127", 20);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (Json{{"id", 127}, {"title", ""}, {"status", "done"}}));
}
