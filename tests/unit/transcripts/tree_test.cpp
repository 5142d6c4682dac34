// Both views of the transcript tree, kept current by one inotify watch, must always equal
// what a fresh walk finds.
#include "transcripts/tree.hpp"

#include "testlib.hpp"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

using namespace mossdeck;
using namespace mossdeck::transcripts;
using testkit::TempDir;

namespace {

//! The per-project view in a form that compares and prints.
std::vector<std::string> rows(const TranscriptFiles& files) {
  // The order is kept as handed out, so comparing two results also compares the order of the
  // files.
  std::vector<std::string> out;
  for (const auto& f : *files)
    out.push_back(f.project + "|" + f.sid + "|" + f.path + "|" + std::to_string(f.mtime_ns) + "|" + std::to_string(f.size) +
                  (f.link ? "|link" : ""));
  return out;
}

//! The whole-tree view, sorted by path, relative to `root`.
std::vector<std::string> rows(const std::vector<TreeFile>& files, const fs::path& root) {
  // The relative path is worked out on the text alone, so a link in the tree keeps its own name
  // instead of turning into its target's.
  std::vector<std::string> out;
  for (const auto& f : files)
    out.push_back(fs::path(f.path).lexically_relative(root).string() + "|" + std::to_string(f.mtime_ns) + "|" +
                  std::to_string(f.size) + (f.link ? "|link" : ""));
  // Sorting leaves the order out of the comparison: two walks match when they found the same files
  // with the same times, sizes and link marks.
  std::sort(out.begin(), out.end());
  return out;
}

void append(const fs::path& p, const std::string& s) {
  // The stream closes when the function returns, so the bytes are in the file before the caller
  // asks a tree about it.
  std::ofstream out(p, std::ios::app | std::ios::binary);
  out << s;
}

void set_mtime(const fs::path& p, double t) {
  struct timeval tv[2];
  // Access and modification time both get whole seconds; a fraction in `t` is dropped.
  tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(t);
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ::utimes(p.c_str(), tv);
}

}  // namespace

