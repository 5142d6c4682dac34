// A native login kept only in a keychain (macOS): pinning puts a second item under the
// pinned folder's service with the native item's account attribute, and the listing finds
// the pinned login signed in from it. The platform's keychain is a recording stand-in.
#include <gtest/gtest.h>

#include "accounts/profiles.hpp"
#include "accounts/rules.hpp"
#include "cliadmin/admin.hpp"
#include "foundation/cli.hpp"
#include "foundation/clock.hpp"
#include "foundation/platform.hpp"
#include "foundation/settings.hpp"
#include "temp_home.hpp"

#include <map>

using namespace mossdeck;
using namespace mossdeck::testkit;

namespace {

class KeychainPlatform : public PosixPlatform {
 public:
  std::map<std::string, KeychainItem> items;
  std::optional<KeychainItem> keychain_read(const std::string& service) override {
    auto it = items.find(service);
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  bool keychain_write(const std::string& service, const KeychainItem& item, std::string&) override {
    items[service] = item;
    return true;
  }
};

struct Pinning : TempHome {
  KeychainPlatform platform;
  ManualClock clock;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<Cli> cli;
  std::unique_ptr<cliadmin::CliAdmin> admin;
  std::unique_ptr<accounts::Profiles> profiles;

  Pinning() {
    write_file(paths.custom / "multiaccount/meta.json", R"({"enabled":true})");
    write_config();
    settings = std::make_unique<Settings>(paths, env);
    // No CLI at all: every status query fails, so the listing relies on the token.
    cli = std::make_unique<Cli>((path() / "no-such-claude").string(), "/nonexistent", platform);
    admin = std::make_unique<cliadmin::CliAdmin>(*cli, *settings, clock, paths.home, cliadmin::VendorHosts{});
    profiles = std::make_unique<accounts::Profiles>(*settings, *admin, clock);
  }
};

}  // namespace

TEST(KeychainPinning, TheNativeKeychainLoginIsCopiedUnderThePinnedFoldersService) {
  Pinning p;
  const std::string secret = R"({"claudeAiOauth":{"accessToken":"kc-token","expiresAt":0}})";
  p.platform.items[accounts::NATIVE_SERVICE] = {secret, "me@mac"};
  Json pin = p.profiles->autopin_main();
  EXPECT_EQ(pin, Json::parse(R"({"pinned":true,"needs_login":false})"));
  const std::string dir = (p.paths.accounts / "main").string();
  ASSERT_TRUE(p.platform.items.count(accounts::keychain_service(dir)));
  EXPECT_EQ(p.platform.items[accounts::keychain_service(dir)].secret, secret);
  EXPECT_EQ(p.platform.items[accounts::keychain_service(dir)].account, "me@mac");
  EXPECT_FALSE(fs::exists(p.paths.accounts / "main/.credentials.json"));  // nothing in the clear
  EXPECT_EQ(p.profiles->list()["main"]["logged_in"], true);
  EXPECT_EQ(p.profiles->token(dir).first, "kc-token");
}

TEST(KeychainPinning, WithoutAnyNativeLoginThePinnedFolderWaitsForASignIn) {
  Pinning p;
  EXPECT_EQ(p.profiles->autopin_main(), Json::parse(R"({"pinned":true,"needs_login":true})"));
  EXPECT_TRUE(p.platform.items.empty());
  // Pinned once: a second call changes nothing.
  EXPECT_EQ(p.profiles->autopin_main(), Json::parse(R"({"pinned":false,"needs_login":false})"));
  EXPECT_EQ(p.profiles->list()["main"]["logged_in"], false);
}
