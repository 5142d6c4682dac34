// Uploads: data URLs from the card form, stored under the uploads folder.
#include "assets/assets.hpp"

#include "assets/texts.hpp"
#include "foundation/text.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cctype>
#include <cerrno>

namespace mossdeck::assets {

namespace {

constexpr const char* DATA_PREFIX = "data:";
constexpr const char* BASE64_MARK = ";base64,";
constexpr const char* BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool mime_char(char c) {
  // isalnum is undefined for negative values, which a plain char above 127 can be, hence the cast.
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '.' || c == '+' || c == '/' || c == '-';
}

//! A letter, digit or underscore in the Unicode sense (what a name keeps as it is).
bool word_char(char32_t c) {
  if (c == U'_') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Also gives -1 for '=', so decode_base64 has to test for padding before it asks for a value.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // write may take fewer bytes than asked, so each round resumes at `off`; an interrupted call
    // is simply repeated.
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure too, otherwise the loop could spin without progress.
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<DataUrl> parse_data_url(const std::string& data) {
  if (!text::starts_with(data, DATA_PREFIX)) return std::nullopt;
  std::size_t i = std::char_traits<char>::length(DATA_PREFIX);
  std::size_t j = i;
  while (j < data.size() && mime_char(data[j])) ++j;
  // The mark must follow the media type at once. The scan stops at the first ';', so
  // "data:text/plain;charset=utf-8;base64,QQ==" is refused, while "data:;base64,QQ==" passes with
  // an empty type.
  if (data.compare(j, std::char_traits<char>::length(BASE64_MARK), BASE64_MARK) != 0) return std::nullopt;
  std::size_t body = j + std::char_traits<char>::length(BASE64_MARK);
  if (body >= data.size()) return std::nullopt;
  return DataUrl{data.substr(i, j - i), data.substr(body)};
}

std::optional<std::string> decode_base64(const std::string& text) {
  // Line breaks and other characters outside the alphabet are skipped; padding must be
  // complete and only at the end.
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // `buf` collects six bits per character and `bits` counts those not yet written out. For "QQ==",
  // two values of 16 make 1040 with 12 bits; shifting right by 4 gives 65, the byte 'A'. Older
  // high bits may fall off the top of `buf`, since the mask keeps only the byte wanted.
  unsigned buf = 0;
  int bits = 0;
  std::size_t chars = 0, pad = 0;
  for (char c : text) {
    if (c == '=') {
      ++pad;
      continue;
    }
    int v = b64_value(c);
    if (v < 0) continue;
    if (pad) return std::nullopt;  // data after padding
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    ++chars;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xFF));
    }
  }
  // One character over a multiple of four holds six bits, too few for a byte. The sum refuses
  // missing padding, as in "QUI", and the last test refuses surplus padding that still adds up, as
  // in "QUJD====".
  if (chars % 4 == 1 || (chars + pad) % 4 != 0 || pad > 2) return std::nullopt;
  return out;
}

