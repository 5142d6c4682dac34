/*
 * Derives keychain service names from configuration folders and screens text before it is used as
 * a CLI argument or a path component.
 */
#include "accounts/rules.hpp"

#include "foundation/crypto.hpp"
#include "foundation/text.hpp"

namespace mossdeck::accounts {

namespace {

constexpr std::size_t SERVICE_HEX = 8;

}  // namespace

std::string keychain_service(std::string_view config_dir) {
  if (config_dir.empty()) return NATIVE_SERVICE;
  // Unicode spellings with the same NFC form share one service, but "/a" and "/a/" hash
  // differently.
  return std::string(NATIVE_SERVICE) + "-" + crypto::sha256_hex(text::nfc(config_dir)).substr(0, SERVICE_HEX);
}

bool plain_argument(std::string_view s) { return !s.empty() && s.front() != '-'; }

bool safe_component(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

}  // namespace mossdeck::accounts
