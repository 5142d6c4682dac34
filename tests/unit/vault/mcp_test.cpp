// The CLI's MCP connectors: the listing over the three scopes, tokens written into the
// CLI's files in one step, and removal through the (fake) CLI.
#include "vault/credential_store.hpp"
#include "vault/mcp.hpp"
#include "vault/texts.hpp"
#include "vault/vault.hpp"

#include "foundation/cli.hpp"
#include "foundation/platform.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace mossdeck::vault {
namespace {

using testkit::read_file;
using testkit::write_file;

struct McpFixture : ::testing::Test, testkit::TempHome {
  PosixPlatform platform;
  Settings settings{paths, env};
  fs::path fake = testkit::build_dir() / "fake_bin" / "claude";
  Cli cli{fake.string(), "/usr/bin:/bin", platform};
  Connectors mcp{path(), settings, cli};
  fs::path user = path() / ".claude.json";
  fs::path project = work / ".mcp.json";

  McpFixture() { settings.set_workdir(work); }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  //! Names in the folder that are not `keep`.
  static std::vector<std::string> others(const fs::path& dir, const std::set<std::string>& keep) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (!keep.count(e.path().filename().string()) && e.is_regular_file()) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(McpFixture, ListingWalksUserLocalProjectAndTheFirstScopeWins) {
  Json u = {{"numStartups", 3},
            {"mcpServers", {{"figma", {{"url", "https://mcp.figma.example/sse"}, {"headers", {{"Authorization", "Bearer fig-token-123"}}}}},
                            {"shared", {{"command", "npx"}}}}},
            {"projects", {{work.string(), {{"mcpServers", {{"notion", {{"type", "stdio"}, {"command", "n"}, {"env", {{"MODE", "x"}, {"NOTION_API_KEY", "secret_notion_key"}}}}}}}}}}}};
  write_file(user, u.dump());
  write_file(project, Json{{"mcpServers", {{"shared", {{"url", "https://x"}}}, {"sheets", {{"transport", "sse"}, {"url", "u"}, {"env", {{"SHEETS_TOKEN", "from-env-first"}}}, {"headers", {{"x-api-key", "header-second"}}}}}}}}.dump());
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> got;
  for (const auto& c : mcp.list()) got.emplace_back(c.name, c.scope, c.transport, c.cred.value_or("-"));
  using T = std::tuple<std::string, std::string, std::string, std::string>;
  EXPECT_EQ(got, (std::vector<T>{T{"figma", "user", "http", "Bearer fig-token-123"}, T{"shared", "user", "stdio", "-"},
                                 T{"notion", "local", "stdio", "secret_notion_key"},
                                 T{"sheets", "project", "sse", "from-env-first"}}));
}

TEST(McpDefinition, TransportAndCredential) {
  struct Case {
    Json def;
    std::string transport;
    std::optional<std::string> cred;
  } cases[] = {
      {Json("not an object"), "stdio", std::nullopt},
      {{{"url", "https://u"}}, "http", std::nullopt},
      {{{"command", "npx"}}, "stdio", std::nullopt},
      {{{"type", "sse"}, {"transport", "http"}}, "sse", std::nullopt},
      {{{"transport", "ws"}}, "ws", std::nullopt},
      {{{"env", {{"DEBUG", "1"}, {"my_password", "pw-1"}}}}, "stdio", "pw-1"},
      {{{"env", {{"API_KEY", 5}}}, {"headers", {{"X-Auth-Token", "tok"}}}}, "stdio", "tok"},  // numbers are not texts
      {{{"headers", {{"Accept", "x"}, {"AUTHORIZATION", "Bearer b"}}}}, "stdio", "Bearer b"},
      {{{"headers", {{"X-Api-Key", "k"}}}}, "stdio", "k"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp_transport(c.def), c.transport) << c.def.dump();
    EXPECT_EQ(mcp_cred(c.def), c.cred) << c.def.dump();
  }
}

TEST_F(McpFixture, ConnectedRevealsValuesOnlyWhenAsked) {
  ManualClock clock;
  MemoryStore keys;
  Vault vault(paths.data_dir / "vault.json", keys, clock);
  vault.add("GEMINI_API_KEY", "Google", "AIza-the-real-key-99");
  write_file(user, R"({"mcpServers":{"gh":{"url":"https://gh","headers":{"Authorization":"Bearer ghp_secret_value"}},"plain":{"command":"x"}}})");
  Json hidden = list_connected(vault, mcp, false);
  EXPECT_EQ(hidden["reveal"], false);
  EXPECT_EQ(hidden["keys"][0]["value"], "");
  EXPECT_EQ(hidden["keys"][0]["masked"], "AIza••••99");
  EXPECT_EQ(hidden["keys"][0]["added_at"], 1.7e9);
  EXPECT_EQ(hidden["mcp"][0], (Json{{"name", "gh"}, {"scope", "user"}, {"transport", "http"}, {"has_cred", true}, {"value", ""}, {"masked", "Bear••••ue"}}));
  EXPECT_EQ(hidden["mcp"][1]["masked"], "");
  EXPECT_EQ(hidden["mcp"][1]["has_cred"], false);
  EXPECT_EQ(text::dump(hidden).find("the-real-key"), std::string::npos);
  EXPECT_EQ(text::dump(hidden).find("ghp_secret"), std::string::npos);
  Json shown = list_connected(vault, mcp, true);
  EXPECT_EQ(shown["keys"][0]["value"], "AIza-the-real-key-99");
  EXPECT_EQ(shown["mcp"][0]["value"], "Bearer ghp_secret_value");
}

TEST_F(McpFixture, TokenRewriteKeepsOrderModeAndLeavesNoTemporaryFile) {
  const std::string before =
      "{\n  \"zeta\": 1,\n  \"mcpServers\": {\n    \"b\": {\n      \"command\": \"x\"\n    },\n    \"a\": {\n      \"url\": "
      "\"https://a\",\n      \"headers\": {\n        \"X-Other\": \"kept\"\n      }\n    }\n  },\n  \"alpha\": \"한글\"\n}\n";
  write_file(user, before);
  ::chmod(user.c_str(), 0644);
  EXPECT_EQ(mcp.auth(" a ", "user", " tok-123 "), (Json{{"ok", true}, {"transport", "http"}}));
  const std::string want =
      "{\n  \"zeta\": 1,\n  \"mcpServers\": {\n    \"b\": {\n      \"command\": \"x\"\n    },\n    \"a\": {\n      \"url\": "
      "\"https://a\",\n      \"headers\": {\n        \"X-Other\": \"kept\",\n        \"Authorization\": \"Bearer tok-123\"\n      "
      "}\n    }\n  },\n  \"alpha\": \"한글\"\n}\n";
  EXPECT_EQ(read_file(user), want);
  EXPECT_EQ(mode_of(user), 0644u);
  EXPECT_EQ(others(path(), {".claude.json"}), std::vector<std::string>{});
}

TEST_F(McpFixture, BearerPrefixAndTheHeadersVariableOfCommandConnectors) {
  write_file(project, R"({"mcpServers":{"api":{"command":"openapi-mcp","env":{"OPENAPI_MCP_HEADERS":"{\"X-Tenant\":\"t1\"}"}},"web":{"type":"http","url":"https://w"}}})");
  ::chmod(project.c_str(), 0600);
  EXPECT_EQ(mcp.auth("api", "project", "raw-token")["transport"], "stdio");
  EXPECT_EQ(mcp.auth("web", "project", "Bearer already")["ok"], true);
  Json j = Json::parse(read_file(project));
  Json headers = Json::parse(j["mcpServers"]["api"]["env"]["OPENAPI_MCP_HEADERS"].get<std::string>());
  EXPECT_EQ(headers, (Json{{"X-Tenant", "t1"}, {"Authorization", "Bearer raw-token"}}));
  EXPECT_EQ(j["mcpServers"]["web"]["headers"]["Authorization"], "Bearer already");
  EXPECT_EQ(mode_of(project), 0600u);  // a file that had the private mode keeps it
}

