// The updater over a mock release host: what a check takes, and the two transfers with
// their digest check, in a build tree (no installed copy to replace).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/crypto.hpp"
#include "foundation/platform.hpp"
#include "foundation/relaunch.hpp"
#include "foundation/settings.hpp"
#include "mock_vendor.hpp"
#include "release_tree.hpp"
#include "temp_home.hpp"
#include "update/texts.hpp"
#include "update/updater.hpp"

using namespace mossdeck;
using namespace mossdeck::testkit;
using update::Updater;

namespace {

//! Records what was opened; starts nothing.
class OpenRecorder : public PosixPlatform {
 public:
  // The path is noted before `fail` is looked at, so an opening that fails is listed in `opened`
  // too.
  bool open_path(const std::string& path, std::string& error) override {
    opened.push_back(path);
    if (fail) error = "no opener";
    return !fail;
  }
  std::vector<std::string> opened;
  bool fail = false;
};

// Member order matters: `settings` is built from the base's `paths` and `env`, and `updater` comes
// last so that it is destroyed before the objects handed to its constructor.
struct UpdaterHome : TempHome {
  MockVendor host;
  ManualClock clock{1.7e9};
  Settings settings{paths, env};
  OpenRecorder platform;
  Relaunch relaunch{"/nonexistent/mossdeck", {}};
  std::string archive;  //!< the release's bytes
  std::unique_ptr<Updater> updater;

  // Packs the good tree and reads the archive back, so the host serves exactly the bytes that
  // digest() hashes. No answer for /version.json is set here: the updater knows of no update until
  // publish() has run.
  UpdaterHome() {
    write_tar_gz(dir / "release.tar.gz", good_tree());
    archive = read_file(dir / "release.tar.gz");
    host.always("/rel/m.tar.gz", {200, archive, "application/gzip"});
    update::UpdaterConfig cfg;
    cfg.base_url = host.base();
    cfg.data_dir = paths.data_dir;
    // The file does not exist yet. The notes test writes it after this constructor, so the updater
    // has to read it when notes are asked for.
    cfg.notes_file = paths.static_dir / update::NOTES_FILE;
    cfg.downloads = dir / "Downloads";
    updater = std::make_unique<Updater>(cfg, settings, clock, platform, relaunch);
  }
  //! Publish version 2.12.0 with `sha256` ("" leaves the digest out).
  void publish(const std::string& sha256) {
    Json linux_entry = {{"url", host.base() + "/rel/m.tar.gz"}};
    if (!sha256.empty()) linux_entry["sha256"] = sha256;
    host.always("/version.json", {200, Json{{"version", "2.12.0"}, {"linux", linux_entry}}.dump()});
    // A fatal assertion leaves this helper only; the calling test is marked as failed but runs on.
    ASSERT_TRUE(updater->check());
  }
  std::string digest() const { return crypto::sha256_hex(archive); }
  // Waits for the transfer to end before reading the progress; without the wait a test could see a
  // state from the middle of it.
  Json finished() {
    updater->wait_transfer();
    return updater->progress();
  }
};

}  // namespace

// One updater goes through all three failures, so anything a failed check left behind would show
// in the next round. The 503 carries a well-formed body with a higher version: the status alone
// must be enough to refuse it.
TEST(UpdateCheck, AFailedCheckChangesNothingAndWritesNoTime) {
  UpdaterHome h;
  const fs::path stamp = h.paths.data_dir / update::LAST_CHECK_FILE;
  struct Case {
    const char* what;
    MockVendor::Answer answer;
  } failures[] = {
      {"error status", {503, R"({"version":"9.0.0"})"}},
      {"not JSON", {200, "<html>"}},
      {"not an object", {200, "[1]"}},
  };
  for (const auto& f : failures) {
    h.host.always("/version.json", f.answer);
    EXPECT_FALSE(h.updater->check()) << f.what;
    EXPECT_EQ(h.updater->info(), Json::parse(R"({"available":false})")) << f.what;
    EXPECT_FALSE(fs::exists(stamp)) << f.what;
  }
  h.publish(h.digest());
  // The clock's 1.7e9 is written as whole seconds, with no fraction or exponent.
  EXPECT_EQ(read_file(stamp), "1700000000");
  EXPECT_EQ(h.updater->info()["available"], true);
  // The running version is 2.11.0, which is why the published 2.12.0 counts as an update.
  EXPECT_EQ(h.host.seen("/version.json").back().header("User-Agent"), "Mossdeck/2.11.0");
}