// One long-lived tree goes through a series of changes, and after each one its two views must
// match those of a tree built just then. The steps share one folder on disk and build on each
// other: "rename" moves the a/s4.jsonl that "create" made, and "project removed" later deletes it
// as b/s5.jsonl. Keep that in mind when adding or moving a step.
TEST(ProjectsTree, BothViewsFollowEveryKindOfChangeAsAFreshWalkSeesThem) {
  TempDir d;
  const fs::path root = d / "projects";
  // The time is set after the write, since writing would replace it. Fixed times make the order
  // between files predictable.
  auto put = [&](const std::string& rel, const std::string& body, double mtime) {
    testkit::write_file(root / rel, body);
    set_mtime(root / rel, mtime);
  };
  put("a/s1.jsonl", "{}\n", 100);
  put("a/s2.jsonl", "{}\n", 100);  // same time as s1: walk order decides
  put("b/s3.jsonl", "{}\n", 300);
  put("b/notes.txt", "x", 400);
  put("b/s3/subagents/agent-1.jsonl", "{}\n", 500);  // in the tree, not directly inside a project
  put("top.jsonl", "{}\n", 600);                     // in the tree, in no project
  // These two stand outside the projects folder, so later writes to them cause no event in the
  // folder that holds the link.
  testkit::write_file(d / "outside" / "linked.jsonl", "{}\n");
  testkit::write_file(d / "elsewhere" / "e1.jsonl", "{}\n");
  ProjectsTree kept(root, 4);
  // The three are s1, s2 and s3. notes.txt is no transcript, agent-1 lies too deep and top.jsonl
  // belongs to no project.
  EXPECT_EQ(kept.project_files()->size(), 3u);
  // The same three plus agent-1.jsonl and top.jsonl.
  EXPECT_EQ(kept.tree_files()->size(), 5u);
  // Without a working watch the steps below would not test how changes are followed.
  EXPECT_TRUE(kept.watching());

  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"append", [&] { append(root / "a" / "s1.jsonl", "{\"more\":1}\n"); }},
      {"touch", [&] { set_mtime(root / "a" / "s2.jsonl", 900); }},
      {"truncate", [&] { ASSERT_EQ(::truncate((root / "b" / "s3.jsonl").c_str(), 1), 0); }},
      {"create", [&] { put("a/s4.jsonl", "{}\n{}\n", 200); }},
      {"append deep", [&] { append(root / "b" / "s3" / "subagents" / "agent-1.jsonl", "{}\n"); }},
      {"create two folders deep", [&] { put("a/s4/subagents/agent-2.jsonl", "{}\n", 210); }},
      {"write in the new folder", [&] { put("a/s4/subagents/agent-3.jsonl", "{}\n", 220); }},
      {"remove", [&] { fs::remove(root / "a" / "s1.jsonl"); }},
      {"rename", [&] { fs::rename(root / "a" / "s4.jsonl", root / "b" / "s5.jsonl"); }},
      {"deep folder removed", [&] { fs::remove_all(root / "a" / "s4"); }},
      {"new project", [&] { put("c/s6.jsonl", "{}\n", 50); }},
      {"link", [&] { fs::create_symlink(d / "outside" / "linked.jsonl", root / "c" / "s7.jsonl"); }},
      {"change behind the link", [&] { append(d / "outside" / "linked.jsonl", "{\"x\":2}\n"); }},
      {"a project folder that is a link", [&] { fs::create_directory_symlink(d / "elsewhere", root / "e"); }},
      {"write behind the linked project", [&] { append(d / "elsewhere" / "e1.jsonl", "{}\n"); }},
      {"create behind the linked project", [&] { testkit::write_file(d / "elsewhere" / "e2.jsonl", "{}\n"); }},
      {"a folder named like a transcript", [&] { fs::create_directories(root / "c" / "x.jsonl"); }},
      {"top-level transcript written", [&] { append(root / "top.jsonl", "{}\n"); }},
      {"project renamed", [&] { fs::rename(root / "c", root / "c2"); }},
      {"project removed", [&] { fs::remove_all(root / "b"); }},
      {"projects folder removed", [&] { fs::remove_all(root); }},
      {"projects folder back", [&] { put("z/s8.jsonl", "{}\n", 10); }},
  };
  for (const auto& [what, change] : steps) {
    change();
    // Built after the change and with nothing remembered, so its answers come from the disk as it
    // is now.
    ProjectsTree fresh(root, 1);
    EXPECT_EQ(rows(kept.project_files()), rows(fresh.project_files())) << "after: " << what;
    EXPECT_EQ(rows(*kept.tree_files(), root), rows(*fresh.tree_files(), root)) << "after: " << what;
    // Ties the reference itself to the plain walk, so an error shared by both ProjectsTree objects
    // does not pass. The two sides also use different second arguments, 1 and 2, which must not
    // affect the result.
    EXPECT_EQ(rows(*fresh.tree_files(), root), rows(walk_tree(root, 2), root)) << "after: " << what;
  }
  // Only z/s8.jsonl is left, as the projects folder was deleted and made again. This also shows
  // that the loop did not just compare empty lists at the end.
  EXPECT_EQ(kept.project_files()->size(), 1u);
}

// The two views treat a linked folder differently: "linked/s" is listed as a session of project
// "linked", while the whole tree holds nothing but p/t.jsonl.
TEST(ProjectsTree, AProjectFolderReachedThroughALinkIsAProjectButNoPartOfTheWholeTree) {
  TempDir d;
  const fs::path root = d / "projects";
  testkit::write_file(d / "elsewhere" / "s.jsonl", "{}\n");
  testkit::write_file(root / "p" / "t.jsonl", "{}\n");
  fs::create_directory_symlink(d / "elsewhere", root / "linked");
  ProjectsTree tree(root, 2);
  std::vector<std::string> projects;
  for (const auto& f : *tree.project_files()) projects.push_back(f.project + "/" + f.sid);
  // The two files have no fixed times, so their order is not part of what is tested.
  std::sort(projects.begin(), projects.end());
  EXPECT_EQ(projects, (std::vector<std::string>{"linked/s", "p/t"}));
  EXPECT_EQ(rows(*tree.tree_files(), root), rows(walk_tree(root, 1), root));
  // Stops the test here if the count is wrong, since the next line reads element 0.
  ASSERT_EQ(tree.tree_files()->size(), 1u);
  EXPECT_EQ((*tree.tree_files())[0].path, (root / "p" / "t.jsonl").string());
}

