// Request bodies: the bytes of a POST made into the JSON object the routes read.
//
// The library's own parser adds each member of an ordered object after a linear search
// for its key, so a body of n members costs n² comparisons; and its tree of small
// containers can cost twenty times the bytes of the text. This parser builds the same
// tree from the library's SAX events: members are appended directly, repeated keys are
// found through a keyed hash index once an object has more than a few members, and a
// body whose tree would cost more than a small multiple of its size is given up.
#pragma once

#include "http/message.hpp"

#include <cstddef>
#include <string_view>

namespace mossdeck::http {

//! Objects with more members than this find repeated keys through a hash index.
inline constexpr std::size_t BODY_INDEX_AFTER = 16;
//! The tree of a body may cost this many times the body's size in bytes…
inline constexpr std::size_t BODY_TREE_FACTOR = 8;
//! …plus this many bytes, so that small bodies of any shape are read.
inline constexpr std::size_t BODY_TREE_SLACK = 1 << 20;

//! The body as the routes read it: invalid UTF-8 dropped, then parsed as JSON; `{}` when
//! empty, not JSON, not an object, nested deeper than text::MAX_JSON_DEPTH, or costlier to
//! hold than BODY_TREE_FACTOR × its size + BODY_TREE_SLACK. A repeated key keeps its first
//! place and takes its last value.
Json parse_body(std::string_view raw);

}  // namespace mossdeck::http
