// Transcript records read over simdjson's tree instead of a Json, an order of magnitude
// faster. Each helper answers what the Json reading would, or says that it cannot (and
// the line is then read the plain way): a member that occurs twice counts with its last
// value, as Json keeps it; where the two could differ (a number written out as text),
// the helper gives up.
#pragma once

#include <simdjson.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mossdeck::sessions::records {

namespace dom = simdjson::dom;

using Element = std::optional<dom::element>;

//! `v` is the string `s`.
inline bool is_text(const Element& v, std::string_view s) {
  std::string_view t;
  return v && !v->get_string().get(t) && t == s;
}

//! A member as text::str writes it: a string as it is, a boolean as True or False, null,
//! an object, an array or nothing as "". False for a number.
inline bool text_of(const Element& v, std::string& out) {
  out.clear();
  if (!v) return true;
  switch (v->type()) {
    case dom::element_type::STRING:
      out = std::string(v->get_string().value_unsafe());
      return true;
    case dom::element_type::BOOL:
      out = v->get_bool().value_unsafe() ? "True" : "False";
      return true;
    case dom::element_type::NULL_VALUE:
    case dom::element_type::ARRAY:
    case dom::element_type::OBJECT:
      return true;
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return false;
  }
  return false;
}

//! The members `keys` of an object, each its last value; false when `v` is no object.
template <std::size_t N>
bool members(const dom::element& v, const std::array<std::string_view, N>& keys, std::array<Element, N>& out) {
  dom::object obj;
  if (v.get_object().get(obj)) return false;
  for (dom::key_value_pair kv : obj)
    for (std::size_t i = 0; i < N; ++i)
      if (kv.key == keys[i]) out[i] = kv.value;
  return true;
}

}  // namespace mossdeck::sessions::records
