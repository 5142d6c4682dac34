#include "foundation/startup.hpp"

#include <gtest/gtest.h>

#include "testlib.hpp"

using namespace mossdeck;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

namespace {

struct Home {
  TempDir dir;
  Environment env;
  Home(std::optional<std::string> data, bool packaged = false) {
    env.home = dir.path().string();
    env.mossdeck_data = data;
    env.packaged = packaged;
    env.install_dir = dir.path() / "base";
    fs::create_directories(env.install_dir);
  }
  Paths paths() const { return Paths::resolve(env); }
};

}  // namespace

TEST(Startup, PortFromEnvironment) {
  EXPECT_EQ(parse_port(""), 8787);
  EXPECT_EQ(parse_port("9000"), 9000);
  EXPECT_EQ(parse_port("abc"), std::nullopt);
  EXPECT_EQ(parse_port("99999"), std::nullopt);
}

TEST(Startup, LegacyDataIsCopiedOnlyIntoANewDefaultDirectory) {
  struct Case { std::optional<std::string> data; bool data_exists; bool copied; } cases[] = {
      {std::nullopt, false, true},   // default location, still new: copied
      {std::nullopt, true, false},   // both exist: nothing copied
      {std::string(""), false, false},  // present but empty: default location, no migration
  };
  for (const auto& c : cases) {
    Home h(c.data);
    write_file(h.dir / ".quarrybook/console_config.json", R"({"model":"opus"})");
    Paths p = h.paths();
    EXPECT_EQ(p.data_dir, h.dir / ".mossdeck");
    if (c.data_exists) fs::create_directories(p.data_dir);
    prepare_data_dir(h.env, p);
    EXPECT_EQ(fs::exists(p.config), c.copied);
    EXPECT_TRUE(fs::exists(h.dir / ".quarrybook/console_config.json"));  // the legacy folder stays
    EXPECT_TRUE(fs::is_directory(p.uploads));
  }
}

TEST(Startup, SeedingRefreshesShippedFilesButKeepsTheUsersOwn) {
  Home h(std::string("/nonexistent-unused"), /*packaged=*/true);
  h.env.mossdeck_data = (h.dir / "data").string();
  Paths p = h.paths();
  ASSERT_EQ(p.custom, h.dir / "data/custom_features");
  write_file(p.seed_custom / "notes/meta.json", R"({"enabled":false})");
  write_file(p.seed_custom / "notes/feature.js", "v1");
  write_file(p.seed_custom / "stray.txt", "not a feature");
  prepare_data_dir(h.env, p);
  EXPECT_EQ(read_file(p.custom / "notes/feature.js"), "v1");

  write_file(p.custom / "notes/meta.json", R"({"enabled":true})");
  write_file(p.custom / "notes/feature.js", "user edit");
  write_file(p.custom / "notes/mine.js", "added by the user");
  fs::permissions(p.custom / "notes/feature.js", fs::perms::owner_read);
  write_file(p.seed_custom / "notes/feature.js", "v2");
  write_file(p.custom / "harness-critic/meta.json", "{}");
  write_file(p.custom / "agent_preset/x", "");
  prepare_data_dir(h.env, p);
  EXPECT_EQ(read_file(p.custom / "notes/feature.js"), "v2");
  EXPECT_EQ(read_file(p.custom / "notes/meta.json"), R"({"enabled":true})");
  EXPECT_EQ(read_file(p.custom / "notes/mine.js"), "added by the user");
  EXPECT_FALSE(fs::exists(p.custom / "stray.txt"));
  EXPECT_FALSE(fs::exists(p.custom / "harness-critic"));
  EXPECT_FALSE(fs::exists(p.custom / "agent_preset"));
}

TEST(Startup, SourceModeUsesTheSeedFolderItselfAndRetiresFeatures) {
  Home h((TempDir().path() / "x").string());
  h.env.mossdeck_data = (h.dir / "data").string();
  Paths p = h.paths();
  EXPECT_EQ(p.custom, p.seed_custom);
  write_file(p.custom / "agent_preset/meta.json", "{}");
  prepare_data_dir(h.env, p);
  EXPECT_FALSE(fs::exists(p.custom / "agent_preset"));
}

TEST(Startup, OldFilesMoveOutOfTheInstallFolder) {
  Home h(std::nullopt);
  h.env.mossdeck_data = (h.dir / "data").string();
  Paths p = h.paths();
  write_file(p.base / "console_config.json", R"({"model":"haiku"})");
  write_file(p.base / "console.db", "db");
  write_file(p.data_dir / "console.db", "newer");
  prepare_data_dir(h.env, p);
  EXPECT_EQ(read_file(p.config), R"({"model":"haiku"})");
  EXPECT_FALSE(fs::exists(p.base / "console_config.json"));
  EXPECT_EQ(read_file(p.db), "newer");  // an existing file is never replaced
  EXPECT_TRUE(fs::exists(p.base / "console.db"));
}