TEST(UpdateTransfer, WithoutAnUpdateNothingStarts) {
  UpdaterHome h;
  EXPECT_EQ(h.updater->install(), Updater::Start::no_update);
  EXPECT_EQ(h.updater->download(), Updater::Start::no_update);
  EXPECT_EQ(h.updater->progress(), Json::parse(R"({"status":"idle","progress":0})"));
}

TEST(UpdateTransfer, ADigestThatIsMissingOrDiffersRefusesBothPaths) {
  struct Case {
    const char* what;
    std::string sha256;
    bool fetched;
  } cases[] = {{"no digest", "", false}, {"other digest", std::string(64, 'a'), true}};
  // 64 times 'a' has the length and digits of a SHA-256 in hex, so the mismatch can show only once
  // the archive has been fetched and hashed. A missing digest is refused earlier, before any
  // request for the archive.
  for (const auto& c : cases) {
    for (bool manual : {false, true}) {
      // A new home for each pass, so that request counts, opened paths and files start from
      // nothing.
      UpdaterHome h;
      h.publish(c.sha256);
      ASSERT_EQ(manual ? h.updater->download() : h.updater->install(), Updater::Start::started);
      Json s = h.finished();
      EXPECT_EQ(s["status"], "error") << c.what << manual;
      EXPECT_EQ(s["error"], update::MSG_VERIFY_FAILED) << c.what << manual;
      EXPECT_EQ(s["progress"], 0) << c.what << manual;
      EXPECT_EQ(h.host.seen("/rel/m.tar.gz").size(), c.fetched ? 1u : 0u) << c.what << manual;
      EXPECT_FALSE(fs::exists(h / "Downloads/Mossdeck.tar.gz")) << c.what << manual;
      EXPECT_TRUE(h.platform.opened.empty()) << c.what << manual;
      EXPECT_FALSE(fs::exists(h.paths.data_dir / update::STAGING_DIR)) << c.what << manual;
    }
  }
}

// With no installed copy to replace, install() ends in "fallback" rather than an error: the
// checked archive stays in the data folder under a name with its version, and `path` tells the
// user where.
TEST(UpdateTransfer, ABuildTreeKeepsTheVerifiedArchiveForTheUser) {
  UpdaterHome h;
  h.publish(h.digest());
  ASSERT_EQ(h.updater->install(), Updater::Start::started);
  Json s = h.finished();
  const std::string archive = (h.paths.data_dir / "update_2.12.0.tar.gz").string();
  EXPECT_EQ(s["status"], "fallback");
  EXPECT_EQ(s["progress"], 100);
  EXPECT_EQ(s["path"], archive);
  EXPECT_EQ(s["message"], update::MSG_BUILD_TREE);
  EXPECT_EQ(read_file(archive), h.archive);
}

