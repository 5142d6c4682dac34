/*
 * Walks UTF-8 text one code point at a time and, on top of that, converts loosely typed JSON
 * values and parses JSON. Counting, cutting, trimming and decoding all go through `next_cp`, which
 * steps over a bad byte and reports -1; each caller then decides whether that byte is dropped
 * (`lower`, `decode`, `valid_utf8`) or kept and counted (`length`, `head`, `tail`, the trims).
 * JSON text passes a depth check before it reaches the parser. Nothing is shared between calls, so
 * the functions may be called in any order.
 */
#include "foundation/text.hpp"

#include <utf8proc.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace mossdeck::text {

namespace {

// Decode one code point at `i`; on an invalid sequence returns -1 and advances one byte.
long next_cp(std::string_view s, std::size_t& i) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // Advancing even on failure is what lets every loop over `next_cp` end on malformed input.
  if (n <= 0) {
    ++i;
    return -1;
  }
  i += static_cast<std::size_t>(n);
  return cp;
}

// Four bytes hold the longest UTF-8 form. A value above 0x10FFFF encodes to zero bytes, so nothing
// is appended for it.
void append_cp(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

std::string valid_utf8(std::string_view s) {
  // Valid stretches are copied whole: most text is, and ASCII needs no decoding.
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, stretch = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t at = i;
    // `stretch` is where the not yet copied valid text begins. For the bytes `a FF b`, the failure
    // at 1 copies `a` and moves `stretch` to 2, and the final append adds `b`.
    if (next_cp(s, i) < 0) {
      out.append(s.substr(stretch, at - stretch));
      stretch = i;
    }
  }
  out.append(s.substr(stretch));
  return out;
}

std::size_t length(std::string_view s) {
  std::size_t i = 0, n = 0;
  while (i < s.size()) {
    next_cp(s, i);
    ++n;
  }
  return n;
}