TEST_F(McpFixture, LocalScopeIsTheWorkingFoldersEntry) {
  write_file(user, Json{{"mcpServers", {{"n", {{"command", "top"}}}}}, {"projects", {{work.string(), {{"mcpServers", {{"n", {{"command", "mine"}}}}}}}}}}.dump());
  ASSERT_EQ(mcp.auth("n", "local", "t")["ok"], true);
  Json j = Json::parse(read_file(user));
  EXPECT_TRUE(j["projects"][work.string()]["mcpServers"]["n"].contains("env"));
  EXPECT_FALSE(j["mcpServers"]["n"].contains("env"));
}

TEST_F(McpFixture, TokenRefusalsWriteNothing) {
  const std::string good = R"({"mcpServers":{"a":{"url":"https://a"}}})";
  write_file(user, good);
  struct Case {
    std::string name, scope, token, error;
  } cases[] = {
      {"", "user", "t", MSG_NAME_TOKEN_REQUIRED},
      {"a", "user", " ", MSG_NAME_TOKEN_REQUIRED},
      {"missing", "user", "t", "MCP 'missing'를 찾을 수 없습니다."},
      {"a", "local", "t", "MCP 'a'를 찾을 수 없습니다."},    // user-scope only
      {"a", "project", "t", "MCP 'a'를 찾을 수 없습니다."},  // no .mcp.json
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp.auth(c.name, c.scope, c.token), (Json{{"ok", false}, {"error", c.error}})) << c.name << c.scope;
    EXPECT_EQ(read_file(user), good);
  }
  EXPECT_FALSE(fs::exists(project));
  write_file(user, "{\"mcpServers\": {\"a\": {\"url\": \"x\"}}");  // cut short: never written
  EXPECT_EQ(mcp.auth("a", "user", "t")["ok"], false);
  EXPECT_EQ(read_file(user), "{\"mcpServers\": {\"a\": {\"url\": \"x\"}}");
}

