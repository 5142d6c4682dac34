#include "usage/service.hpp"

#include "fixtures.hpp"
#include "testlib.hpp"

#include <gtest/gtest.h>

#include <set>

namespace mossdeck::usage {
namespace {

using namespace fixtures;

class ServiceTest : public ::testing::Test {
 protected:
  testkit::TempDir home;
  fs::path projects = home / "projects";
  ManualClock clock{1740800000};

  void write(const fs::path& p, const std::string& text = "x") { testkit::write_file(p, lines({user("2025-03-01T10:00:00Z", text)})); }

  //! The transcripts a collection gives, as project/id.
  std::set<std::string> names(UsageService& service) {
    std::set<std::string> out;
    for (const auto& t : service.collect()) out.insert(t->project + "/" + t->id);
    return out;
  }
};

TEST_F(ServiceTest, FollowsFilesAndFoldersCreatedAfterTheFirstCollection) {
  write(projects / "p1/a.jsonl");
  UsageService service(projects, clock, 2);
  EXPECT_EQ(names(service), (std::set<std::string>{"p1/a"}));

  write(projects / "p1/b.jsonl");
  write(projects / "p2/c.jsonl");                   // a new project folder
  write(projects / "p1/b/subagents/agent-1.jsonl");  // new folders two deep
  write(projects / "p1/notes.txt");
  EXPECT_EQ(names(service), (std::set<std::string>{"p1/a", "p1/b", "p2/c", "subagents/agent-1"}));

  fs::remove(projects / "p1/a.jsonl");
  fs::rename(projects / "p2", projects / "p3");
  EXPECT_EQ(names(service), (std::set<std::string>{"p1/b", "p3/c", "subagents/agent-1"}));
  fs::remove_all(projects / "p1/b");
  EXPECT_EQ(names(service), (std::set<std::string>{"p1/b", "p3/c"}));
}

TEST_F(ServiceTest, ParsesAgainExactlyTheFilesThatChanged) {
  write(projects / "p/a.jsonl");
  write(projects / "p/b.jsonl");
  write(home / "elsewhere/target.jsonl");
  fs::create_directories(projects / "q");
  fs::create_symlink(home / "elsewhere/target.jsonl", projects / "q/link.jsonl");
  UsageService service(projects, clock, 1);
  service.collect();
  EXPECT_EQ(service.last_collect().parsed, 3u);
  service.collect();
  EXPECT_EQ(service.last_collect().parsed, 0u);

  write(projects / "p/a.jsonl", "longer text");
  write(home / "elsewhere/target.jsonl", "changed behind the link");
  service.collect();
  EXPECT_EQ(service.last_collect().files, 3u);
  EXPECT_EQ(service.last_collect().parsed, 2u);
}

TEST_F(ServiceTest, ServicesOverOneTreeSeeTheSameFiles) {
  write(projects / "p/a.jsonl");
  transcripts::ProjectsTree tree(projects, 1);
  UsageService first(tree, clock, 1), second(tree, clock, 1);
  EXPECT_EQ(names(first), (std::set<std::string>{"p/a"}));
  write(projects / "p/b.jsonl");
  EXPECT_EQ(names(second), (std::set<std::string>{"p/a", "p/b"}));
  EXPECT_EQ(names(first), (std::set<std::string>{"p/a", "p/b"}));
  EXPECT_EQ(first.projects(), projects);
}

}  // namespace
}  // namespace mossdeck::usage
