// What the CLI's output, the vendor's answers and the user's input turn into.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cliadmin/admin.hpp"
#include "cliadmin/install.hpp"
#include "cliadmin/login.hpp"
#include "cliadmin/models.hpp"
#include "cliadmin/oauth.hpp"
#include "http/client.hpp"
#include "testlib.hpp"

using namespace mossdeck;
using namespace mossdeck::cliadmin;
using mossdeck::testkit::TempDir;

TEST(LoginUrl, EndsAtTheFirstBlankOrControlByte) {
  struct Case {
    std::string line;
    // nullopt means the line holds no address, which the test keeps apart from an empty string.
    std::optional<std::string> url;
  } cases[] = {
      {"visit: https://claude.ai/oauth/authorize?code=true&state=x", "https://claude.ai/oauth/authorize?code=true&state=x"},
      // A styled address ends where the colour code starts; a terminal hyperlink at its BEL.
      {"\x1b[2mhttps://claude.ai/a?b=c\x1b[0m", "https://claude.ai/a?b=c"},
      {"\x1b]8;;https://claude.ai/h\x07\x1b[94mhttps://claude.ai/h\x1b[39m\x1b]8;;\x07", "https://claude.ai/h"},
      {"https:// alone, then https://claude.ai/b", "https://claude.ai/b"},
      {"https://claude.ai/a\x1b", "https://claude.ai/a"},
      {"https://claude.ai/a\r", "https://claude.ai/a"},
      {"go to https://claude.ai/a then press enter", "https://claude.ai/a"},
      {"https://claude.ai/a\tand more", "https://claude.ai/a"},
      {"http://claude.ai/a", std::nullopt},
      {"no address here", std::nullopt},
      {"https:// alone", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(login_url_in(c.line), c.url) << c.line;
}

TEST(LoginOutput, SeesTheUnfinishedCodePromptAndTakesTheFirstUrlOfWholeLines) {
  LoginOutput out;
  out.feed("Opening browser to sign in…\nBrowser didn't open? Use the url below:\n\n\x1b[2mhttps://claude.ai/oau");
  EXPECT_EQ(out.url(), "");  // not a whole line yet
  // This chunk completes the split line and brings a second address; the first one stays.
  out.feed("th?state=1\x1b[0m\n\nhttps://claude.ai/second\n");
  EXPECT_EQ(out.url(), "https://claude.ai/oauth?state=1");
  EXPECT_FALSE(out.needs_code());
  // Waiting for a whole line here would never end, since the prompt's line is not finished until a
  // code has been entered.
  out.feed("Paste code here if prompted > ");  // the real CLI waits here, without a line end
  EXPECT_TRUE(out.needs_code());
}

TEST(LoginOutput, AnUnfinishedLineGivesNoUrlUntilTheOutputEnds) {
  LoginOutput out;
  out.feed("https://claude.ai/x");
  EXPECT_EQ(out.url(), "");
  // finish() treats the leftover tail as a last whole line, so an address with no line break after
  // it is not lost.
  out.finish();
  EXPECT_EQ(out.url(), "https://claude.ai/x");
}

// The word "code" alone is not a request: "code ready" must not match, while "Code: " and "Enter
// your code" do. A loose match would ask the user for a code during an ordinary browser login.
TEST(LoginOutput, CodeRequestWordsInAnyCase) {
  struct Case {
    std::string text;
    bool asks;
  } cases[] = {
      {"PASTE the code", true},          {"Code: ", true},
      {"Enter your code", true},         {"Authorization Code required", true},
      {"Opening browser to sign in", false}, {"Login successful.", false},
      {"code ready", false},
  };
  for (const auto& c : cases) EXPECT_EQ(asks_for_code(c.text), c.asks) << c.text;
}

// Trimming comes before the control character check, and the order matters: "abc\n" passes as
// "abc", but a line break inside, as in "abc\ndef", is refused. Input that trims to nothing gets
// the no-active-login message, not the bad-code one.
TEST(LoginCode, BlankIsNoActiveLoginAndControlCharactersAreRefused) {
  struct Case {
    std::string code;
    std::optional<std::string> sent;
    std::string error;
  } cases[] = {
      {"  abc#def  ", "abc#def", ""},
      {"abc\n", "abc", ""},  // trimmed: the line end the paste brought is not part of it
      {"", std::nullopt, MSG_NO_ACTIVE_LOGIN},
      {" \t\n", std::nullopt, MSG_NO_ACTIVE_LOGIN},
      {"abc\ndef", std::nullopt, MSG_BAD_CODE},
      {"abc\rdef", std::nullopt, MSG_BAD_CODE},
      {"ab\x1b[0mc", std::nullopt, MSG_BAD_CODE},
      {"ab\x7f", std::nullopt, MSG_BAD_CODE},
  };
  for (const auto& c : cases) {
    // A fresh string for each case, because a good code is expected to leave the error empty and
    // an earlier case's message would otherwise show up here.
    std::string error;
    EXPECT_EQ(clean_code(c.code, error), c.sent) << c.code;
    EXPECT_EQ(error, c.error) << c.code;
  }
}

// The third argument is the current time in milliseconds, while expires_in counts seconds: 1000000
// + 100 * 1000 gives the expected expiresAt of 1100000. Scopes, subscription type and the
// unrelated mcpOAuth member must come through untouched, since the result stands in for the whole
// record.
TEST(Credentials, TokenAnswerKeepsEveryOtherMember) {
  Json creds = Json::parse(R"({"claudeAiOauth":{"accessToken":"old","refreshToken":"r1","expiresAt":5,
    "scopes":["user:inference"],"subscriptionType":"max"},"mcpOAuth":{"x":1}})");
  auto next = apply_token_answer(creds, Json::parse(R"({"access_token":"new","refresh_token":"r2","expires_in":100})"),
                                 1000000);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, Json::parse(R"({"claudeAiOauth":{"accessToken":"new","refreshToken":"r2","expiresAt":1100000,
    "scopes":["user:inference"],"subscriptionType":"max"},"mcpOAuth":{"x":1}})"));

  // An answer with only an access token keeps the old refresh token and assumes a lifetime of one
  // hour. Expecting "r1" also shows that the call above returned a changed copy and left creds
  // alone.
  auto kept = apply_token_answer(creds, Json::parse(R"({"access_token":"new"})"), 1000000);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["claudeAiOauth"]["refreshToken"], "r1");
  EXPECT_EQ((*kept)["claudeAiOauth"]["expiresAt"], 1000000 + 3600 * 1000);

  // An error object, an empty token and a non-object all yield no value, so the caller has nothing
  // to write over working credentials.
  EXPECT_FALSE(apply_token_answer(creds, Json::parse(R"({"error":"invalid_grant"})"), 1));
  EXPECT_FALSE(apply_token_answer(creds, Json::parse(R"({"access_token":""})"), 1));
  EXPECT_FALSE(apply_token_answer(creds, Json::parse("[1]"), 1));
}

