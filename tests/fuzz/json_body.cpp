// A request body as every route reads it: bytes made valid UTF-8, parsed as JSON (too deep
// or not an object counts as {}), then fields read with the shared helpers and the body
// written back out.
#include "foundation/text.hpp"

#include <cstdint>

using namespace mossdeck;
using text::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto parsed = text::parse(text::valid_utf8(raw));
  Json body = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
  for (const auto& [key, value] : body.items()) {
    text::str(body, key);
    text::to_int(value);
    text::truthy(value);
    Json copy = value;  // what a route that keeps a member does
    (void)copy;
  }
  std::string out = text::dump(body);
  // What we write back must read again (numbers out of range print as null, so the
  // value itself may differ).
  if (!text::parse(out)) __builtin_trap();
  text::trim(text::str(body, "prompt"));
  text::length(out);
  text::head(out, 40);
  return 0;
}
