// A private session bus with an unlocked Secret Service for the tests of the credential
// store (keyring.sh does the work, so the browser tests share it).
#pragma once

#include "testlib.hpp"

#include <string>
#include <utility>
#include <vector>

namespace mossdeck::testkit {

class KeyringSession {
 public:
  //! Starts the bus and the keyring; `available()` says whether that worked and `why` why not.
  KeyringSession();
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  bool available() const { return !address_.empty(); }
  const std::string& why() const { return why_; }
  //! The bus address to hand a store or a server (`DBUS_SESSION_BUS_ADDRESS`).
  const std::string& address() const { return address_; }
  //! The variable for a server started as a process.
  std::vector<std::pair<std::string, std::string>> env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }
  //! Lock the default collection, as a desktop does when the user locks the keyring.
  bool lock();
  //! Every file the keyring keeps (to prove where values went).
  fs::path keyring_dir() const { return dir_ / "data" / "keyrings"; }

 private:
  TempDir dir_;
  std::string address_, why_;
};

}  // namespace mossdeck::testkit