TEST(Credentials, RewriteIsOwnerOnlyFromCreationAndReplacesTheFileWhole) {
  TempDir d;
  fs::path file = d / ".credentials.json";
  testkit::write_file(file, R"({"claudeAiOauth":{"accessToken":"a"},"other":true})");
  ::chmod(file.c_str(), 0644);
  // With no bits masked, the 0600 checked below can come only from the writer, not from the
  // process's umask or from the 0644 of the file being replaced.
  mode_t before = ::umask(0);  // the widest mask a process may run with
  std::string error;
  Json next = Json::parse(R"({"claudeAiOauth":{"accessToken":"b"},"other":true,"ü":"ß"})");
  // The result is held back until the old umask is restored; a failing ASSERT returns at once and
  // would leave mask 0 set for later tests in this process.
  bool ok = write_credentials(file, next, error);
  ::umask(before);
  ASSERT_TRUE(ok) << error;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*read_credentials(file), next);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(d.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{".credentials.json"}) << "no temporary copy stays beside it";
}

TEST(Credentials, AFailedRewriteLeavesTheFileAsItWas) {
  TempDir d;
  // With no parent folder the write has nowhere to go, and it must say so through both the false
  // result and the error text.
  fs::path file = d / "gone" / ".credentials.json";  // its folder does not exist
  std::string error;
  EXPECT_FALSE(write_credentials(file, Json::object(), error));
  EXPECT_FALSE(error.empty());
}

