// Reading the CLI's `mcp list` output, and the names `mcp add` keeps.
#include <gtest/gtest.h>

#include "accounts/mcp.hpp"

using namespace mossdeck::accounts;
using Json = nlohmann::ordered_json;

TEST(McpList, LinesBecomeServerEntries) {
  struct Case {
    std::string line;
    Json entry;
  } cases[] = {
      {"github: https://api.example.com/mcp (HTTP) - ✔ Connected",
       Json::parse(R"({"name":"github","url":"https://api.example.com/mcp","type":"HTTP","claudeai":false,
                       "connected":true,"needs_auth":false})")},
      {"  linear: https://mcp.linear.app/sse (SSE) - ⚠ Needs authentication  ",
       Json::parse(R"({"name":"linear","url":"https://mcp.linear.app/sse","type":"SSE","claudeai":false,
                       "connected":false,"needs_auth":true})")},
      // Both words: both flags.
      {"x: http://127.0.0.1:9/mcp - Connected, AUTH pending",
       Json::parse(R"({"name":"x","url":"http://127.0.0.1:9/mcp","type":"","claudeai":false,
                       "connected":true,"needs_auth":true})")},
      // Connectors that come with the account on the web app; the name holds blanks.
      {"claude.ai Gmail: https://gmail.mcp.claude.com/mcp - ✗ Failed to connect",
       Json::parse(R"({"name":"claude.ai Gmail","url":"https://gmail.mcp.claude.com/mcp","type":"","claudeai":true,
                       "connected":false,"needs_auth":false})")},
      // The name is the shortest text up to a colon that lets the rest fit.
      {"a:b: https://h.example/ (HTTP) - ✔ Connected",
       Json::parse(R"({"name":"a:b","url":"https://h.example/","type":"HTTP","claudeai":false,
                       "connected":true,"needs_auth":false})")},
      {"Checking MCP server health…", nullptr},
      {"", nullptr},
      {"local: npx some-server  - ✔ Connected", nullptr},
      {"nohyphen: https://h.example/ (HTTP) ✔ Connected", nullptr},
      {": https://h.example/ - ok", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mcp_line(c.line), c.entry) << c.line;
}

TEST(McpList, AWholeOutputKeepsOnlyRemoteServersInOrder) {
  Json servers = parse_mcp_list(
      "Checking MCP server health…\n\nb: https://b.example/ (HTTP) - ✔ Connected\nlocal: cmd  - ✔ Connected\n"
      "a: https://a.example/ (HTTP) - ⚠ Needs authentication\n");
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0]["name"], "b");
  EXPECT_EQ(servers[1]["name"], "a");
}

TEST(McpNames, KeepAsciiLettersDigitsUnderscoreAndHyphenUpToForty) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"my server!", "myserver"},
      {"git_hub-2", "git_hub-2"},
      {"한글이름x", "x"},
      {"--rf", "--rf"},  // cleaning keeps it; adding refuses it
      {std::string(50, 'a'), std::string(40, 'a')},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_mcp_name(c.in), c.out) << c.in;
}
