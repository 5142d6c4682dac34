// A generic password of a system keychain, as the platform contract hands it out.
#pragma once

#include <string>

namespace mossdeck {

//! The secret of a keychain item and its account attribute.
struct KeychainItem {
  std::string secret;
  std::string account;
};

}  // namespace mossdeck