// A missing or non-numeric expiresAt reads as 0 without losing the token, and a missing or null
// record gives an empty token instead of throwing.
TEST(Credentials, TokenOfTheRecord) {
  struct Case {
    std::string creds;
    std::string access;
    // Millisecond times such as 1700000000000 do not fit in 32 bits.
    long long expires;
  } cases[] = {
      {R"({"claudeAiOauth":{"accessToken":"t","expiresAt":1700000000000}})", "t", 1700000000000},
      {R"({"claudeAiOauth":{"accessToken":"t"}})", "t", 0},
      {R"({"claudeAiOauth":{"accessToken":"t","expiresAt":"soon"}})", "t", 0},
      {R"({"accessToken":"t"})", "", 0},  // the file's record is its member only
      {R"({"claudeAiOauth":null})", "", 0},
  };
  for (const auto& c : cases) {
    // false selects the file's rule, where a top-level accessToken is ignored; true, used below,
    // also accepts the record at the top level.
    OAuthToken t = token_of(oauth_record(Json::parse(c.creds), false));
    EXPECT_EQ(t.access, c.access) << c.creds;
    EXPECT_EQ(t.expires_ms, c.expires) << c.creds;
  }
  // The keychain's text may be the record itself.
  EXPECT_EQ(token_of(oauth_record(Json::parse(R"({"accessToken":"k"})"), true)).access, "k");
  // An empty claudeAiOauth member does not hide a usable top-level record.
  EXPECT_EQ(token_of(oauth_record(Json::parse(R"({"claudeAiOauth":{},"accessToken":"k"})"), true)).access, "k");
}

// A family is the word after "claude-", so "gpt-4o" and "claude-3-opus" add none, though both stay
// in ids, which keeps all ten in input order. Haiku counts even without a date. Within a family
// the latest created_at decides: alpha-3 (March) beats alpha-2 (February).
TEST(Models, FamiliesOrderNewestIdAndAliases) {
  Json data = Json::parse(R"([
    {"id":"claude-opus-4-1","created_at":"2025-08-05T00:00:00Z"},
    {"id":"claude-zeta-1","created_at":"2025-01-01T00:00:00Z"},
    {"id":"claude-fable-5","created_at":"2025-09-01T00:00:00Z"},
    {"id":"claude-fable-5-1","created_at":"2025-09-01T00:00:00Z"},
    {"id":"claude-alpha-2","created_at":"2025-02-01T00:00:00Z"},
    {"id":"claude-alpha-3","created_at":"2025-03-01T00:00:00Z"},
    {"id":"claude-haiku-4-5"},
    {"id":"gpt-4o","created_at":"2025-01-01T00:00:00Z"},
    {"id":"claude-3-opus","created_at":"2024-01-01T00:00:00Z"},
    {"id":"claude-opus-4-5","created_at":"2025-11-01T00:00:00Z"}
  ])");
  Json d = models_from_list(data);
  EXPECT_EQ(d["families"], Json::parse(R"(["haiku","opus","fable","alpha","zeta"])"));
  // First of two equal dates wins; aliased families get no entry.
  EXPECT_EQ(d["arg"], Json::parse(R"({"fable":"claude-fable-5","alpha":"claude-alpha-3","zeta":"claude-zeta-1"})"));
  EXPECT_EQ(d["ids"].size(), 10u);
  EXPECT_EQ(d["ids"][0], "claude-opus-4-1");
  EXPECT_EQ(d["ids"][9], "claude-opus-4-5");
  // Data that is not a list gives an empty family array, not null or an exception.
  EXPECT_EQ(models_from_list(Json("odd"))["families"], Json::array());
}

