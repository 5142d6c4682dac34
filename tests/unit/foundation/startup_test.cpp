/*
 * Checks start-up: reading the port, resolving paths, preparing the data directory and restricting
 * the modes in it. A test builds a Home, adjusts its Environment and then asks for Paths, which
 * are worked out from the Environment as it stands at that call. It lays out files below those
 * paths, runs prepare_data_dir or secure_data_dir, and compares what is then on disk. The later
 * tests add helpers for exact modes and for the pid of an ended process.
 */
#include "foundation/startup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testlib.hpp"

using namespace mossdeck;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

namespace {

// A home folder inside a temporary directory. Change `env` first and call paths() afterwards,
// since each call resolves from `env` as it is then.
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
  // Empty text means the default port; unusable text gives no port at all, be it no number or,
  // like 99999, above 65535.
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
    // Made before the call, because prepare_data_dir creates the folder itself and has to tell an
    // old one from a new one.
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
  // A packaged run keeps its features below the data folder. Were this the seed folder, the edits
  // below would change the very files they are compared with.
  ASSERT_EQ(p.custom, h.dir / "data/custom_features");
  write_file(p.seed_custom / "notes/meta.json", R"({"enabled":false})");
  write_file(p.seed_custom / "notes/feature.js", "v1");
  write_file(p.seed_custom / "stray.txt", "not a feature");
  prepare_data_dir(h.env, p);
  EXPECT_EQ(read_file(p.custom / "notes/feature.js"), "v1");

