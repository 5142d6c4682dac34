// Replacing an installed copy: all new or, after any failed step, all old; and which runs
// count as an installed copy at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/relaunch.hpp"
#include "testlib.hpp"
#include "update/swap.hpp"

using namespace mossdeck::testkit;
using namespace mossdeck::update;

namespace {

// Sets up an old installed copy and a new staged one in a temporary folder, then checks what
// swap_install leaves in the prefix. Each test makes its own copy, since a swap changes both
// trees. Success is an empty string; after a failure the old files must be back and no helper
// files may remain. The last two tests cover which program paths count as installed and which
// files can be started again.
struct Trees {
  TempDir d;
  // Both paths are built from `d`, so it has to be declared before them.
  fs::path prefix = d / "prefix", staging = d / "staged";
  Trees() {
    write_file(prefix / "bin/mossdeck", "old program");
    write_file(prefix / "share/mossdeck/static/index.html", "old page");
    write_file(prefix / "share/mossdeck/static/gone.js", "only in the old copy");
    write_file(staging / "bin/mossdeck", "new program");
    // The modes are set explicitly so that the check after the swap does not depend on the mask
    // the tests run with.
    fs::permissions(staging / "bin/mossdeck", fs::perms(0755));
    write_file(staging / "share/mossdeck/static/index.html", "new page");
    fs::permissions(staging / "share/mossdeck/static/index.html", fs::perms(0644));
  }
  //! Nothing but the installed items stands in the prefix.
  std::vector<std::string> leftovers() const {
    // Looks at the direct entries of bin and share, where anything not named "mossdeck" counts as
    // left behind by a swap.
    std::vector<std::string> out;
    for (const char* dir : {"bin", "share"})
      for (const auto& e : fs::directory_iterator(prefix / dir))
        if (e.path().filename() != "mossdeck") out.push_back(e.path().string());
    return out;
  }
};

}  // namespace

TEST(InstalledSwap, ReplacesTheProgramAndTheWholeShareFolder) {
  Trees t;
  ASSERT_EQ(swap_install(t.staging, t.prefix), "");
  EXPECT_EQ(read_file(t.prefix / "bin/mossdeck"), "new program");
  EXPECT_EQ(read_file(t.prefix / "share/mossdeck/static/index.html"), "new page");
  // This file exists just in the old copy, so it shows that the folder is replaced as a whole and
  // not merged.
  EXPECT_FALSE(fs::exists(t.prefix / "share/mossdeck/static/gone.js"));
  EXPECT_TRUE(t.leftovers().empty());
  struct stat st {};
  ::stat((t.prefix / "bin/mossdeck").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // the private mask of the server does not apply
  ::stat((t.prefix / "share/mossdeck/static/index.html").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(InstalledSwap, AFailedMoveRestoresTheOldCopy) {
  // The four moves: program aside, program in, share aside, share in.
  for (int failing = 1; failing <= 4; ++failing) {
    Trees t;
    int calls = 0;
    // Counts the moves and fails just the chosen one, without touching the disk. Later calls work
    // again, so moves that undo earlier ones can succeed. With failing = 3 the new program is
    // already in place when moving the old share folder aside fails, and the old program must come
    // back.
    Rename rename = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
      if (++calls == failing) {
        ec = std::make_error_code(std::errc::io_error);
        return;
      }
      fs::rename(from, to, ec);
    };
    EXPECT_NE(swap_install(t.staging, t.prefix, rename), "") << failing;
    EXPECT_EQ(read_file(t.prefix / "bin/mossdeck"), "old program") << failing;
    EXPECT_EQ(read_file(t.prefix / "share/mossdeck/static/index.html"), "old page") << failing;
    EXPECT_EQ(read_file(t.prefix / "share/mossdeck/static/gone.js"), "only in the old copy") << failing;
    EXPECT_TRUE(t.leftovers().empty()) << failing;
  }
}

TEST(InstalledSwap, AMissingStagedItemTouchesNothing) {
  Trees t;
  // The staged program is still there, so it must not be moved in before the missing share folder
  // is noticed.
  fs::remove_all(t.staging / "share");
  EXPECT_NE(swap_install(t.staging, t.prefix), "");
  EXPECT_EQ(read_file(t.prefix / "bin/mossdeck"), "old program");
  EXPECT_TRUE(t.leftovers().empty());
}

TEST(InstalledSwap, OnlyAPackagedCopyInItsPrefixIsSwapped) {
  TempDir d;
  write_file(d / "p/bin/mossdeck", "x");
  fs::create_directories(d / "p/share/mossdeck");
  fs::create_directories(d / "elsewhere/share/mossdeck");
  // The prefix is the folder above bin, and the share folder must lie below that same prefix. The
  // cases after this one each change a single argument.
  EXPECT_EQ(installed_prefix(d / "p/bin/mossdeck", true, d / "p/share/mossdeck"), d / "p");
  EXPECT_EQ(installed_prefix(d / "p/bin/mossdeck", false, d / "p/share/mossdeck"), std::nullopt);  // build tree
  EXPECT_EQ(installed_prefix(d / "p/bin/other", true, d / "p/share/mossdeck"), std::nullopt);
  EXPECT_EQ(installed_prefix(d / "p/bin/mossdeck", true, d / "elsewhere/share/mossdeck"), std::nullopt);
}

TEST(RelaunchCheck, OnlyAnExecutableFileCanBeStartedAgain) {
  TempDir d;
  write_file(d / "runnable", "#!/bin/sh\n");
  fs::permissions(d / "runnable", fs::perms(0755));
  write_file(d / "plain", "text");
  fs::permissions(d / "plain", fs::perms(0644));
  fs::create_directories(d / "folder");
  EXPECT_EQ(mossdeck::Relaunch::check_program(d / "runnable"), "");
  // A folder usually has execute bits too, so looking at the mode alone would not be enough. An
  // empty path is refused like a missing file.
  for (const fs::path& p : {d / "plain", d / "folder", d / "missing", fs::path()})
    EXPECT_NE(mossdeck::Relaunch::check_program(p), "") << p;
}
