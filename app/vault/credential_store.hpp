// Where key values live: the operating system's credential store, one item per vault
// entry, found by the entry's id.
//
// The vault file holds names and metadata only; every value of kind "key" goes through
// this interface. A store that cannot be reached (no session bus, no Secret Service, a
// locked collection that would need the user to type a password) refuses: nothing is
// ever kept in the clear instead. Implementations are safe to call from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mossdeck::vault {

//! What a lookup of several items found.
struct Lookup {
  bool reachable = false;                     //!< false: nothing could be read
  std::map<std::string, std::string> values;  //!< entry id → value, for the items found
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  //! Store (or replace) the value of entry `id`; `label` is what a keyring manager shows.
  //! False when the store refused or cannot be reached; then `error` says why.
  virtual bool put(const std::string& id, const std::string& label, const std::string& value, std::string& error) = 0;
  //! The values of the entries among `ids` that the store holds.
  virtual Lookup get(const std::set<std::string>& ids) = 0;
  //! Remove the item of entry `id`; true also when there was none. False when the store
  //! cannot be reached.
  virtual bool remove(const std::string& id, std::string& error) = 0;
};

//! A store in memory, for tests: it can be switched to refuse, as an unreachable store does.
class MemoryStore : public CredentialStore {
 public:
  bool put(const std::string& id, const std::string& label, const std::string& value, std::string& error) override;
  Lookup get(const std::set<std::string>& ids) override;
  bool remove(const std::string& id, std::string& error) override;

  //! From now on every call refuses (true) or works (false).
  void set_unreachable(bool on);
  //! Refuse `put` of this one value only (a store that takes some keys and not others).
  void refuse_value(const std::string& value);
  //! Every item, id → value.
  std::map<std::string, std::string> items() const;
  //! Every label, id → label.
  std::map<std::string, std::string> labels() const;

 private:
  mutable std::mutex mu_;
  bool unreachable_ = false;
  std::set<std::string> refused_;
  std::map<std::string, std::string> items_, labels_;
};

//! The Secret Service on the session bus named by `bus_address` (libsecret): items in the
//! default collection. An empty address means no session bus, hence no store.
std::unique_ptr<CredentialStore> make_secret_service_store(std::string bus_address);

//! The session bus address this process was started with ($DBUS_SESSION_BUS_ADDRESS), "" when none.
std::string session_bus_address();

}  // namespace mossdeck::vault