TEST(UpdateTransfer, TheManualDownloadSavesAMatchingFileAndOpensIt) {
  UpdaterHome h;
  h.publish(h.digest());
  ASSERT_EQ(h.updater->download(), Updater::Start::started);
  Json s = h.finished();
  const std::string saved = (h / "Downloads/Mossdeck.tar.gz").string();
  EXPECT_EQ(s, (Json{{"status", "done"}, {"progress", 100}, {"path", saved}}));
  EXPECT_EQ(read_file(saved), h.archive);
  EXPECT_EQ(h.platform.opened, std::vector<std::string>{saved});

  // An opener that fails is the transfer's failure.
  h.platform.fail = true;
  // The file saved by the first download is still there, so this transfer also meets a target name
  // that is already taken.
  ASSERT_EQ(h.updater->download(), Updater::Start::started);
  // The whole object is compared: after the failure no `path` is reported, and the progress is
  // back at 0.
  EXPECT_EQ(h.finished(), Json::parse(R"({"status":"error","progress":0,"error":"no opener"})"));
}

TEST(UpdateTransfer, ARunningTransferRefusesASecondAndAnErrorStatusFails) {
  UpdaterHome h;
  h.publish(h.digest());
  // The delay keeps the first transfer running while the next two calls are made. Without it the
  // 404 could arrive first, and they might start a transfer instead of answering busy.
  h.host.on("/rel/m.tar.gz", [](const MockVendor::Seen&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return MockVendor::Answer{404, "gone"};
  });
  ASSERT_EQ(h.updater->install(), Updater::Start::started);
  EXPECT_EQ(h.updater->install(), Updater::Start::busy);
  EXPECT_EQ(h.updater->download(), Updater::Start::busy);
  Json s = h.finished();
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["error"], "HTTP 404");
  // Neither the finished name nor the partial file may remain after the failure.
  EXPECT_FALSE(fs::exists(h.paths.data_dir / "update_2.12.0.tar.gz"));
  EXPECT_FALSE(fs::exists(h.paths.data_dir / "update_2.12.0.tar.gz.part"));
  // After an error a new request starts again.
  h.host.always("/rel/m.tar.gz", {200, h.archive, "application/gzip"});
  // finished() has already waited for the failed transfer, so this call cannot meet it still
  // running and be answered with busy.
  EXPECT_EQ(h.updater->install(), Updater::Start::started);
  EXPECT_EQ(h.finished()["status"], "fallback");
}

TEST(UpdateNotes, FallBackToTheLanguageSettingThenEnglish) {
  UpdaterHome h;
  write_file(h.paths.static_dir / update::NOTES_FILE,
             R"([{"v":"2.11.0","notes":{"en":["english"],"ko":["한국어"]}}])");
  // An empty argument means no language was asked for. The setting has not been touched yet, so
  // the choice ends at English.
  EXPECT_EQ(h.updater->release_notes("")["versions"][0]["notes"], Json({"english"}));
  ASSERT_TRUE(h.settings.set_language("ko").ok());
  EXPECT_EQ(h.updater->release_notes("")["versions"][0]["notes"], Json({"한국어"}));
  // A language that is asked for wins over the setting, which is still "ko".
  EXPECT_EQ(h.updater->release_notes("en")["versions"][0]["notes"], Json({"english"}));
}

// The share is scaled, rounded down and then capped: 500 of 1000 at scale 95 is 47.5 and gives 47,
// while 1000 of 1000 gives 95 and is held at 94. In the last case 2^30 * 95 is about 1.02e11,
// which a 32-bit product could not hold.
TEST(UpdateProgress, TheDownloadLeavesTheLastMarksToTheStepsAfterIt) {
  struct Case {
    std::uint64_t got, total;
    int scale, cap, expected;
  } cases[] = {
      {0, 1000, 95, 94, 0},     {500, 1000, 95, 94, 47},  {1, 3, 95, 94, 31},
      {999, 1000, 95, 94, 94},  {1000, 1000, 95, 94, 94},  // verification says 95
      {1000, 1000, 100, 99, 99}, {990, 1000, 100, 99, 99}, {989, 1000, 100, 99, 98},
      {1ull << 30, 1ull << 30, 95, 94, 94},
  };
  for (const auto& c : cases)
    EXPECT_EQ(update::download_progress(c.got, c.total, c.scale, c.cap), c.expected) << c.got << "/" << c.total;
}
