// Request bodies: the object the library's own parser gives (behind the shared depth
// check), repeated keys where that parser puts them, and bodies whose tree would cost far
// more than their size given up.
#include "foundation/text.hpp"
#include "http/body.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace mossdeck;
using namespace mossdeck::http;

namespace {

//! How a body was read before it had a parser of its own.
Json reference(std::string_view raw) {
  if (raw.empty()) return Json::object();
  auto j = text::parse(text::valid_utf8(raw));
  return j && j->is_object() ? std::move(*j) : Json::object();
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  s.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

//! An object holding arrays nested so that the whole body is `levels` deep.
std::string nested(std::size_t levels) { return "{\"a\":" + repeat("[", levels - 1) + repeat("]", levels - 1) + "}"; }

//! `{"<prefix>0":<value>,…}` with `n` keys, then the extra members `tail` (",…" or "").
std::string keyed(std::size_t n, const std::string& prefix, const std::string& value, const std::string& tail = "") {
  std::string s = "{";
  for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"" : "\"") + prefix + std::to_string(i) + "\":" + value;
  return s + tail + "}";
}

//! `{"a":[<piece>,<piece>,…]}` of about `size` bytes.
std::string array_of(std::string_view piece, std::size_t size) {
  std::size_t n = size / (piece.size() + 1);
  std::string s = "{\"a\":[" + std::string(piece);
  s.reserve(size + 16);
  for (std::size_t i = 1; i < n; ++i) (s += ',') += piece;
  return s + "]}";
}

}  // namespace

TEST(Body, ReadsWhatTheLibraryReads) {
  const std::string long_keys = "abcdefghijklmnopqrstuvwxyz-";
  const std::string bodies[] = {
      "", " ", "\n\t ", "{}", " {\"a\":1} \r\n", "[]", "[{\"a\":1}]", "\"text\"", "42", "null", "true",
      // not JSON
      "{", "}", "{\"a\":}", "{\"a\":1,}", "{\"a\":1}{}", "{\"a\":1} x", "{'a':1}", "{\"a\":1 /* note */}",
      "{\"a\":NaN}", "{\"big\":1e400}", "{\"a\":\"\\ud800\"}", "{\"a\":01}", "{\"a\":\"tab\there\"}",
      // every kind of value
      "{\"i\":-9223372036854775808,\"u\":18446744073709551615,\"over\":18446744073709551616,\"f\":-0.0,"
      "\"e\":1.5E-7,\"z\":0,\"t\":true,\"n\":null,\"s\":\"\",\"l\":[],\"o\":{}}",
      "{\"esc\":\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t\",\"u\":\"\\u00e9\\u4e2d\\ud83d\\ude00\",\"nul\":\"\\u0000\","
      "\"직접\":\"가나다\"}",
      "{\"a\":1,\"b\":[1,{\"c\":null},[[]]],\"d\":{\"e\":{\"f\":[\"g\"]}}}",
      // invalid UTF-8 is dropped before parsing, wherever it is
      "{\"a\":\"x\xffy\"}", "\xff{\"a\":1}", "{\"a\xc3\":\"\xe4\xb8\"}", "\xef\xbb\xbf{\"bom\":1}",
      // repeated keys, in small objects and in ones past the index threshold
      "{\"a\":1,\"b\":2,\"a\":3}", "{\"\":1,\"\":2}", "{\"a\":{\"x\":1},\"b\":0,\"a\":[2]}",
      "{\"a\":[1],\"a\":{\"y\":[{\"a\":1,\"a\":2}]},\"a\":null}",
      keyed(16, "k", "0", ",\"k3\":\"16th member repeats\""),
      keyed(17, "k", "0", ",\"k3\":\"after the index\",\"k16\":1,\"k0\":{\"k0\":1}"),
      keyed(200, long_keys, "[1]", ",\"" + long_keys + "7\":2,\"" + long_keys + "199\":{},\"new\":3,\"new\":4"),
      "{\"outer\":" + keyed(40, "k", "null", ",\"k39\":\"last\"") + ",\"outer\":" + keyed(3, "j", "1") + "}",
      // depth
      nested(text::MAX_JSON_DEPTH), nested(text::MAX_JSON_DEPTH + 1),
      "{\"a\":\"" + repeat("[", 300) + "\"}",  // brackets inside a text do not nest
  };
  for (const auto& b : bodies) {
    Json got = parse_body(b);
    Json want = reference(b);
    EXPECT_EQ(text::dump(got), text::dump(want)) << b.substr(0, 200);
    EXPECT_EQ(got, want) << b.substr(0, 200);
    EXPECT_TRUE(got.is_object());
  }
}

