// Agents, skills, keys and the MCP file outside the CLI's places: what the scan finds, and
// what the tidy-up moves, skips and never follows.
#include "workdir/assets.hpp"

#include <gtest/gtest.h>

#include "temp_home.hpp"

using namespace mossdeck;
using namespace mossdeck::workdir;
using testkit::read_file;
using testkit::write_file;

namespace {

// The common start of the tests: agents in two folders, a skill as a folder and one as a single
// file, mixed with hidden names and a text file that must be left alone. `outside` lies beyond the
// home folder and serves as the target of a link.
struct Folder : testkit::TempHome {
  testkit::TempDir outside;
  Folder() {
    write_file(work / "agents" / "b.md", "b");
    write_file(work / "agents" / "a.md", "a");
    write_file(work / "agents" / "notes.txt", "not an agent");
    write_file(work / "agents" / ".draft.md", "hidden");
    write_file(work / ".agents" / "c.md", "c");
    write_file(work / "skills" / "pdf" / "SKILL.md", "pdf");
    write_file(work / "skills" / "one.md", "one");
    write_file(work / "skills" / ".cache", "hidden");
  }
};

TEST(AssetScan, FindsAgentsSkillsNewKeysAndTheMcpFile) {
  Folder f;
  // Every way to drop out is here: an empty value, a name already known and a repeated one. The
  // two that remain keep the order of the file, ZED_KEY first, and are not sorted.
  write_file(f.work / ".env", "# keys\nZED_KEY=z\nOPENAI_API_KEY=\"sk-1\"\nEMPTY=\nKNOWN=k\nZED_KEY=again\n");
  write_file(f.work / ".mcp.json", "{}");
  Json r = scan_workdir_assets(f.work, [] { return std::set<std::string>{"KNOWN"}; });
  // b.md was written before a.md but is listed after it. The files of `agents` come before those
  // of `.agents`.
  EXPECT_EQ(r["agents"], (Json{"agents/a.md", "agents/b.md", ".agents/c.md"}));
  // A skill folder is listed by its own path, not by the SKILL.md within.
  EXPECT_EQ(r["skills"], (Json{"skills/one.md", "skills/pdf"}));
  EXPECT_EQ(r["env"], (Json{{"path", ".env"}, {"keys", {"ZED_KEY", "OPENAI_API_KEY"}}}));
  EXPECT_EQ(r["mcp_ok"], true);
}

TEST(AssetScan, NothingToFindAndLinkedFoldersAreNotWalked) {
  testkit::TempHome h;
  testkit::TempDir elsewhere;
  write_file(elsewhere / "x.md", "x");
  fs::create_symlink(elsewhere.path(), h.work / "agents");
  // The only key is already known, so "env" is null below, although the file exists.
  write_file(h.work / ".env", "ONLY=known\n");
  Json r = scan_workdir_assets(h.work, [] { return std::set<std::string>{"ONLY"}; });
  EXPECT_EQ(r, (Json{{"agents", Json::array()}, {"skills", Json::array()}, {"env", nullptr}, {"mcp_ok", false}}));
}

TEST(AssetOrganize, MovesIntoPlaceAndSkipsNamesAlreadyThere) {
  Folder f;
  // The name is taken at the destination. Both files must survive with their content: "existing"
  // there and "a" at the source.
  write_file(f.work / ".claude" / "agents" / "a.md", "existing");
  Json r = organize_workdir_assets(f.path(), f.work, true, true);
  EXPECT_EQ(r["agents"], (Json{"b.md", "c.md"}));
  EXPECT_EQ(r["skills"], (Json{"one.md", "pdf"}));
  EXPECT_EQ(r["skipped"], (Json{"agents/a.md"}));
  EXPECT_EQ(read_file(f.work / ".claude" / "agents" / "a.md"), "existing");
  EXPECT_EQ(read_file(f.work / "agents" / "a.md"), "a");
  EXPECT_EQ(read_file(f.work / ".claude" / "agents" / "c.md"), "c");
  EXPECT_EQ(read_file(f.work / ".claude" / "skills" / "pdf" / "SKILL.md"), "pdf");
  // Hidden names and other files stay.
  EXPECT_TRUE(fs::exists(f.work / "agents" / ".draft.md"));
  EXPECT_TRUE(fs::exists(f.work / "agents" / "notes.txt"));
  EXPECT_TRUE(fs::exists(f.work / "skills" / ".cache"));
}

TEST(AssetOrganize, OnlyWhatIsAskedAndNeverThroughALinkOut) {
  Folder f;
  // The first flag asks for agents, the second for skills; with the first off, the agents stay
  // where they are.
  Json r = organize_workdir_assets(f.path(), f.work, false, true);
  EXPECT_EQ(r["agents"], Json::array());
  EXPECT_TRUE(fs::exists(f.work / "agents" / "a.md"));
  // `.claude/agents` leading out of the home folder: nothing moves there.
  fs::create_directories(f.work / ".claude");
  fs::create_symlink(f.outside.path(), f.work / ".claude" / "agents");
  r = organize_workdir_assets(f.path(), f.work, true, false);
  EXPECT_EQ(r["agents"], Json::array());
  // Two things are checked: nothing was written through the link, and the source still has its
  // file, so a refused move loses nothing.
  EXPECT_TRUE(fs::is_empty(f.outside.path()));
  EXPECT_TRUE(fs::exists(f.work / "agents" / "a.md"));
}

}  // namespace
