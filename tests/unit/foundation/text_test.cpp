/*
 * Checks the text helpers with tables of inputs and expected results: trimming, code-point
 * lengths, invalid bytes, conversions from JSON values and the parser's depth limit. The cases sit
 * on the borders of each rule, so a changed rule shows up as a named input.
 */
#include "foundation/text.hpp"

#include <gtest/gtest.h>

using namespace mossdeck;
using mossdeck::Json;

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  struct Case { std::string in, out; } cases[] = {
      {"  a b  ", "a b"},
      {"\u00a0\u3000제목\u3000", "제목"},
      {"\t\n\r x \v\f", "x"},
      {"", ""},
      {"\u3000\u00a0", ""},
      {"a\u200bb", "a\u200bb"},  // zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
}

TEST(Text, LengthsAndCutsCountCodePoints) {
  // Five syllables of three bytes each: 15 bytes but length 5, and a head of 2 is six bytes.
  std::string ko = "가나다라마";
  EXPECT_EQ(text::length(ko), 5u);
  EXPECT_EQ(text::head(ko, 2), "가나");
  EXPECT_EQ(text::tail(ko, 2), "라마");
  EXPECT_EQ(text::head("ab", 10), "ab");
}

TEST(Text, InvalidUtf8IsDropped) {
  // The bytes ff and fe never occur in UTF-8, and c3 opens a two-byte sequence that the string
  // cuts short.
  std::string bad = "ok\xff\xfe한\xc3";
  EXPECT_EQ(text::valid_utf8(bad), "ok한");
  EXPECT_EQ(text::lower("ÄB\xff"), "äb");
  // dump never throws on bad bytes from files
  EXPECT_NO_THROW(text::dump(Json(bad)));
}

TEST(Text, ToIntFollowsOneRule) {
  // Numbers are cut toward zero, but text must be a whole integer, so 3.9 gives 3 and "3.5"
  // nothing. Twenty nines overflow long long.
  struct Case { Json in; std::optional<long long> out; } cases[] = {
      {Json(3), 3},         {Json("3"), 3},      {Json(" 12 "), 12}, {Json("-5"), -5},
      {Json(3.9), 3},       {Json(-3.9), -3},    {Json(true), 1},    {Json("3.5"), std::nullopt},
      {Json("abc"), std::nullopt}, {Json(""), std::nullopt}, {Json(), std::nullopt},
      {Json::array(), std::nullopt}, {Json("1_000"), 1000}, {Json("99999999999999999999"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text::to_int(c.in), c.out) << c.in.dump();
}

TEST(Text, TruthyMatchesBodyFieldRule) {
  for (const Json& v : {Json(true), Json(1), Json("x"), Json::array({1}), Json{{"a", 1}}, Json("false")})
    EXPECT_TRUE(text::truthy(v)) << v.dump();
  for (const Json& v : {Json(false), Json(0), Json(""), Json::array(), Json::object(), Json(), Json(0.0)})
    EXPECT_FALSE(text::truthy(v)) << v.dump();
}

TEST(Text, CollapseSpace) {
  EXPECT_EQ(text::collapse_space("  a \n\t b\u3000c  "), "a b c");
}

TEST(Text, ParseRefusesNestingThatWouldExhaustTheStack) {
  // A depth of 3 gives `[[[]]]`.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string in;
    bool parses;
  } cases[] = {
      {nested(text::MAX_JSON_DEPTH), true},
      {nested(text::MAX_JSON_DEPTH + 1), false},
      {"{\"a\":" + nested(200000) + "}", false},
      // Brackets inside strings are text, escaped quotes included.
      {"[\"" + std::string(100000, '[') + "\\\"" + std::string(100000, '{') + "\"]", true},
      {"{\"k\":\"]]]]\",\"v\":" + nested(10) + "}", true},
      {"not json", false},
  };
  for (const auto& c : cases) {
    // Bad input comes back as an empty result, not as an exception.
    auto j = text::parse(c.in);
    EXPECT_EQ(j.has_value(), c.parses) << c.in.substr(0, 40);
    if (j) {
      Json copy = *j;  // the copy that recursed once per level
      EXPECT_EQ(copy, *j);
    }
  }
}