// Compares addresses, not contents: a caller may take an unchanged pointer to mean that nothing
// changed. Each view has its own answer, and a change must replace just the answers it affects.
TEST(ProjectsTree, SharesEachAnswerUntilSomethingChanges) {
  TempDir d;
  const fs::path root = d / "projects";
  testkit::write_file(root / "p" / "s.jsonl", "{}\n");
  testkit::write_file(root / "p" / "s" / "subagents" / "agent-1.jsonl", "{}\n");
  ProjectsTree kept(root, 2);
  // Holding the old answers keeps them alive, so a new answer cannot land at the same address and
  // look unchanged.
  TranscriptFiles first = kept.project_files();
  TreeFiles first_tree = kept.tree_files();
  EXPECT_EQ(kept.project_files().get(), first.get());
  EXPECT_EQ(kept.tree_files().get(), first_tree.get());
  // A change below the project folders is the whole tree's alone.
  append(root / "p" / "s" / "subagents" / "agent-1.jsonl", "{}\n");
  // The write went to p/s/subagents, below the level this view lists, so its pointer must stay
  // while the whole tree's is replaced.
  EXPECT_EQ(kept.project_files().get(), first.get());
  EXPECT_NE(kept.tree_files().get(), first_tree.get());
  append(root / "p" / "s.jsonl", "{}\n");
  TranscriptFiles second = kept.project_files();
  EXPECT_NE(second.get(), first.get());
  // Two writes of the 3 bytes "{}\n" make 6.
  EXPECT_EQ((*second)[0].size, 6);
  EXPECT_EQ((*first)[0].size, 3);  // an answer already handed out stays as it was
}

TEST(ProjectsTree, AFullWalkThatFindsNothingNewKeepsTheAnswer) {
  TempDir d;
  const fs::path root = d / "projects";
  testkit::write_file(root / "p" / "s.jsonl", "{}\n");
  ProjectsTree kept(root, 2, /*rewalk_seconds=*/0);  // every call walks everything again
  TranscriptFiles first = kept.project_files();
  // The walk ran again but found the same rows, so the earlier object must be handed out instead
  // of an equal copy.
  EXPECT_EQ(kept.project_files().get(), first.get());
  append(root / "p" / "s.jsonl", "{}\n");
  // The file grew from 3 to 6 bytes, so this walk does find a difference.
  EXPECT_NE(kept.project_files().get(), first.get());
}

TEST(ProjectsTree, WithoutAProjectsFolderWalksUntilOneAppears) {
  TempDir d;
  const fs::path root = d / "projects";
  ProjectsTree kept(root, 2);
  EXPECT_TRUE(kept.project_files()->empty());
  EXPECT_TRUE(kept.tree_files()->empty());
  // There is no folder to put a watch on yet, and both views are empty instead of failing.
  EXPECT_FALSE(kept.watching());
  testkit::write_file(root / "p" / "s.jsonl", "{}\n");
  // This call has to notice the folder without any event. The check for watching() comes after it
  // because the watch starts as part of answering.
  EXPECT_EQ(kept.project_files()->size(), 1u);
  EXPECT_EQ(kept.tree_files()->size(), 1u);
  EXPECT_TRUE(kept.watching());
}

TEST(ProjectsTree, WatchesAProjectsFolderReachedThroughALink) {
  TempDir d;
  testkit::write_file(d / "real" / "p" / "a.jsonl", "{}\n");
  fs::create_directory_symlink(d / "real", d / "projects");
  ProjectsTree tree(d / "projects", 1);
  EXPECT_EQ(tree.tree_files()->size(), 1u);
  EXPECT_TRUE(tree.watching());
  // The new file is written through the real path, not through the link, and must still be seen.
  testkit::write_file(d / "real" / "p" / "b.jsonl", "{}\n");
  EXPECT_EQ(tree.tree_files()->size(), 2u);
  EXPECT_EQ(tree.project_files()->size(), 2u);
}