  // A switched flag, an edited shipped file and an added file. Only feature.js returns to the
  // shipped text, now v2; meta.json holds the user's choice, and mine.js has no counterpart in the
  // seed.
  write_file(p.custom / "notes/meta.json", R"({"enabled":true})");
  write_file(p.custom / "notes/feature.js", "user edit");
  write_file(p.custom / "notes/mine.js", "added by the user");
  // An ordinary user cannot open a read-only file for writing, so the refresh has to replace it in
  // spite of its mode.
  fs::permissions(p.custom / "notes/feature.js", fs::perms::owner_read);
  write_file(p.seed_custom / "notes/feature.js", "v2");
  // Neither folder is in the seed, yet unlike mine.js both are gone after the next run, with a
  // meta.json or without.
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

namespace {

// Permission bits without the file type. lstat reads a link itself, not its target; if it fails,
// the zeroed `st` yields 0, which no expectation here accepts.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The mode is set after the write because the umask cuts a new file's mode: under 022, 0666 would
// become 0644.
void make(const fs::path& p, unsigned mode, const std::string& content = "x") {
  write_file(p, content);
  ::chmod(p.c_str(), mode);
}

//! A pid no process has any more.
int gone_pid() {
  // The child is reaped as well as ended: until waitpid returns it is a zombie whose pid still
  // exists.
  pid_t pid = ::fork();
  if (pid == 0) _exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace

TEST(Startup, AnExistingDataDirectoryIsMadePrivate) {
  Home h(std::nullopt);
  h.env.mossdeck_data = (h.dir / "data").string();
  Paths p = h.paths();
  fs::create_directories(p.data_dir);
  ::chmod(p.data_dir.c_str(), 0755);
  TempDir outside;
  make(outside / "theirs.txt", 0644);
  ::chmod(outside.path().c_str(), 0755);
  const unsigned outside_mode = mode_of(outside.path());
  const std::pair<const char*, unsigned> before[] = {
      {"console.db", 0644}, {"console.db-wal", 0644}, {"console.db-shm", 0644}, {"console_config.json", 0644},
      {"custom.css", 0664}, {"update_swap.sh", 0755}, {"uploads/a/b.png", 0644}, {"chat/notes.md", 0666},
      {"accounts/a1/.credentials.json", 0644}, {"running/.lock", 0644}, {"mine/kept.txt", 0644},
  };
  for (const auto& [rel, mode] : before) make(p.data_dir / rel, mode);
  for (const char* d : {"uploads", "uploads/a", "accounts/a1", "mine"}) ::chmod((p.data_dir / d).c_str(), 0755);
  // One link to a file and one to a folder, the second inside uploads; following either would
  // change modes outside.
  fs::create_symlink(outside / "theirs.txt", p.data_dir / "link.txt");
  fs::create_symlink(outside.path(), p.data_dir / "uploads/linked");

  secure_data_dir(p);
  // The owner's bits stay, those of group and others go: 0755 becomes 0700 and 0664 becomes 0600,
  // so the script stays executable.
  const std::pair<const char*, unsigned> after[] = {
      {"", 0700},  // the data directory itself
      {"console.db", 0600}, {"console.db-wal", 0600}, {"console.db-shm", 0600}, {"console_config.json", 0600},
      {"custom.css", 0600}, {"update_swap.sh", 0700}, {"uploads", 0700}, {"uploads/a", 0700},
      {"uploads/a/b.png", 0600}, {"chat/notes.md", 0600}, {"accounts/a1", 0700},
      {"accounts/a1/.credentials.json", 0600}, {"running/.lock", 0600},
      {"mine", 0755}, {"mine/kept.txt", 0644},  // a folder the user put there is not ours
  };
  for (const auto& [rel, mode] : after) EXPECT_EQ(mode_of(p.data_dir / rel), mode) << rel;
  // Links are not followed out of the data directory.
  EXPECT_EQ(mode_of(outside / "theirs.txt"), 0644u);
  EXPECT_EQ(mode_of(outside.path()), outside_mode);
}

TEST(Startup, AHomeUsedAsDataDirectoryKeepsItsModes) {
  Home h(std::nullopt);
  h.env.mossdeck_data = h.env.home;
  Paths p = h.paths();
  ::chmod(p.data_dir.c_str(), 0755);
  make(p.data_dir / ".profile", 0644);
  secure_data_dir(p);
  EXPECT_EQ(mode_of(p.data_dir), 0755u);
  EXPECT_EQ(mode_of(p.data_dir / ".profile"), 0644u);
}

TEST(Startup, TempFilesOfInterruptedWritesGoWhenTheirWriterIsGone) {
  Home h(std::nullopt);
  h.env.mossdeck_data = (h.dir / "data").string();
  Paths p = h.paths();
  // A writer that is still running: a child started before its file was written.
  pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    _exit(0);
  }
  // A process counts as the writer only if it started before the file's time; the pause keeps
  // coarse time stamps from blurring that order.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string secret = R"({"access_password":"pbkdf2$…","auth_tokens":["t"]})";
  const std::string dead = std::to_string(gone_pid()), alive = std::to_string(live), self = std::to_string(::getpid());
  // A name of ours is a target name, `.tmp.`, the writer's pid, a dot and eight lowercase hex
  // digits. Capitals, seven digits or an empty target name do not match.
  struct Case { std::string name; bool stays; } cases[] = {
      {"console_config.json.tmp." + dead + ".0123abcd", false},
      {"accounts/a1/.credentials.json.tmp." + dead + ".deadbeef", false},
      {"vault.json.tmp." + self + ".00ff00ff", false},       // our own pid, from an earlier start
      {"console_config.json.tmp." + alive + ".0123abcd", true},  // its writer is still at it
      {"console_config.json.tmp.1.0123abcd", false},          // pid 1 started long after this file
      {"notes.tmp.txt", true},
      {"console_config.json.tmp." + dead + ".0123ABCD", true},   // not a name we make
      {"console_config.json.tmp." + dead + ".0123abc", true},
      {".tmp." + dead + ".0123abcd", true},
      {"mine/x.json.tmp." + dead + ".0123abcd", true},           // not in a folder of ours
  };
  for (const auto& c : cases) write_file(p.data_dir / c.name, secret);
  fs::last_write_time(p.data_dir / "console_config.json.tmp.1.0123abcd",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 30));
  // Has to run while the child is alive; after the kill its file would count as abandoned too.
  secure_data_dir(p);
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(p.data_dir / c.name), c.stays) << c.name;
}