std::string encode_base64(const std::string& bytes) {
  std::string out;
  // This is the exact output length, a partial group counting as a full one: 4 bytes give 6 / 3 *
  // 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(BASE64_ALPHABET[(v >> s) & 63]);
  }
  // One or two bytes are left over and are padded with zero bits on the right. The single byte 'A'
  // (65) gives the values 16 and 16, so "QQ==".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(BASE64_ALPHABET[(v >> 18) & 63]);
    out.push_back(BASE64_ALPHABET[(v >> 12) & 63]);
    out.push_back(rest == 2 ? BASE64_ALPHABET[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string upload_base(const std::string& name) {
  std::string ext = fs::path(name).extension().string();
  // The extension is a suffix of the name, so cutting by its byte length is exact. Decoding comes
  // after the cut so that word_char judges whole characters, not bytes.
  std::u32string stem = text::decode(std::string_view(name).substr(0, name.size() - ext.size()));
  std::u32string out;
  // A run of replaced characters becomes one underscore: "my report (1).pdf" gives "my_report_1_".
  // A '/' is replaced as well, so folders in the name do not survive.
  bool in_run = false;
  for (char32_t c : stem) {
    if (word_char(c) || c == U'.' || c == U'-') {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back(U'_');
      in_run = true;
    }
  }
  std::string base = text::head(text::encode(out), UPLOAD_BASE_CHARS);
  // The fallback serves an empty stem only; a stem of nothing but symbols has already become "_".
  return base.empty() ? UPLOAD_FALLBACK_BASE : base;
}

// The name's own extension wins over the media type: "Photo.PNG" sent as text/plain gives ".png".
// The media type counts only when the name has none.
std::string upload_ext(const std::string& name, const std::string& mime) {
  std::string ext = text::lower(fs::path(name).extension().string());
  if (!ext.empty()) return ext;
  std::string m = text::lower(mime);
  for (const auto& me : MIME_EXTS)
    if (m == me.mime) return me.ext;
  // An empty result is in no table, so accepted_ext refuses it.
  return text::starts_with(m, "text/") ? ".txt" : "";
}

bool accepted_ext(const std::string& ext) {
  for (const char* e : UPLOAD_EXTS)
    if (ext == e) return true;
  return false;
}

std::optional<fs::path> store_exclusive(const fs::path& dir, const std::function<std::string(const std::string&)>& make_name,
                                        const std::string& bytes, const RandomHex& random) {
  std::error_code ec;
  // The error is not looked at here: if the folder is still missing, the open below fails and ends
  // the call.
  fs::create_directories(dir, ec);
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    std::string name = make_name(random(NAME_RANDOM_BYTES));
    // A stored name is one component, whatever the parts it was made of.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
      return std::nullopt;
    fs::path target = dir / name;
    // O_EXCL makes the test for a free name and the creation one step, so an existing file or link
    // is never overwritten. Mode 0600 keeps the file to its owner.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Only a taken name is worth another attempt; other errors would meet the next name too.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return std::nullopt;
    bool ok = write_all(fd, bytes);
    // close stands first so that it runs even after a failed write; its own error also counts, as
    // some file systems report lost data only then.
    ok = ::close(fd) == 0 && ok;
    // A partly written file must not stay behind under a name that looks complete.
    if (!ok) {
      ::unlink(target.c_str());
      return std::nullopt;
    }
    return target;
  }
  return std::nullopt;
}

Upload save_upload(const fs::path& uploads, const std::string& data_url, const std::string& name, const RandomHex& random) {
  Upload up;
  if (name.find('\0') != std::string::npos) return up;
  auto parsed = parse_data_url(data_url);
  // A malformed URL, bad base64, an empty file or a NUL in the name returns `up` without setting
  // an error text; only the format and size refusals set one.
  if (!parsed) return up;
  std::string ext = upload_ext(name, parsed->mime);
  // Checked before decoding, so a refused format costs no decoding of a large body.
  if (!accepted_ext(ext)) {
    std::string what = !ext.empty() ? ext : !parsed->mime.empty() ? parsed->mime : "?";
    up.error = std::string(UNSUPPORTED_HEAD) + what + UNSUPPORTED_TAIL;
    return up;
  }
  auto bytes = decode_base64(parsed->base64);
  if (!bytes || bytes->empty()) return up;
  // The limit applies to the decoded bytes: 30000000 of them arrive as 40000000 base64 characters.
  if (bytes->size() > UPLOAD_MAX_BYTES) {
    up.error = TOO_BIG;
    return up;
  }
  std::string base = upload_base(name);
  // When storing fails, the path stays empty and no error text is set.
  up.path = store_exclusive(
      uploads, [&](const std::string& rnd) { return base + "_" + rnd + ext; }, *bytes, random);
  return up;
}

}  // namespace mossdeck::assets