TEST(ProjectsTree, TheFoldersBelowTheProjectsAreWalkedInBatchesAndWatched) {
  TempDir d;
  const fs::path root = d / "projects";
  // The 30 session folders spread over three projects, ten each: i = 7 gives
  // p1/s7/subagents/agent-1.jsonl.
  for (int i = 0; i < 30; ++i)  // more folders below the projects than one batch of one thread
    testkit::write_file(root / ("p" + std::to_string(i % 3)) / ("s" + std::to_string(i)) / "subagents" / "agent-1.jsonl",
                        "{}\n");
  ProjectsTree tree(root, 1);
  // No transcript lies directly in a project folder, so this view is empty while the whole tree
  // has 30 files.
  EXPECT_TRUE(tree.project_files()->empty());
  EXPECT_EQ(rows(*tree.tree_files(), root), rows(walk_tree(root, 1), root));
  EXPECT_EQ(tree.tree_files()->size(), 30u);
  EXPECT_TRUE(tree.watching());
  // Changes one file in place and adds one in another project. The count rises just to 31, so the
  // growth of the first file shows up in the row comparison above the count, through its size.
  append(root / "p0" / "s0" / "subagents" / "agent-1.jsonl", "{}\n");
  testkit::write_file(root / "p1" / "s1" / "subagents" / "agent-2.jsonl", "{}\n");
  EXPECT_EQ(rows(*tree.tree_files(), root), rows(walk_tree(root, 1), root));
  EXPECT_EQ(tree.tree_files()->size(), 31u);
}

TEST(ProjectsTree, ChangesBelowTheProjectsBeforeAndAfterTheWholeTreeIsFirstAskedForAreSeen) {
  TempDir d;
  const fs::path root = d / "projects";
  // This transcript is there before the tree is built and is written to at three different stages.
  // Its size goes from 3 to 14 to 25 bytes, so a row that missed a write does not match the fresh
  // walk.
  const fs::path old_agent = root / "p" / "s1" / "subagents" / "agent-1.jsonl";
  testkit::write_file(root / "p" / "s1.jsonl", "{}\n");
  testkit::write_file(old_agent, "{}\n");
  ProjectsTree tree(root, 2);
  ASSERT_EQ(tree.project_files()->size(), 1u);
  // Only the per-project view has been asked for: a session folder created and a
  // transcript below changed since must be in the first whole-tree answer.
  testkit::write_file(root / "p" / "s2" / "subagents" / "agent-2.jsonl", "{}\n");
  append(old_agent, "{\"more\":1}\n");
  // The project view is asked again between the changes and the first whole-tree call. It stays at
  // one file, but taking in the events here must not lose them for the other view.
  EXPECT_EQ(tree.project_files()->size(), 1u);
  EXPECT_EQ(rows(*tree.tree_files(), root), rows(walk_tree(root, 1), root));
  EXPECT_TRUE(tree.watching());
  // After it: a transcript below written to, one added, a folder two levels down, a
  // new session folder; each seen without walking everything again.
  append(old_agent, "{\"more\":2}\n");
  testkit::write_file(root / "p" / "s1" / "subagents" / "agent-3.jsonl", "{}\n");
  testkit::write_file(root / "p" / "s1" / "subagents" / "deeper" / "agent-4.jsonl", "{}\n");
  testkit::write_file(root / "p" / "s3" / "subagents" / "agent-5.jsonl", "{}\n");
  // Again the project view is asked first, so the changes reach the whole tree by way of this
  // call. The last block below leaves it out.
  EXPECT_EQ(tree.project_files()->size(), 1u);
  EXPECT_EQ(rows(*tree.tree_files(), root), rows(walk_tree(root, 1), root));
  // s1.jsonl and agent-1 to agent-5, one file each.
  EXPECT_EQ(tree.tree_files()->size(), 6u);
  EXPECT_TRUE(tree.watching());
  // Without the per-project view in between too.
  append(root / "p" / "s1" / "subagents" / "deeper" / "agent-4.jsonl", "{\"more\":3}\n");
  EXPECT_EQ(rows(*tree.tree_files(), root), rows(walk_tree(root, 1), root));
  EXPECT_TRUE(tree.watching());
}
