// A request body as every route reads it: bytes made valid UTF-8 and parsed as JSON by the
// server's own body parser (too deep, too costly or not an object counts as {}), then
// fields read with the shared helpers and the body written back out.
#include "foundation/text.hpp"
#include "http/body.hpp"

#include <cstdint>

using namespace mossdeck;
using mossdeck::Json;

namespace {

//! The library's own parser behind the shared depth check, as bodies were read before.
Json reference(std::string_view raw) {
  if (raw.empty()) return Json::object();
  auto parsed = text::parse(text::valid_utf8(raw));
  return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

//! Bodies this small cost at most a few dozen bytes per byte, well within the allowance
//! every body has, so they must read exactly as the library reads them.
constexpr std::size_t COMPARED_UP_TO = http::BODY_TREE_SLACK / 32;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  Json body = http::parse_body(raw);
  if (!body.is_object()) __builtin_trap();
  if (size <= COMPARED_UP_TO) {
    Json want = reference(raw);
    // Same members in the same order, same kinds of number.
    if (body != want || text::dump(body) != text::dump(want)) __builtin_trap();
  }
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
