/*
 * Checks that the transcript index keeps its list of files in step with the disk from one
 * refresh() to the next. The tests build a small tree, refresh, then add, rename, rewrite or
 * remove files and refresh again. They also look at watching(), which is false while the projects
 * folder is missing and true once a refresh has found it, and at the parsed transcript on an
 * entry, which a change of the file must clear.
 */
#include "usage/index.hpp"

#include "fixtures.hpp"
#include "testlib.hpp"

#include <gtest/gtest.h>

#include <set>

namespace mossdeck::usage {
namespace {

using namespace fixtures;

class IndexTest : public ::testing::Test {
 protected:
  testkit::TempDir home;
  fs::path projects = home / "projects";
  ManualClock clock{1740800000};

  void write(const fs::path& p, const std::string& text = "x") { testkit::write_file(p, lines({user("2025-03-01T10:00:00Z", text)})); }

  // Refreshes first, so each call is also the step that picks up the changes made before it. Paths
  // are given relative to `projects`, which keeps the temporary folder's name out of the expected
  // sets.
  std::set<std::string> names(TranscriptIndex& index) {
    index.refresh();
    std::set<std::string> out;
    for (const auto& [path, e] : index.entries()) out.insert(fs::path(path).lexically_relative(projects).string());
    return out;
  }
};

TEST_F(IndexTest, FollowsFilesAndFoldersCreatedAfterTheFirstWalk) {
  write(projects / "p1/a.jsonl");
  TranscriptIndex index(projects, 2, clock);
  EXPECT_EQ(names(index), (std::set<std::string>{"p1/a.jsonl"}));
  EXPECT_TRUE(index.watching());

  write(projects / "p1/b.jsonl");
  write(projects / "p2/c.jsonl");                   // a new project folder
  write(projects / "p1/b/subagents/agent-1.jsonl");  // new folders two deep
  write(projects / "p1/notes.txt");
  EXPECT_EQ(names(index),
            (std::set<std::string>{"p1/a.jsonl", "p1/b.jsonl", "p2/c.jsonl", "p1/b/subagents/agent-1.jsonl"}));
  EXPECT_TRUE(index.watching());

  fs::remove(projects / "p1/a.jsonl");
  // Renaming a folder must drop the old paths below it and bring in the new ones, though the files
  // themselves did not change.
  fs::rename(projects / "p2", projects / "p3");
  EXPECT_EQ(names(index),
            (std::set<std::string>{"p1/b.jsonl", "p3/c.jsonl", "p1/b/subagents/agent-1.jsonl"}));
  fs::remove_all(projects / "p1/b");
  EXPECT_EQ(names(index), (std::set<std::string>{"p1/b.jsonl", "p3/c.jsonl"}));
}

TEST_F(IndexTest, AChangedFileLosesItsParsedTranscript) {
  write(projects / "p/a.jsonl");
  write(projects / "p/b.jsonl");
  write(home / "elsewhere/target.jsonl");
  fs::create_directories(projects / "q");
  fs::create_symlink(home / "elsewhere/target.jsonl", projects / "q/link.jsonl");
  TranscriptIndex index(projects, 1, clock);
  index.refresh();
  auto marker = std::make_shared<const ParsedTranscript>();
  // All entries get the same empty transcript; after the next refresh, an entry without it is one
  // the index took as changed.
  for (auto& [path, e] : index.entries()) e.parsed = marker;

  // The longer text changes the size as well, so the change does not hang on the file time alone.
  write(projects / "p/a.jsonl", "longer text");
  // The target lies outside `projects`, where nothing changes: neither the link nor its folder is
  // touched.
  write(home / "elsewhere/target.jsonl", "changed behind the link");
  index.refresh();
  std::set<std::string> unparsed;
  for (const auto& [path, e] : index.entries())
    if (!e.parsed) unparsed.insert(fs::path(path).filename().string());
  EXPECT_EQ(unparsed, (std::set<std::string>{"a.jsonl", "link.jsonl"}));
}

TEST_F(IndexTest, AFolderCreatedLaterIsFound) {
  TranscriptIndex index(projects, 1, clock);
  EXPECT_TRUE(names(index).empty());
  EXPECT_FALSE(index.watching());
  write(projects / "p/a.jsonl");
  EXPECT_EQ(names(index), (std::set<std::string>{"p/a.jsonl"}));
  EXPECT_TRUE(index.watching());
  // The whole projects folder replaced.
  fs::rename(projects, home / "old");
  // The path is the same but the directory is a new one. The old tree now lies outside it, so
  // p/a.jsonl has to disappear from the index.
  write(projects / "r/z.jsonl");
  EXPECT_EQ(names(index), (std::set<std::string>{"r/z.jsonl"}));
}

TEST_F(IndexTest, WatchesAProjectsFolderReachedThroughALink) {
  write(home / "real/p/a.jsonl");
  fs::create_directory_symlink(home / "real", projects);
  TranscriptIndex index(projects, 1, clock);
  EXPECT_EQ(names(index), (std::set<std::string>{"p/a.jsonl"}));
  EXPECT_TRUE(index.watching());
  // Written by the real path, not through the link, yet it must turn up under the link's path.
  write(home / "real/p/b.jsonl");
  EXPECT_EQ(names(index), (std::set<std::string>{"p/a.jsonl", "p/b.jsonl"}));
}

}  // namespace
}  // namespace mossdeck::usage
