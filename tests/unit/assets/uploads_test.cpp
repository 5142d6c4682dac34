// Uploads: data URLs, stored names, refusals, size caps and exclusive creation.
#include "assets/assets.hpp"
#include "assets/texts.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "temp_home.hpp"

using namespace mossdeck;
using namespace mossdeck::testkit;
namespace as = mossdeck::assets;

namespace {

//! A random part that always answers the given sequence, then repeats its last value.
as::RandomHex sequence(std::vector<std::string> values) {
  auto state = std::make_shared<std::pair<std::vector<std::string>, std::size_t>>(std::move(values), 0);
  return [state](std::size_t n) {
    EXPECT_EQ(n, 3u);
    auto& [v, i] = *state;
    return v[std::min(i++, v.size() - 1)];
  };
}

as::RandomHex fixed(const std::string& hex) { return sequence({hex}); }

std::string url(const std::string& mime, const std::string& bytes) { return "data:" + mime + ";base64," + as::encode_base64(bytes); }

std::size_t files_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

TEST(Uploads, StoredNames) {
  struct Case {
    std::string name, mime, want;
  } cases[] = {
      {"보고서 최종.pdf", "application/pdf", "보고서_최종_abc123.pdf"},
      {"table", "text/csv", "table_abc123.txt"},
      {"", "image/png", "upload_abc123.png"},
      {"Photo.JPEG", "image/jpeg", "Photo_abc123.jpeg"},
      {"a  b!!c.md", "", "a_b_c_abc123.md"},
      {"../../etc/passwd.txt", "text/plain", ".._.._etc_passwd_abc123.txt"},
      {"dir/sub\\x.png", "image/png", "dir_sub_x_abc123.png"},
      {"v1.2-final_draft.json", "", "v1.2-final_draft_abc123.json"},
      {"!!!.png", "", "__abc123.png"},
      {std::string(70, 'n') + ".txt", "", std::string(60, 'n') + "_abc123.txt"},
      {"image", "IMAGE/WEBP", "image_abc123.webp"},
  };
  for (const auto& c : cases) {
    TempHome h;
    as::Upload up = as::save_upload(h.paths.uploads, url(c.mime, "data"), c.name, fixed("abc123"));
    ASSERT_TRUE(up.path) << c.name << " " << up.error;
    EXPECT_EQ(*up.path, h.paths.uploads / c.want) << c.name;
    EXPECT_EQ(read_file(*up.path), "data");
    EXPECT_EQ(fs::status(*up.path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(Uploads, RefusalsLeaveNothingBehind) {
  struct Case {
    std::string data, name, error;  //!< an empty error: unreadable data ("bad file")
  } cases[] = {
      {url("application/zip", "PK"), "", "지원하지 않는 형식입니다 (application/zip). 이미지·텍스트·PDF만 가능합니다."},
      {url("application/zip", "PK"), "tool.EXE", "지원하지 않는 형식입니다 (.exe). 이미지·텍스트·PDF만 가능합니다."},
      {url("", "x"), "noext", "지원하지 않는 형식입니다 (?). 이미지·텍스트·PDF만 가능합니다."},
      {"data:image/png;base64,", "a.png", ""},
      {"data:image/png,abcd", "a.png", ""},
      {"data:image/p ng;base64,QUJD", "a.png", ""},
      {"http://example.com/a.png", "a.png", ""},
      {"data:image/png;base64,QUJ", "a.png", ""},     // incomplete padding
      {"data:image/png;base64,QQ==QQ==", "a.png", ""},  // data after padding
      {"data:image/png;base64,====", "a.png", ""},    // decodes to nothing
      {url("image/png", "x"), std::string("a\0.png", 6), ""},
  };
  for (const auto& c : cases) {
    TempHome h;
    as::Upload up = as::save_upload(h.paths.uploads, c.data, c.name, fixed("abc123"));
    EXPECT_FALSE(up.path) << c.data;
    EXPECT_EQ(up.error, c.error) << c.data;
    EXPECT_EQ(files_in(h.paths.uploads), 0u) << c.data;
  }
}

TEST(Uploads, LineBreaksInTheDataAreAccepted) {
  TempHome h;
  as::Upload up = as::save_upload(h.paths.uploads, "data:text/plain;base64,SGVs\r\nbG8=\n", "a.txt", fixed("abc123"));
  ASSERT_TRUE(up.path);
  EXPECT_EQ(read_file(*up.path), "Hello");
}

TEST(Uploads, SizeCapIsCheckedOnTheDecodedBytes) {
  TempHome h;
  std::string at_cap(as::UPLOAD_MAX_BYTES, 'a');
  as::Upload big = as::save_upload(h.paths.uploads, url("text/plain", at_cap + "b"), "big.txt", fixed("abc123"));
  EXPECT_FALSE(big.path);
  EXPECT_EQ(big.error, "파일이 너무 큽니다 (30MB 이하).");
  EXPECT_EQ(files_in(h.paths.uploads), 0u);
  as::Upload fits = as::save_upload(h.paths.uploads, url("text/plain", at_cap), "big.txt", fixed("abc123"));
  ASSERT_TRUE(fits.path);
  EXPECT_EQ(fs::file_size(*fits.path), as::UPLOAD_MAX_BYTES);
}

TEST(Uploads, CollidingNamesAreRetriedNeverOverwritten) {
  TempHome h;
  write_file(h.paths.uploads / "notes_aaaaaa.md", "first");
  write_file(h.paths.uploads / "notes_bbbbbb.md", "second");
  as::Upload up =
      as::save_upload(h.paths.uploads, url("", "third"), "notes.md", sequence({"aaaaaa", "bbbbbb", "aaaaaa", "cccccc"}));
  ASSERT_TRUE(up.path);
  EXPECT_EQ(*up.path, h.paths.uploads / "notes_cccccc.md");
  EXPECT_EQ(read_file(*up.path), "third");
  EXPECT_EQ(read_file(h.paths.uploads / "notes_aaaaaa.md"), "first");
  EXPECT_EQ(read_file(h.paths.uploads / "notes_bbbbbb.md"), "second");

  // A link planted under a name that comes up is not written through either.
  TempDir outside;
  fs::create_symlink(outside / "target", h.paths.uploads / "x_dddddd.md");
  as::Upload linked = as::save_upload(h.paths.uploads, url("", "data"), "x.md", sequence({"dddddd", "eeeeee"}));
  ASSERT_TRUE(linked.path);
  EXPECT_EQ(*linked.path, h.paths.uploads / "x_eeeeee.md");
  EXPECT_FALSE(fs::exists(outside / "target"));
}

TEST(Uploads, EveryNameTakenGivesUpWithoutWriting) {
  TempHome h;
  write_file(h.paths.uploads / "n_aaaaaa.md", "kept");
  as::Upload up = as::save_upload(h.paths.uploads, url("", "new"), "n.md", fixed("aaaaaa"));
  EXPECT_FALSE(up.path);
  EXPECT_EQ(read_file(h.paths.uploads / "n_aaaaaa.md"), "kept");
  EXPECT_EQ(files_in(h.paths.uploads), 1u);
}

TEST(Uploads, StoredNameIsOneComponent) {
  TempHome h;
  for (const std::string bad : {"../x", "a/b", "..", ""}) {
    auto p = as::store_exclusive(h.paths.uploads, [&](const std::string&) { return bad; }, "x", fixed("abc123"));
    EXPECT_FALSE(p) << bad;
  }
  EXPECT_FALSE(fs::exists(h.path() / "data" / "x"));
  EXPECT_EQ(files_in(h.paths.uploads), 0u);
}

TEST(Uploads, Base64RoundTrip) {
  for (std::string s : {std::string(""), std::string("a"), std::string("ab"), std::string("abc"), std::string("\0\xff\x10", 3)}) {
    auto back = as::decode_base64(as::encode_base64(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(as::encode_base64("Hello"), "SGVsbG8=");
}
