// The Secret Service provider against a private session bus and an unlocked keyring.
#include "vault/credential_store.hpp"
#include "vault/texts.hpp"
#include "vault/vault.hpp"

#include "keyring.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace mossdeck::vault {
namespace {

// Each test gets its own home folder, keyring session and clock. The skip in SetUp ends the test
// before its body runs, so the bodies may assume a working keyring at keyring.address().
struct SecretServiceFixture : ::testing::Test, testkit::TempHome {
  testkit::KeyringSession keyring;
  ManualClock clock;
  void SetUp() override {
    if (!keyring.available()) GTEST_SKIP() << keyring.why();
    // libsecret finds the bus through the environment, as the server does.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1);
  }
};

//! Every byte of every file below `dir`, to look for a value.
std::string all_bytes(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  // Construction and increment both report through `ec`, so an error ends the walk instead of
  // throwing, and the text gathered so far is returned.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out += testkit::read_file(it->path());
  return out;
}

TEST_F(SecretServiceFixture, ValuesGoIntoTheKeyringAndComeBack) {
  auto store = make_secret_service_store(keyring.address());
  std::string why;
  ASSERT_TRUE(store->put("aaaaaaaaaaaa", "Mossdeck: A", "value-a-123", why)) << why;
  ASSERT_TRUE(store->put("bbbbbbbbbbbb", "Mossdeck: B", "value-b-456", why)) << why;
  // The same id is put a second time; the lookup below must show the new value under it, not the
  // first one.
  ASSERT_TRUE(store->put("aaaaaaaaaaaa", "Mossdeck: A", "value-a-replaced", why)) << why;
  // The third id was never stored. It is simply left out of the values while `reachable` stays
  // true, so a missing item can be told from a missing store.
  Lookup got = store->get({"aaaaaaaaaaaa", "bbbbbbbbbbbb", "cccccccccccc"});
  EXPECT_TRUE(got.reachable);
  EXPECT_EQ(got.values, (std::map<std::string, std::string>{{"aaaaaaaaaaaa", "value-a-replaced"}, {"bbbbbbbbbbbb", "value-b-456"}}));
  EXPECT_TRUE(store->remove("aaaaaaaaaaaa", why)) << why;
  EXPECT_TRUE(store->remove("aaaaaaaaaaaa", why)) << "removing what is gone is no failure";
  EXPECT_EQ(store->get({"aaaaaaaaaaaa", "bbbbbbbbbbbb"}).values.size(), 1u);
}

TEST_F(SecretServiceFixture, TheVaultFileAndDataDirectoryNeverHoldTheValue) {
  auto store = make_secret_service_store(keyring.address());
  Vault vault(paths.data_dir / "vault.json", *store, clock);
  ASSERT_EQ(vault.add("GEMINI_API_KEY", "Google", "AIza-keyring-value-777")["ok"], true);
  // The search covers the whole data directory, so a copy in a temporary or backup file would fail
  // the test too.
  EXPECT_EQ(all_bytes(paths.data_dir).find("AIza-keyring-value-777"), std::string::npos);
  EXPECT_EQ(vault.entries().at(0).value, "AIza-keyring-value-777");
}

TEST_F(SecretServiceFixture, ALockedKeyringCountsAsUnreachable) {
  auto store = make_secret_service_store(keyring.address());
  std::string why;
  ASSERT_TRUE(store->put("aaaaaaaaaaaa", "Mossdeck: A", "value-a-123", why)) << why;
  // Locking after a successful put matters: the empty lookup below then comes from the lock, not
  // from an item that was never there.
  ASSERT_TRUE(keyring.lock());
  EXPECT_FALSE(store->put("bbbbbbbbbbbb", "Mossdeck: B", "value-b-456", why));
  EXPECT_TRUE(store->get({"aaaaaaaaaaaa"}).values.empty());
  Vault vault(paths.data_dir / "vault.json", *store, clock);
  EXPECT_EQ(vault.add("K", "", "value-of-k-123")["error"], MSG_STORE_UNREACHABLE);
  // The refused add must not leave even an empty vault file.
  EXPECT_FALSE(fs::exists(paths.data_dir / "vault.json"));
}

TEST(SecretServiceWithoutBus, RefusesAtOnce) {
  auto store = make_secret_service_store("");
  std::string why;
  // Each operation has its own way to report the failure: put and remove return false, while get
  // clears `reachable`.
  EXPECT_FALSE(store->put("aaaaaaaaaaaa", "Mossdeck: A", "value-a-123", why));
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(store->get({"aaaaaaaaaaaa"}).reachable);
  EXPECT_FALSE(store->remove("aaaaaaaaaaaa", why));
}

}  // namespace
}  // namespace mossdeck::vault
