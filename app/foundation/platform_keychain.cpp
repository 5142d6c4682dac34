// The keychain of the POSIX provider. Only macOS has one; its Security-framework form is
// not part of this build, so every POSIX system here answers as one without a keychain
// and the CLI's credential files apply.
#include "foundation/platform.hpp"

namespace mossdeck {

std::optional<KeychainItem> PosixPlatform::keychain_read(const std::string& service) {
  (void)service;
  return std::nullopt;
}

bool PosixPlatform::keychain_write(const std::string& service, const KeychainItem& item, std::string& error) {
  (void)service;
  (void)item;
  error = "no keychain on this system";
  return false;
}

}  // namespace mossdeck
