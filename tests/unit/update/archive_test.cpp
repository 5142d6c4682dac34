// Unpacking a release never writes outside its staging folder, and takes only an install
// tree; the digest is the file's SHA-256.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "foundation/crypto.hpp"
#include "release_tree.hpp"
#include "testlib.hpp"
#include "update/archive.hpp"

using namespace mossdeck::testkit;
using namespace mossdeck::update;

namespace {

// Builds small archives, unpacks them into a staging folder and checks what is on disk afterwards.
// unpack_release answers with an empty string on success and a reason otherwise, and after a
// refusal the staging folder must be gone. The helper here reads a path's mode bits, set-id bits
// included, without following a link. The last test compares file digests with known or separately
// computed ones.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(ReleaseArchive, UnpacksAnInstallTreeWithPlainModes) {
  TempDir d;
  auto entries = good_tree("v2");
  // The leading "./" is accepted and dropped. Mode 04777 asks for set-user-id and for writing by
  // everyone, and must come out as 0755.
  entries.push_back({"./share/mossdeck/setid", TarEntry::File, "x", 04777});
  write_tar_gz(d / "r.tar.gz", entries);
  ASSERT_EQ(unpack_release(d / "r.tar.gz", d / "staged"), "");
  EXPECT_EQ(read_file(d / "staged/bin/mossdeck"), "#!/bin/sh\necho v2\n");
  EXPECT_EQ(read_file(d / "staged/share/mossdeck/static/index.html"), "<p>v2</p>");
  EXPECT_EQ(mode_of(d / "staged/bin/mossdeck"), 0755u);
  EXPECT_EQ(mode_of(d / "staged/share/mossdeck/static/index.html"), 0644u);
  EXPECT_EQ(mode_of(d / "staged/share/mossdeck/setid"), 0755u);  // no set-id bits, no write for others
}

TEST(ReleaseArchive, RefusesWhatCouldReachOutsideOrIsNoInstallTree) {
  struct Case {
    const char* what;
    std::vector<TarEntry> extra;
    std::string reason;  //!< what the refusal says
    // Rows that stop after the reason keep both flags false and so unpack the full good tree plus
    // their extra entry.
    bool drop_program = false;
    bool drop_share = false;
  } cases[] = {
      {"absolute name", {{"/tmp/evil", TarEntry::File, "x"}}, "unsafe name"},
      {"dot-dot", {{"share/../../evil", TarEntry::File, "x"}}, "unsafe name"},
      {"dot-dot alone", {{"..", TarEntry::Dir}}, "unsafe name"},
      {"symbolic link", {{"share/mossdeck/link", TarEntry::Symlink, "/etc"}}, "link"},
      {"hard link", {{"share/mossdeck/hard", TarEntry::Hardlink, "/etc/passwd"}}, "link"},
      {"device", {{"share/mossdeck/null", TarEntry::CharDevice}}, "special file"},
      {"fifo", {{"share/mossdeck/pipe", TarEntry::Fifo}}, "special file"},
      {"no program", {}, "bin/mossdeck", true},
      {"no shipped files", {}, "share/mossdeck", false, true},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::vector<TarEntry> entries;
    for (const auto& e : good_tree()) {
      // Drops the program but keeps the "bin/" entry, so an empty bin folder is not enough to
      // pass.
      if (c.drop_program && e.name == "bin/mossdeck") continue;
      if (c.drop_share && e.name.rfind("share/", 0) == 0) continue;
      entries.push_back(e);
    }
    // The bad entry comes last, after good files were written: they must go too.
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    write_tar_gz(d / "r.tar.gz", entries);
    // The reason is checked as well, so a case cannot pass by being refused for something else.
    EXPECT_THAT(unpack_release(d / "r.tar.gz", d / "staged"), ::testing::HasSubstr(c.reason)) << c.what;
    EXPECT_FALSE(fs::exists(d / "staged")) << c.what;
    // This is where "share/../../evil" would land: from staged/share, one ".." leads to staged and
    // the next to the temporary folder.
    EXPECT_FALSE(fs::exists(d / "evil")) << c.what;
  }
}

TEST(ReleaseArchive, StopsAtItsLimits) {
  TempDir d;
  write_tar_gz(d / "r.tar.gz", good_tree());  // 4 entries; 19 + 10 bytes of files
  struct Case {
    UnpackLimits limits;
    // Both limits are inclusive: 29 bytes and 4 entries just fit, while 28 bytes or 3 entries are
    // too few.
    bool ok;
  } cases[] = {{{29, 4}, true}, {{28, 4}, false}, {{1000, 3}, false}, {{10, 100}, false}};
  for (const auto& c : cases) {
    std::string err = unpack_release(d / "r.tar.gz", d / "staged", c.limits);
    EXPECT_EQ(err.empty(), c.ok) << c.limits.bytes << " " << c.limits.entries << ": " << err;
    // The accepted case runs first and leaves its folder behind, so the refused ones after it must
    // also clear what an earlier call staged.
    EXPECT_EQ(fs::exists(d / "staged"), c.ok);
  }
}

TEST(ReleaseArchive, RefusesAFileThatIsNoArchive) {
  TempDir d;
  write_file(d / "r.tar.gz", "not an archive at all");
  EXPECT_NE(unpack_release(d / "r.tar.gz", d / "staged"), "");
  EXPECT_NE(unpack_release(d / "missing.tar.gz", d / "staged"), "");
  EXPECT_FALSE(fs::exists(d / "staged"));
}

TEST(ReleaseArchive, DigestIsTheFilesSha256) {
  TempDir d;
  write_file(d / "abc", "abc");
  EXPECT_EQ(file_sha256(d / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Longer than one piece: every piece counts.
  std::string big(3 * 1024 * 1024 + 17, 'z');
  // One different byte in the middle, at offset 2097152 of 3145745, makes the digest depend on
  // more than the start and end of the file.
  big[2 * 1024 * 1024] = 'y';
  write_file(d / "big", big);
  EXPECT_EQ(file_sha256(d / "big"), mossdeck::crypto::sha256_hex(big));
  // A file that cannot be read gives an empty digest, not the digest of empty content.
  EXPECT_EQ(file_sha256(d / "missing"), "");
}
