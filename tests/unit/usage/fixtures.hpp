// Transcript records as the CLI writes them (compact JSON, one per line), for the tests.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace mossdeck::usage::fixtures {

using Json = nlohmann::ordered_json;

//! Options of an assistant record.
struct Turn {
  // 10:00 UTC is 19:00 in Seoul, so the default turn falls on 1 March in both zones.
  std::string ts = "2025-03-01T10:00:00.000Z";
  std::string model = "claude-sonnet-4-5-20250929";
  // `cr` is written as cache_read_input_tokens and `cw` as cache_creation_input_tokens.
  long long in = 0, out = 0, cr = 0, cw = 0;
  int tools = 0;           //!< tool_use blocks
  bool side = false;       //!< isSidechain
  std::string msg_id;      //!< message.id (none when empty)
  std::string request_id;  //!< requestId (none when empty)
};

inline std::string user(const std::string& ts, const std::string& text = "hello") {
  Json r = {{"parentUuid", nullptr}, {"isSidechain", false}, {"type", "user"},
            {"message", {{"role", "user"}, {"content", text}}}, {"uuid", "u1"}};
  // An empty `ts` leaves the member out altogether, which gives a record without a time.
  if (!ts.empty()) r["timestamp"] = ts;
  return r.dump();
}

inline std::string assistant(const Turn& t) {
  // The text block is always there, so `content` is not empty even when `tools` is 0.
  Json content = Json::array({{{"type", "text"}, {"text", "working on it"}}});
  for (int i = 0; i < t.tools; ++i)
    content.push_back({{"type", "tool_use"}, {"id", "toolu_" + std::to_string(i)}, {"name", "Read"}, {"input", {{"file_path", "/a"}}}});
  Json msg = {{"model", t.model}, {"role", "assistant"}, {"content", content},
              {"usage", {{"input_tokens", t.in}, {"cache_creation_input_tokens", t.cw},
                         {"cache_read_input_tokens", t.cr}, {"output_tokens", t.out}}}};
  if (!t.msg_id.empty()) msg["id"] = t.msg_id;
  Json r = {{"parentUuid", "u1"}, {"isSidechain", t.side}, {"message", msg}};
  if (!t.request_id.empty()) r["requestId"] = t.request_id;
  // ordered_json keeps the order of insertion: here `type` and `timestamp` follow `message` in the
  // line, while user() puts `type` ahead of it.
  r["type"] = "assistant";
  if (!t.ts.empty()) r["timestamp"] = t.ts;
  return r.dump();
}

// Each record ends in a newline, the last one included; no records give an empty text.
inline std::string lines(const std::vector<std::string>& records) {
  std::string s;
  for (const auto& r : records) s += r + "\n";
  return s;
}

}  // namespace mossdeck::usage::fixtures
