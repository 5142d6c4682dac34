// The pure rules of the accounts: keychain service names, the sign-in address in a
// terminal's output, aliases and profile ids.
#include <gtest/gtest.h>

#include "accounts/profiles.hpp"
#include "accounts/rules.hpp"

using namespace mossdeck::accounts;
using Json = nlohmann::ordered_json;

TEST(KeychainService, IsTheNativeNameAndEightHexDigitsOfTheNfcPath) {
  struct Case {
    std::string dir, service;
  } cases[] = {
      {"", "Claude Code-credentials"},
      // sha256("/Users/me/.mossdeck/accounts/a1") = 2e67e95b…
      {"/Users/me/.mossdeck/accounts/a1", "Claude Code-credentials-2e67e95b"},
      // A trailing separator is a different text, hence a different service.
      {"/Users/me/.mossdeck/accounts/a1/", "Claude Code-credentials-ec44bbf1"},
      // Decomposed "é" (e + U+0301) is hashed as its composed form, like "/tmp/é".
      {"/tmp/e\xcc\x81", "Claude Code-credentials-ed2fd1a3"},
      {"/tmp/\xc3\xa9", "Claude Code-credentials-ed2fd1a3"},
  };
  for (const auto& c : cases) EXPECT_EQ(keychain_service(c.dir), c.service) << c.dir;
}

TEST(SignInAddress, EndsAtTheFirstBlankOrControlByteAndWaitsForIt) {
  const std::string url = "https://mcp.example.com/authorize?state=x&scope=a%20b";
  struct Case {
    std::string output;
    std::optional<std::string> address;
  } cases[] = {
      // The real CLI's terminal hyperlink with colours.
      {"Open: \x1b]8;;" + url + "\a\x1b[94m" + url + "\x1b[39m\x1b]8;;\a\r\n", url},
      {"go to " + url + " now", url},
      {"go to " + url + "\r\n", url},
      // The address has not ended yet: the rest may come with the next read.
      {"go to " + url.substr(0, 20), std::nullopt},
      {"go to " + url, std::nullopt},
      {"go to https://", std::nullopt},
      {"go to https:", std::nullopt},
      // `https://` alone is no address; a later one is.
      {"https:// then https://b.example/x ", "https://b.example/x"},
      {"http://plain.example/ only\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(address_in(c.output), c.address) << c.output;
}

TEST(SignInAddress, ASplitReadIsTakenWholeOnceItsEndArrives) {
  const std::string url = "https://mcp.example.com/authorize?state=abcdef";
  const std::string link = "\x1b]8;;" + url + "\a\x1b[94m" + url + "\x1b[39m";
  for (std::size_t cut = 1; cut < link.size(); ++cut) {
    std::string buffer = link.substr(0, cut);
    auto first = address_in(buffer);
    // Before the BEL arrives nothing is taken; once it has, the whole address is.
    if (cut <= 5 + url.size()) EXPECT_EQ(first, std::nullopt) << cut;
    else EXPECT_EQ(first, url) << cut;
    buffer += link.substr(cut);
    EXPECT_EQ(address_in(buffer), url) << cut;
  }
}

TEST(Arguments, NamesStartingWithADashNeverStandAlone) {
  struct Case {
    std::string s;
    bool plain;
  } cases[] = {{"github", true}, {"-rf", false}, {"--scope", false}, {"", false}, {"a-b", true}};
  for (const auto& c : cases) EXPECT_EQ(plain_argument(c.s), c.plain) << c.s;
}

TEST(Aliases, AreTrimmedAndCutToTwentyCharacters) {
  struct Case {
    Json in;
    std::string out;
  } cases[] = {
      {"  work  ", "work"},
      {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrst"},
      {"\u3000 회사 계정 \u00a0", "회사 계정"},
      {"가나다라마바사아자차카타파하가나다라마바사", "가나다라마바사아자차카타파하가나다라마바"},
      {R"(say "hi" \ bye)", R"(say "hi" \ bye)"},
      {"   ", ""},
      {42, ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_alias(c.in), c.out) << c.in.dump();
}

TEST(ProfileIds, TakeTheSmallestFreeNumber) {
  struct Case {
    Json accounts;
    std::string next;
  } cases[] = {
      {Json::array(), "a1"},
      {Json::parse(R"([{"id":"a1"},{"id":"a3"}])"), "a2"},
      {Json::parse(R"([{"id":"a2"},{"id":"a1"}])"), "a3"},
      {Json::parse(R"([{"id":"a2"}])"), "a1"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_profile_id(c.accounts), c.next) << c.accounts.dump();
}

TEST(PathIds, ASafeComponentHasNoSeparatorOrDots) {
  struct Case {
    std::string s;
    bool safe;
  } cases[] = {{"a1", true}, {"../x", false}, {"..", false}, {".", false}, {"a/b", false},
               {"a\\b", false}, {std::string("a\0b", 3), false}, {"", false}, {"-proj-x", true}};
  for (const auto& c : cases) EXPECT_EQ(safe_component(c.s), c.safe) << c.s;
}