struct McpRemoveFixture : McpFixture {
  fs::path log = path() / "fake_log";
  McpRemoveFixture() {
    fs::create_directories(log);
    ::setenv("FAKE_CLAUDE_LOG", log.c_str(), 1);
    ::setenv("HOME", path().c_str(), 1);
  }
  ~McpRemoveFixture() override {
    ::unsetenv("FAKE_CLAUDE_LOG");
  }
  std::vector<Json> starts() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(log)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<Json> out;
    for (const auto& f : files) out.push_back(Json::parse(read_file(f))["argv"]);
    return out;
  }
};

TEST_F(McpRemoveFixture, ARefusedScopedRemovalFallsBackToTheUnscopedOne) {
  if (!fs::exists(fake)) GTEST_SKIP() << "fake CLI not built";
  write_file(user, R"({"mcpServers":{"figma":{"url":"u"},"keep":{"url":"k"}}})");
  EXPECT_EQ(mcp.remove(" figma ", "project"), (Json{{"ok", true}}));
  EXPECT_EQ(starts(), (std::vector<Json>{Json{"mcp", "remove", "figma", "-s", "project"},
                                         Json{"mcp", "remove", "figma"}}));
  EXPECT_EQ(Json::parse(read_file(user))["mcpServers"], (Json{{"keep", {{"url", "k"}}}}));
  Json r = mcp.remove("figma", "user");
  EXPECT_EQ(r, (Json{{"ok", false}, {"error", "No MCP server found with name: \"figma\""}}));
}

TEST_F(McpRemoveFixture, NamesTheCliWouldTakeAsOptionsNeverReachIt) {
  struct Case {
    std::string name, error;
  } cases[] = {{"  ", MSG_NAME_REQUIRED}, {"-s", MSG_NAME_DASH}, {"--help", MSG_NAME_DASH}};
  for (const auto& c : cases) EXPECT_EQ(mcp.remove(c.name, ""), (Json{{"ok", false}, {"error", c.error}})) << c.name;
  EXPECT_TRUE(starts().empty());
  Cli none((path() / "no-such-claude").string(), "/nonexistent", platform);
  Connectors without(path(), settings, none);
  EXPECT_EQ(without.remove("x", ""), (Json{{"ok", false}, {"error", MSG_NO_CLI}}));
}

}  // namespace
}  // namespace mossdeck::vault