// The first list is the current ids and the second the ones already seen: c, a, b without b leaves
// c, a, which is returned sorted as a, c.
TEST(Models, NewIdsAreTheUnseenOnesSorted) {
  EXPECT_EQ(new_ids(Json::parse(R"(["c","a","b"])"), Json::parse(R"(["b"])")), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(new_ids(Json::parse(R"(["a"])"), Json::parse(R"(["a"])")).empty());
}

// Parts compare as numbers, so 10 is above 9 where a text comparison would say otherwise. When one
// version is a prefix of the other the shorter is lower, as with "2.1" and "2.1.0". A part that is
// not a number voids the whole version: "2.x.1" ranks below "0.0.1" and "x" equals "".
TEST(Versions, CompareAsIntegerSequences) {
  struct Case {
    std::string a, b;
    int cmp;
  } cases[] = {
      {"2.0.10", "2.0.9", 1}, {"2.0.9", "2.0.10", -1}, {"2.1", "2.1.0", -1}, {"2.1.353", "2.1.353", 0},
      {"2.x.1", "0.0.1", -1}, {"", "0.0.1", -1},      {"x", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.cmp) << c.a << " vs " << c.b;
  EXPECT_EQ(first_version("2.1.353 (Claude Code)\n"), "2.1.353");
  EXPECT_EQ(first_version("v1.2"), "");
}

// The exit code outranks the output: with exit 1 even loggedIn true reads as signed out. With exit
// 0, only an explicit loggedIn false does; a missing flag or text that is not JSON counts as
// signed in.
TEST(Preflight, AuthStatusFields) {
  struct Case {
    int exit;
    std::string out;
    Json fields;
  } cases[] = {
      {0, R"({"loggedIn":true,"email":"a@b.c","subscriptionType":"max","orgName":"O"})",
       Json::parse(R"({"authed":true,"email":"a@b.c","plan":"max","org":"O","method":"subscription"})")},
      {0, R"({"email":"a@b.c","apiKeySource":"ANTHROPIC_API_KEY"})",
       Json::parse(R"({"authed":true,"email":"a@b.c","plan":"","org":"","method":"api_key"})")},
      {0, R"({"loggedIn":false})", Json::parse(R"({"authed":false,"email":"","plan":"","org":"","method":"subscription"})")},
      {0, "Logged in as someone", Json::parse(R"({"authed":true,"email":"","plan":"","org":"","method":""})")},
      {1, R"({"loggedIn":true})", Json::parse(R"({"authed":false,"email":"","plan":"","org":"","method":""})")},
  };
  for (const auto& c : cases) EXPECT_EQ(auth_status_fields(c.exit, c.out), c.fields) << c.out;
}

// The limit counts characters, not bytes, so the 600-byte line keeps 400 bytes and no two-byte
// letter is split. A line of blanks becomes empty.
TEST(InstallLog, TrailingBlanksGoAndLongLinesAreCut) {
  EXPECT_EQ(install_log_text("Installing…  \r"), "Installing…");
  EXPECT_EQ(install_log_text("   "), "");
  std::string long_line;
  for (int i = 0; i < 300; ++i) long_line += "é";
  EXPECT_EQ(install_log_text(long_line), long_line.substr(0, 400));  // 200 characters of two bytes
}

// https may go to any host, but http only to localhost, [::1] or a 127.x.x.x address. The host is
// judged whole: "127.0.0.1.evil.example" merely starts like loopback and is refused, as are a user
// part before the host and a private network address. The port stays in the origin, the query
// stays in the path, and a missing path becomes "/".
TEST(OutboundUrl, PlainHttpOnlyToThisMachine) {
  struct Case {
    std::string url;
    bool ok;
    std::string origin, path;
  } cases[] = {
      {"https://api.anthropic.com/api/oauth/usage", true, "https://api.anthropic.com", "/api/oauth/usage"},
      {"https://h.example:8443", true, "https://h.example:8443", "/"},
      {"http://127.0.0.1:5000/v1/models?limit=100", true, "http://127.0.0.1:5000", "/v1/models?limit=100"},
      {"http://127.8.9.10/x", true, "http://127.8.9.10", "/x"},
      {"http://localhost:1/x", true, "http://localhost:1", "/x"},
      {"http://[::1]:9/x", true, "http://[::1]:9", "/x"},
      {"http://api.anthropic.com/x", false, "", ""},
      {"http://127.0.0.1.evil.example/x", false, "", ""},
      {"http://user@127.0.0.1/x", false, "", ""},
      {"http://10.0.0.1/x", false, "", ""},
      {"ftp://127.0.0.1/x", false, "", ""},
      {"127.0.0.1/x", false, "", ""},
  };
  for (const auto& c : cases) {
    http::UrlParts parts;
    std::string error;
    EXPECT_EQ(http::split_url(c.url, parts, error), c.ok) << c.url;
    // A refused address must carry a reason; its parts are not checked, so the empty origin and
    // path in those cases are only fillers.
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.url;
      continue;
    }
    EXPECT_EQ(parts.origin, c.origin) << c.url;
    EXPECT_EQ(parts.path, c.path) << c.url;
  }
}
