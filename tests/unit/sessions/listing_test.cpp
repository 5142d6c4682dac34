// The transcript listing kept current by inotify must always equal a fresh walk.
#include "sessions/listing.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>

#include "fixture.hpp"

using namespace mossdeck;
using namespace mossdeck::sessions;
using namespace mossdeck::sessionstest;

namespace {

//! What a listing answers, in a form that compares and prints.
std::vector<std::string> rows(const TranscriptFiles& files) {
  std::vector<std::string> out;
  // Rows keep the listing's order and carry the time in nanoseconds, so a difference in order,
  // time, size or link flag makes two listings unequal.
  for (const auto& f : *files)
    out.push_back(f.project + "|" + f.sid + "|" + f.path + "|" + std::to_string(f.mtime_ns) + "|" + std::to_string(f.size) +
                  (f.link ? "|link" : ""));
  return out;
}

// Unlike put in the test below, this leaves the modification time to the system, as a program
// adding to its transcript would.
void append(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::app | std::ios::binary);
  out << s;
}

}  // namespace

TEST(SessionListing, FollowsEveryKindOfChangeAsAFreshWalkSeesIt) {
  TempDir d;
  const fs::path root = d / "projects";
  auto put = [&](const std::string& rel, const std::string& body, double mtime) {
    testkit::write_file(root / rel, body);
    set_mtime(root / rel, mtime);
  };
  put("a/s1.jsonl", "{}\n", 100);
  put("a/s2.jsonl", "{}\n", 100);  // same time as s1: walk order decides
  put("b/s3.jsonl", "{}\n", 300);
  put("b/notes.txt", "x", 400);
  put("b/s3/subagents/agent-1.jsonl", "{}\n", 500);  // not directly inside a project
  // This file lies outside root, so watching the folders under root does not reveal a later change
  // to it. The listing has to notice that change by another way.
  testkit::write_file(d / "outside" / "linked.jsonl", "{}\n");
  TranscriptListing kept(root, 4);
  // Only s1, s2 and s3 count; the text file and the nested agent file do not.
  EXPECT_EQ(kept.files()->size(), 3u);
  EXPECT_TRUE(kept.watching());

  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"append", [&] { append(root / "a" / "s1.jsonl", "{\"more\":1}\n"); }},
      {"touch", [&] { set_mtime(root / "a" / "s2.jsonl", 900); }},
      {"truncate", [&] { ASSERT_EQ(::truncate((root / "b" / "s3.jsonl").c_str(), 1), 0); }},
      {"create", [&] { put("a/s4.jsonl", "{}\n{}\n", 200); }},
      {"remove", [&] { fs::remove(root / "a" / "s1.jsonl"); }},
      {"rename", [&] { fs::rename(root / "a" / "s4.jsonl", root / "b" / "s5.jsonl"); }},
      {"new project", [&] { put("c/s6.jsonl", "{}\n", 50); }},
      {"link", [&] { fs::create_symlink(d / "outside" / "linked.jsonl", root / "c" / "s7.jsonl"); }},
      {"change behind the link", [&] { append(d / "outside" / "linked.jsonl", "{\"x\":2}\n"); }},
      {"a folder named like a transcript", [&] { fs::create_directories(root / "c" / "x.jsonl"); }},
      {"project removed", [&] { fs::remove_all(root / "b"); }},
      {"projects folder removed", [&] { fs::remove_all(root); }},
      {"projects folder back", [&] { put("z/s8.jsonl", "{}\n", 10); }},
  };
  // One kept listing lives through all the steps, while a new single-threaded one is built after
  // each as the measure. The order of the steps matters: the rename moves the file made by
  // "create", and the link goes into the folder made by "new project".
  for (const auto& [what, change] : steps) {
    change();
    TranscriptListing fresh(root, 1);
    EXPECT_EQ(rows(kept.files()), rows(fresh.files())) << "after: " << what;
  }
  // Only z/s8.jsonl is left, found after the watched root had been deleted and made again.
  EXPECT_EQ(kept.files()->size(), 1u);
}

TEST(SessionListing, SharesTheAnswerUntilSomethingChanges) {
  TempDir d;
  const fs::path root = d / "projects";
  testkit::write_file(root / "p" / "s.jsonl", "{}\n");
  TranscriptListing kept(root, 2);
  TranscriptFiles first = kept.files();
  EXPECT_EQ(kept.files().get(), first.get());
  append(root / "p" / "s.jsonl", "{}\n");
  TranscriptFiles second = kept.files();
  // first is still held, so the new answer cannot have been given the same address, and different
  // pointers do mean a new list.
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ((*second)[0].size, 6);
  EXPECT_EQ((*first)[0].size, 3);  // an answer already handed out stays as it was
}

TEST(SessionListing, WithoutAProjectsFolderWalksUntilOneAppears) {
  TempDir d;
  const fs::path root = d / "projects";
  TranscriptListing kept(root, 2);
  EXPECT_TRUE(kept.files()->empty());
  // With no folder there is nothing to watch, so the next call must look again by itself. That
  // call finds the new project and starts the watch.
  EXPECT_FALSE(kept.watching());
  testkit::write_file(root / "p" / "s.jsonl", "{}\n");
  EXPECT_EQ(kept.files()->size(), 1u);
  EXPECT_TRUE(kept.watching());
}
