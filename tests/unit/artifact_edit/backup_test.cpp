// The backup copy and its restore: exact bytes, mode and times; never through a link;
// never half a file.
#include "artifact_edit/backup.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>

#include "temp_home.hpp"

using namespace mossdeck::artifact_edit;
using mossdeck::testkit::read_file;
using mossdeck::testkit::TempDir;
using mossdeck::testkit::write_file;

namespace {

struct Meta {
  std::string bytes;
  mode_t mode = 0;
  struct timespec mtime {};
};

Meta meta(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {read_file(p), st.st_mode & 07777, st.st_mtim};
}

void set_mtime(const fs::path& p, long sec, long nsec) {
  const struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

void expect_same(const Meta& got, const Meta& want, const char* what) {
  EXPECT_EQ(got.bytes, want.bytes) << what;
  EXPECT_EQ(got.mode, want.mode) << what;
  EXPECT_EQ(got.mtime.tv_sec, want.mtime.tv_sec) << what;
  EXPECT_EQ(got.mtime.tv_nsec, want.mtime.tv_nsec) << what;
}

//! Names in a folder, to see that no temporary file was left behind.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Backup, CopyAndRestoreKeepBytesModeAndTimes) {
  TempDir d;
  const fs::path f = d / "notes.md";
  write_file(f, std::string("# 제목\n본문\0끝\n", 20));
  ::chmod(f.c_str(), 0640);
  set_mtime(f, 1700000000, 123456789);
  const Meta before = meta(f);

  ASSERT_EQ(copy_replacing(f, backup_path(f)), std::nullopt);
  EXPECT_EQ(backup_path(f), d / "notes.md.frwbak");
  expect_same(meta(backup_path(f)), before, "backup");

  // The file changes in every way, then the backup goes back over it.
  write_file(f, "전혀 다른 내용");
  ::chmod(f.c_str(), 0600);
  set_mtime(f, 1800000000, 5);
  ASSERT_EQ(copy_replacing(backup_path(f), f), std::nullopt);
  expect_same(meta(f), before, "restored");
  // A second backup overwrites the first.
  write_file(f, "v2");
  ASSERT_EQ(copy_replacing(f, backup_path(f)), std::nullopt);
  EXPECT_EQ(read_file(backup_path(f)), "v2");
  EXPECT_EQ(names(d.path()), (std::vector<std::string>{"notes.md", "notes.md.frwbak"}));
}

TEST(Backup, NeverThroughASymbolicLink) {
  TempDir d, outside;
  const fs::path f = d / "notes.md";
  const fs::path secret = outside / "secret.txt";
  write_file(f, "mine");
  write_file(secret, "outside the folder");
  fs::create_symlink(secret, backup_path(f));

  // A backup would overwrite the file outside the folder.
  auto why = copy_replacing(f, backup_path(f));
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find("symbolic link"), std::string::npos) << *why;
  EXPECT_EQ(read_file(secret), "outside the folder");
  EXPECT_TRUE(fs::is_symlink(backup_path(f)));

  // An undo would pull the outside file in.
  why = copy_replacing(backup_path(f), f);
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find("symbolic link"), std::string::npos) << *why;
  EXPECT_EQ(read_file(f), "mine");
  EXPECT_TRUE(backup_exists(f));
}

TEST(Backup, RefusesWhatIsNoRegularFile) {
  TempDir d;
  const fs::path f = d / "notes.md";
  write_file(f, "mine");
  fs::create_directory(backup_path(f));
  EXPECT_TRUE(copy_replacing(f, backup_path(f)).has_value());
  EXPECT_TRUE(copy_replacing(d / "missing.md", d / "other.md").has_value());
  EXPECT_FALSE(fs::exists(d / "other.md"));
  EXPECT_TRUE(copy_replacing(d.path(), f).has_value());
  EXPECT_EQ(read_file(f), "mine");
}

TEST(Backup, AnInterruptedCopyLeavesTheOldFile) {
  TempDir d;
  const fs::path big = d / "big.md";
  const fs::path f = d / "notes.md";
  write_file(big, std::string(512 * 1024, 'n'));
  write_file(f, "the old text");
  const Meta before = meta(f);

  // The file-size limit stops the write half-way, as a full disk would.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  auto why = copy_replacing(big, f);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(why.has_value());
  expect_same(meta(f), before, "untouched");
  EXPECT_EQ(names(d.path()), (std::vector<std::string>{"big.md", "notes.md"}));
}