// Stops on a code point boundary, so the cut never splits a character. A text shorter than `n`
// comes back whole, and invalid bytes inside the part are kept.
std::string head(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    next_cp(s, i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string tail(std::string_view s, std::size_t n) {
  std::size_t total = length(s);
  if (total <= n) return std::string(s);
  // UTF-8 is decoded from the front, so the start of the tail is found by skipping: with 5 code
  // points and `n` = 2, three are stepped over. `length` and this loop count alike, so `i` stays
  // inside the text.
  std::size_t skip = total - n, i = 0;
  for (std::size_t k = 0; k < skip; ++k) next_cp(s, i);
  return std::string(s.substr(i));
}

bool is_space(char32_t c) {
  // The characters Python's str.isspace() accepts.
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x1F: case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string ltrim(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // `j` looks ahead and `i` follows only after a blank, so the first other code point, or an
    // invalid byte, stays in the result.
    std::size_t j = i;
    long cp = next_cp(s, j);
    if (cp < 0 || !is_space(static_cast<char32_t>(cp))) break;
    i = j;
  }
  return std::string(s.substr(i));
}

std::string rtrim(std::string_view s) {
  // Scans forward and remembers the end of the last code point that is not blank. For `a b`
  // followed by two blanks, `end` stops at 3. An invalid byte counts as text and is kept.
  std::size_t end = 0, i = 0;
  while (i < s.size()) {
    long cp = next_cp(s, i);
    if (cp < 0 || !is_space(static_cast<char32_t>(cp))) end = i;
  }
  return std::string(s.substr(0, end));
}

std::string trim(std::string_view s) { return rtrim(ltrim(s)); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string collapse_space(std::string_view s) {
  std::string out;
  bool pending = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    long cp = next_cp(s, i);
    if (cp >= 0 && is_space(static_cast<char32_t>(cp))) {
      // A blank is only noted here and written before the next visible code point. Leading blanks
      // are not noted because `out` is still empty, and trailing ones are never written.
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Each code point maps to one code point, but its encoded length may differ, so the reserved
    // size is only an estimate.
    long cp = next_cp(s, i);
    if (cp < 0) continue;
    append_cp(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

std::string nfc(std::string_view s) {
  std::string clean = valid_utf8(s);
  utf8proc_uint8_t* out = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(clean.c_str()));
  // A null result means normalizing failed; the cleaned text is the fallback. Otherwise the buffer
  // was allocated by the library and has to be released with `free` after copying.
  if (!out) return clean;
  std::string r(reinterpret_cast<char*>(out));
  std::free(out);
  return r;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    long cp = next_cp(s, i);
    if (cp >= 0) out.push_back(static_cast<char32_t>(cp));
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) append_cp(out, c);
  return out;
}

// There is always at least one piece: an empty text gives one empty piece, and `a,` split on a
// comma gives `a` and an empty one.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position, so the loop below would never finish.
  if (from.empty()) return s;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues after the inserted text, so replacing `a` by `aa` does not match its own output
    // again.
    pos += to.size();
  }
  return s;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps the shift in 0 to 15; a negative `char` would index outside `digits`.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unhex(std::string_view h) {
  // Two digits make one byte, so an odd length is refused. An empty text is valid and gives an
  // empty string, not nothing.
  if (h.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < h.size(); i += 2) {
    int a = hex_digit(h[i]), b = hex_digit(h[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return out;
}

std::optional<long long> to_int(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) return static_cast<long long>(v.get<unsigned long long>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound lies just below 2^63, about 9.22e18, so the cast is always in range; NaN and
    // infinities are refused too. -2.7 becomes -2.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (!v.is_string()) return std::nullopt;
  std::string t = trim(v.get<std::string>());
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i >= t.size()) return std::nullopt;
  long long n = 0;
  for (; i < t.size(); ++i) {
    char c = t[i];
    // An underscore is skipped only between two digits: `1_000` gives 1000, while `_1`, `1_` and
    // `1__0` are refused.
    if (c == '_' && i > 0 && std::isdigit(static_cast<unsigned char>(t[i - 1])) && i + 1 < t.size() &&
        std::isdigit(static_cast<unsigned char>(t[i + 1])))
      continue;
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so `n` never overflows. The largest magnitude accepted is
    // 9223372036854775807, with either sign.
    if (n > (9223372036854775807LL - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return neg ? -n : n;
}

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  // Only the empty text is false; the texts `0` and `false` are true.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

std::string str(const Json& obj, const std::string& key, const std::string& fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  // Booleans are spelled as Python's `str()` writes them. Arrays and objects give the fallback.
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  if (it->is_number()) return it->dump();
  return fallback;
}

std::string dump(const Json& v, int indent) {
  return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace {

//! Whether the brackets outside strings nest at most `limit` deep. Exact for valid JSON;
//! whatever it says of other text, the parser refuses that text anyway.
bool nests_within(std::string_view s, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      // Skips the escaped character, so `\"` does not end the string and a bracket after it is
      // still read as text.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Reached only with `depth` above zero, so a stray closing bracket cannot wrap the unsigned
      // counter.
      --depth;
    }
  }
  return true;
}

}  // namespace

std::optional<Json> parse(std::string_view s) {
  if (!nests_within(s, MAX_JSON_DEPTH)) return std::nullopt;
  // The last argument turns exceptions off: bad text yields a discarded value, which the next line
  // turns into nothing.
  Json j = Json::parse(s.begin(), s.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

namespace {
constexpr std::string_view ADDRESS_START = "https://";
//! Where an address stops: blanks, and every control byte (BEL, ESC, CR, LF, DEL).
bool ends_address(unsigned char c) { return c <= 0x20 || c == 0x7f; }
}  // namespace

std::optional<std::string> address_in(std::string_view out) {
  std::size_t from = 0;
  while (true) {
    std::size_t at = out.find(ADDRESS_START, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t end = at + ADDRESS_START.size();
    while (end < out.size() && !ends_address(static_cast<unsigned char>(out[end]))) ++end;
    if (end == out.size()) return std::nullopt;  // the rest may still be on its way
    // The end test looks at ASCII bytes only, so broken UTF-8 may sit inside the address; it is
    // removed here.
    if (end > at + ADDRESS_START.size()) return valid_utf8(out.substr(at, end - at));
    from = end;  // `https://` alone is no address
  }
}

}  // namespace mossdeck::text
