// The asset catalogue: what lands in which category and tier, short descriptions, and the
// confined reader.
#include "assets/assets.hpp"

#include <gtest/gtest.h>

#include "temp_home.hpp"

using namespace mossdeck;
using namespace mossdeck::testkit;
namespace as = mossdeck::assets;

namespace {

//! Category label → item names of a catalogue answer.
std::map<std::string, std::vector<std::string>> names_by_cat(const Json& answer) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& c : answer["cats"]) {
    auto& v = out[c["cat"].get<std::string>()];
    for (const auto& i : c["items"]) v.push_back(i["name"]);
  }
  return out;
}

std::vector<std::string> cat_order(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& c : answer["cats"]) out.push_back(c["cat"]);
  return out;
}

}  // namespace

TEST(Catalogue, ClassifiesFilesOfTheWorkingFolder) {
  TempHome h;
  const fs::path w = h.work;
  for (const char* rel :
       {"CLAUDE.md", ".claude/agents/b.md", ".claude/agents/a.md", ".claude/agents/notes.txt", ".claude/agents/sub/deep.md",
        "reports/z.md", "reports/a.html", "reports/2024/q1.html", "reports/2024/q1.md", "memory/m.md", "memory/x.json",
        "workflows/w.md", "tools/t.py", "tools/t.sh", "knowledge/k.md", "knowledge/topic/deep/k2.md", "knowledge/skip.txt",
        ".claude/skills/local/SKILL.md"})
    write_file(w / rel, "# " + std::string(rel) + "\n");
  write_file(h / ".claude/skills/withdoc/SKILL.md", "---\nname: x\ndescription: \"Does things\"\n---\n");
  fs::create_directories(h / ".claude/skills/bare");
  fs::create_directories(w / "knowledge/folder.md");  // a folder with a file's name is no file

  Json got = as::list_assets(h.path(), w, "global");
  EXPECT_EQ(got["tier"], "global");
  EXPECT_EQ(cat_order(got), (std::vector<std::string>{"CLAUDE.md", "에이전트", "리포트", "메모리", "워크플로우", "도구",
                                                       "지식", "스킬 (작업폴더)", "스킬 (전역)"}));
  auto cats = names_by_cat(got);
  EXPECT_EQ(cats["CLAUDE.md"], (std::vector<std::string>{"CLAUDE.md"}));
  EXPECT_EQ(cats["에이전트"], (std::vector<std::string>{"a.md", "b.md"}));
  // Pages first, then notes, each walk top-down with each folder's files by name.
  EXPECT_EQ(cats["리포트"], (std::vector<std::string>{"a.html", "2024/q1.html", "z.md", "2024/q1.md"}));
  EXPECT_EQ(cats["메모리"], (std::vector<std::string>{"m.md"}));
  EXPECT_EQ(cats["도구"], (std::vector<std::string>{"t.py"}));
  EXPECT_EQ(cats["지식"], (std::vector<std::string>{"k.md", "topic/deep/k2.md"}));
  EXPECT_EQ(cats["스킬 (작업폴더)"], (std::vector<std::string>{"local"}));
  EXPECT_EQ(cats["스킬 (전역)"], (std::vector<std::string>{"bare", "withdoc"}));

  const Json& global_skills = got["cats"].back()["items"];
  EXPECT_EQ(global_skills[0]["path"], (h / ".claude/skills/bare").string());
  EXPECT_EQ(global_skills[0]["desc"], "");
  EXPECT_EQ(global_skills[0]["size"], 0);
  EXPECT_EQ(global_skills[1]["path"], (h / ".claude/skills/withdoc/SKILL.md").string());
  EXPECT_EQ(global_skills[1]["desc"], "Does things");
  EXPECT_GT(global_skills[1]["size"].get<long long>(), 0);
}

TEST(Catalogue, EmptyFolderHasEveryCategoryButTheLocalSkills) {
  TempHome h;
  Json got = as::list_assets(h.path(), h.work, "");
  EXPECT_EQ(cat_order(got),
            (std::vector<std::string>{"CLAUDE.md", "에이전트", "리포트", "메모리", "워크플로우", "도구", "지식", "스킬 (전역)"}));
  for (const auto& c : got["cats"]) EXPECT_TRUE(c["items"].empty()) << c["cat"];
}

