// Model keys, token counts and the price table.
//
// Every model name the CLI reports falls into one of four keys; prices are dollars per
// million tokens, the unit in which the CLI reports a run's cost.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace mossdeck::usage {

//! The price class of a model. The order is the order in which names are tested and
//! the order in which equal totals are listed.
enum class ModelKey : std::uint8_t { opus, sonnet, haiku, other };

//! Number of model keys.
inline constexpr std::size_t kModelKeys = 4;

//! Every key, in order.
inline constexpr std::array<ModelKey, kModelKeys> kAllModelKeys = {ModelKey::opus, ModelKey::sonnet,
                                                                   ModelKey::haiku, ModelKey::other};

//! "opus", "sonnet", "haiku" or "other".
std::string_view key_name(ModelKey key);

//! The key of a key name; nothing for a text that is not one.
std::optional<ModelKey> key_from_name(std::string_view name);

//! The key of a model name: the name lower-cased, then the first of "opus", "sonnet",
//! "haiku" that occurs in it; "other" when none does (also for an empty name).
ModelKey model_key(std::string_view model_name);

//! A token quadruple: fresh input, output, cache read and cache write.
struct Tokens {
  std::int64_t in = 0;  //!< input_tokens
  std::int64_t out = 0; //!< output_tokens
  std::int64_t cr = 0;  //!< cache_read_input_tokens
  std::int64_t cw = 0;  //!< cache_creation_input_tokens

  //! The sum of the four counts.
  std::int64_t total() const { return in + out + cr + cw; }
  Tokens& operator+=(const Tokens& o) {
    in += o.in;
    out += o.out;
    cr += o.cr;
    cw += o.cw;
    return *this;
  }
  bool operator==(const Tokens&) const = default;
};

//! One row of the price table, dollars per million tokens.
struct Price {
  double in;   //!< input
  double out;  //!< output
  double cr;   //!< cache read
  double cw;   //!< cache write
};

//! The price row of a key.
const Price& price(ModelKey key);

//! Estimated dollars of a quadruple at the key's prices.
double cost(ModelKey key, const Tokens& t);

//! The same by key name; a name that is not a key is priced as "other".
double cost(std::string_view key, const Tokens& t);

}  // namespace mossdeck::usage
