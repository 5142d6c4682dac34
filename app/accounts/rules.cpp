#include "accounts/rules.hpp"

#include "foundation/crypto.hpp"
#include "foundation/text.hpp"

namespace mossdeck::accounts {

namespace {

constexpr std::string_view URL_START = "https://";
constexpr std::size_t SERVICE_HEX = 8;

//! Where an address stops: blanks, and every control byte (BEL, ESC, CR, LF, DEL).
bool ends_address(unsigned char c) { return c <= 0x20 || c == 0x7f; }

}  // namespace

std::string keychain_service(std::string_view config_dir) {
  if (config_dir.empty()) return NATIVE_SERVICE;
  return std::string(NATIVE_SERVICE) + "-" + crypto::sha256_hex(text::nfc(config_dir)).substr(0, SERVICE_HEX);
}

std::optional<std::string> address_in(std::string_view out) {
  std::size_t from = 0;
  while (true) {
    std::size_t at = out.find(URL_START, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t end = at + URL_START.size();
    while (end < out.size() && !ends_address(static_cast<unsigned char>(out[end]))) ++end;
    if (end == out.size()) return std::nullopt;  // the rest may still be on its way
    if (end > at + URL_START.size()) return text::valid_utf8(out.substr(at, end - at));
    from = end;  // `https://` alone is no address
  }
}

bool plain_argument(std::string_view s) { return !s.empty() && s.front() != '-'; }

bool safe_component(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

}  // namespace mossdeck::accounts
