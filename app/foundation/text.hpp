// Text helpers with the semantics the product's texts need.
//
// "N characters" means N Unicode code points, "trim" strips Unicode white space
// (U+00A0 and U+3000 included), lower-casing is Unicode, invalid UTF-8 read from files
// is dropped rather than trusted, and integer conversion of loosely typed JSON values
// follows one rule everywhere (`to_int`). Every module uses these instead of ad hoc
// byte-wise versions, so a Korean title is never cut in the middle of a character.
#pragma once

#include "foundation/json.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mossdeck::text {

//! The text with every invalid UTF-8 sequence removed.
std::string valid_utf8(std::string_view s);
//! Number of code points (invalid bytes count one each).
std::size_t length(std::string_view s);
//! The first `n` code points.
std::string head(std::string_view s, std::size_t n);
//! The last `n` code points.
std::string tail(std::string_view s, std::size_t n);
//! True for a Unicode white-space code point.
bool is_space(char32_t c);
//! Strip Unicode white space from both ends.
std::string trim(std::string_view s);
//! Strip Unicode white space from the start.
std::string ltrim(std::string_view s);
//! Strip Unicode white space from the end.
std::string rtrim(std::string_view s);
//! True when the text is empty or white space only.
bool is_blank(std::string_view s);
//! Every run of white space collapsed to one blank, ends trimmed.
std::string collapse_space(std::string_view s);
//! Unicode lower case.
std::string lower(std::string_view s);
//! Unicode NFC normal form (invalid input is returned with invalid bytes dropped).
std::string nfc(std::string_view s);
//! Decode UTF-8 to code points (invalid bytes dropped).
std::u32string decode(std::string_view s);
//! Encode code points as UTF-8.
std::string encode(std::u32string_view s);
//! True when `s` begins with `prefix`.
inline bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
//! True when `s` ends with `suffix`.
inline bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
//! Split on a separator character (empty pieces kept).
std::vector<std::string> split(std::string_view s, char sep);
//! Replace every occurrence of `from` by `to`.
std::string replace_all(std::string s, std::string_view from, std::string_view to);
//! Lower-case hexadecimal of bytes.
std::string hex(std::string_view bytes);
//! Bytes of a hexadecimal text; nothing when it is not valid hexadecimal.
std::optional<std::string> unhex(std::string_view hex);
//! The value of one hexadecimal digit (either case), or -1.
int hex_digit(char c);

//! Integer conversion of a loosely typed value: integers as they are, reals truncated
//! toward zero, booleans 0/1, texts holding a decimal integer (surrounding white space
//! allowed, optional sign). Anything else gives nothing.
std::optional<long long> to_int(const Json& v);
//! Truth of a body field: present and not false, null, 0, "", [] or {}.
bool truthy(const Json& v);
//! A member as text: texts as they are, numbers and booleans written out, others "".
std::string str(const Json& obj, const std::string& key, const std::string& fallback = "");

//! JSON text, UTF-8 with non-ASCII as it is; invalid bytes are replaced, never thrown on.
std::string dump(const Json& v, int indent = -1);
//! Deepest nesting of arrays and objects that `parse` accepts. Copying, comparing and
//! dumping a value recurse once per level, so a deeper text from outside (a request
//! body, a CLI's line) would overflow a thread's stack; nothing we read nests nearly
//! this deep.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;
//! Parse JSON; nothing when the text is not JSON or nests deeper than MAX_JSON_DEPTH.
std::optional<Json> parse(std::string_view s);

//! The first complete `https://` address in terminal output: it ends at the first blank
//! or control byte (a terminal hyperlink ends its target with BEL, colour codes start with
//! ESC), and is taken only once that byte has arrived, so an address split across reads
//! is never cut short. Nothing while there is none yet.
std::optional<std::string> address_in(std::string_view output);

}  // namespace mossdeck::text