TEST(Catalogue, ProjectTiers) {
  TempHome h;
  write_file(h.work / "projects/a/CLAUDE.md", "# A project\n");
  write_file(h.work / "projects/a/memory/m.md", "x");
  write_file(h.work / "projects/a/.claude/agents/agent.md", "x");
  fs::create_directories(h.work / "projects/b");
  write_file(h.work / "projects/file.md", "not a folder");
  TempDir outside;
  write_file(outside / "CLAUDE.md", "elsewhere");
  fs::create_directory_symlink(outside.path(), h.work / "projects/linked");

  Json tiers = Json::array({{{"id", "global"}, {"label", "전역"}}, {{"id", "a"}, {"label", "a"}}});
  Json b = as::list_assets(h.path(), h.work, "b");
  EXPECT_EQ(b["tier"], "global");
  EXPECT_EQ(b["tiers"], tiers);

  Json a = as::list_assets(h.path(), h.work, "a");
  EXPECT_EQ(a["tier"], "a");
  EXPECT_EQ(a["tiers"], tiers);
  EXPECT_EQ(cat_order(a), (std::vector<std::string>{"CLAUDE.md", "리포트", "메모리", "워크플로우", "도구", "지식"}));
  auto cats = names_by_cat(a);
  EXPECT_EQ(cats["CLAUDE.md"], (std::vector<std::string>{"CLAUDE.md"}));
  EXPECT_EQ(cats["메모리"], (std::vector<std::string>{"m.md"}));
  EXPECT_EQ(a["cats"][0]["items"][0]["desc"], "A project");
}

TEST(Catalogue, WalksNeverEnterLinkedFolders) {
  TempHome h;
  TempDir outside;
  write_file(outside / "secret.md", "x");
  write_file(outside / "deep/secret2.md", "x");
  write_file(h.work / "knowledge/own.md", "x");
  fs::create_directory_symlink(outside.path(), h.work / "knowledge/linked");
  fs::create_directory_symlink(outside.path(), h.work / "reports");  // the walked folder itself

  auto cats = names_by_cat(as::list_assets(h.path(), h.work, "global"));
  EXPECT_EQ(cats["지식"], (std::vector<std::string>{"own.md"}));
  EXPECT_TRUE(cats["리포트"].empty());
}

TEST(Catalogue, FirstDescription) {
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {"---\nname: x\ndescription: 'Quoted'\n---\nbody", "Quoted"},
      {"---\ndescription: \"'Both'\"\n---", "Both"},
      {"\n\n## Title here  \nmore", "Title here"},
      {"---\n---\n\"Line\"", "Line"},
      {"   \n#\n  text", "text"},
      {"", ""},
      {"\xff\xfeplain\xc3", "plain"},
  };
  TempHome h;
  for (const auto& c : cases) {
    write_file(h.work / "f.md", c.content);
    EXPECT_EQ(as::first_desc(h.work / "f.md"), c.want) << c.content;
  }
  write_file(h.work / "long.md", std::string(100, 'a') + "가나다");
  EXPECT_EQ(as::first_desc(h.work / "long.md"), std::string(90, 'a'));
  std::string ninety, ninety_five;
  for (int i = 0; i < 95; ++i) (i < 90 ? ninety : ninety_five) += "가";
  write_file(h.work / "ko.md", "description: " + ninety + ninety_five);
  EXPECT_EQ(as::first_desc(h.work / "ko.md"), ninety);  // characters, not bytes
  EXPECT_EQ(as::first_desc(h.work), "");                 // a folder
  EXPECT_EQ(as::first_desc(h.work / "missing.md"), "");
}

TEST(AssetReader, ConfinedAfterResolvingLinks) {
  TempHome h;
  TempDir outside;
  write_file(outside / "secret.md", "SECRET");
  fs::create_directories(outside / "skillish");
  write_file(outside / "skillish/SKILL.md", "SECRET SKILL");
  write_file(h.work / "notes/n.md", "note");
  write_file(h / ".claude/agents/a.md", "agent");
  write_file(h / ".claude/skills/s/SKILL.md", "skill text");
  fs::create_directories(h / ".claude/skills/bare");
  fs::create_directories(h / ".claude/skills/escape");
  fs::create_symlink(outside / "secret.md", h / ".claude/skills/escape/SKILL.md");
  fs::create_symlink(outside / "secret.md", h.work / "link.md");
  fs::create_directory_symlink(outside / "skillish", h.work / "linkdir");
  // A sibling whose name extends the working folder's is not inside it.
  fs::path sibling = h.work.string() + "2";
  write_file(sibling / "x.md", "sibling");

  struct Case {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {(h.work / "notes/n.md").string(), "note"},
      {"notes/n.md", "note"},
      {(h / ".claude/skills/s").string(), "skill text"},
      {"~/.claude/skills/s/SKILL.md", "skill text"},
      {(h / ".claude/agents/a.md").string(), std::nullopt},
      {(h / ".claude/skills/bare").string(), std::nullopt},
      {(h / ".claude/skills/escape").string(), std::nullopt},
      {(h.work / "link.md").string(), std::nullopt},
      {(h.work / "linkdir").string(), std::nullopt},
      {(h.work / "notes/../../work2/x.md").string(), std::nullopt},
      {(sibling / "x.md").string(), std::nullopt},
      {h.work.string(), std::nullopt},
      {(h.work / "missing.md").string(), std::nullopt},
      {"", std::nullopt},
      {(h.work / "notes/n.md").string() + std::string("\0/../x", 6), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(as::asset_content(h.path(), h.work, c.path), c.want) << c.path;
}