TEST(Body, RepeatedKeyKeepsItsFirstPlaceAndTakesTheLastValue) {
  EXPECT_EQ(text::dump(parse_body("{\"a\":1,\"b\":2,\"a\":{\"c\":3}}")), "{\"a\":{\"c\":3},\"b\":2}");
  // Past the index threshold, with the repeats far from their first place.
  Json big = parse_body(keyed(5000, "key-", "0", ",\"key-0\":\"first again\",\"key-4999\":[1],\"key-2500\":true"));
  ASSERT_EQ(big.size(), 5000u);
  std::size_t i = 0;
  for (const auto& [k, v] : big.items()) EXPECT_EQ(k, "key-" + std::to_string(i++));
  EXPECT_EQ(big.begin().value(), "first again");
  EXPECT_EQ(big["key-4999"], Json::array({1}));
  EXPECT_EQ(big["key-2500"], true);
  EXPECT_EQ(big["key-2501"], 0);
}

TEST(Body, NestingPastTheLimitIsAnEmptyObject) {
  Json at_limit = parse_body(nested(text::MAX_JSON_DEPTH));
  ASSERT_EQ(at_limit.size(), 1u);
  std::size_t depth = 1;  // the object itself
  for (const Json* v = &at_limit["a"];; v = &v->front()) {
    ++depth;
    if (v->empty()) break;
  }
  EXPECT_EQ(depth, text::MAX_JSON_DEPTH);
  EXPECT_EQ(parse_body(nested(text::MAX_JSON_DEPTH + 1)), Json::object());
  EXPECT_EQ(
      parse_body("{\"a\":" + repeat("{\"a\":", text::MAX_JSON_DEPTH) + "1" + repeat("}", text::MAX_JSON_DEPTH + 1)),
      Json::object());
}

TEST(Body, TreeMuchCostlierThanItsBodyIsGivenUp) {
  constexpr std::size_t SIZE = 2 << 20;
  // Shapes whose tree costs twenty and more bytes per byte of text: the library's parser
  // reads them (so they are valid), ours gives them up.
  for (const char* piece : {"[]", "{}", "\"\"", "[[]]"}) {
    std::string body = array_of(piece, SIZE);
    EXPECT_EQ(reference(body)["a"].size(), SIZE / (std::strlen(piece) + 1)) << piece;
    EXPECT_EQ(parse_body(body), Json::object()) << piece;
    // The same shape small enough for the allowance every body has is read.
    std::string small = array_of(piece, BODY_TREE_SLACK / 32);
    EXPECT_EQ(parse_body(small), reference(small)) << piece;
  }
  // The densest shapes of plain values stay within the allowance, so they are read.
  struct Cheap {
    std::string name, body;
    std::size_t members;  //!< of the body, or of its array "a"
  } cheap[] = {
      {"one long text", "{\"a\":\"" + std::string(SIZE, 'x') + "\"}", 1},
      {"single digits", array_of("0", SIZE), SIZE / 2},
      {"nulls", array_of("null", SIZE), SIZE / 5},
      {"160,000 keys", keyed(160000, "k", "0"), 160000},
  };
  for (const auto& c : cheap) {
    Json got = parse_body(c.body);
    const Json& counted = got.contains("a") && got["a"].is_array() ? got["a"] : got;
    EXPECT_EQ(counted.size(), c.members) << c.name;
  }
}
