/*
 * Sorts free-form model names into price classes and turns token counts into dollars. A name goes
 * through model_key to a key, the key selects a constant price row, and cost applies that row to
 * the four counts. Nothing here changes state, so calls may come in any order.
 */
#include "usage/pricing.hpp"

#include "foundation/text.hpp"

#include <string>

namespace mossdeck::usage {

namespace {

// Dollars per million tokens: input, output, cache read, cache write.
constexpr Price kPriceOpus = {15.0, 75.0, 1.5, 18.75};
constexpr Price kPriceSonnet = {3.0, 15.0, 0.3, 3.75};
constexpr Price kPriceHaiku = {0.8, 4.0, 0.08, 1.0};
constexpr Price kPriceOther = {3.0, 15.0, 0.3, 3.75};

constexpr double kTokensPerUnit = 1'000'000.0;

bool ascii_only(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::string_view key_name(ModelKey key) {
  switch (key) {
    case ModelKey::opus: return "opus";
    case ModelKey::sonnet: return "sonnet";
    case ModelKey::haiku: return "haiku";
    case ModelKey::other: return "other";
  }
  return "other";
}

std::optional<ModelKey> key_from_name(std::string_view name) {
  for (ModelKey k : kAllModelKeys)
    if (key_name(k) == name) return k;
  return std::nullopt;
}

ModelKey model_key(std::string_view name) {
  std::string low;
  if (ascii_only(name)) {
    low.assign(name);
    for (char& c : low)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else {
    // Unicode lower-casing can turn a non-ASCII letter into an ASCII one (KELVIN SIGN).
    low = text::lower(name);
  }
  // The order of this list decides, not the position in the name: a text holding both "haiku" and
  // "opus" yields opus.
  for (ModelKey k : {ModelKey::opus, ModelKey::sonnet, ModelKey::haiku})
    if (low.find(key_name(k)) != std::string::npos) return k;
  return ModelKey::other;
}

const Price& price(ModelKey key) {
  switch (key) {
    case ModelKey::opus: return kPriceOpus;
    case ModelKey::sonnet: return kPriceSonnet;
    case ModelKey::haiku: return kPriceHaiku;
    case ModelKey::other: return kPriceOther;
  }
  return kPriceOther;
}

double cost(ModelKey key, const Tokens& t) {
  const Price& p = price(key);
  // For sonnet, 1,000 input, 2,000 output and 10,000 cache-read tokens give (3,000 + 30,000 +
  // 3,000) / 1,000,000 = 0.036 dollars.
  return (static_cast<double>(t.in) * p.in + static_cast<double>(t.out) * p.out +
          static_cast<double>(t.cr) * p.cr + static_cast<double>(t.cw) * p.cw) /
         kTokensPerUnit;
}

double cost(std::string_view key, const Tokens& t) { return cost(key_from_name(key).value_or(ModelKey::other), t); }

}  // namespace mossdeck::usage
