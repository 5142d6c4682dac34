// The key vault: vault.json in the data directory, and the key values in the credential store.
//
// vault.json is an array of entries (`id`, `name`, `provider`, `value`, `kind`, `src`,
// `added_at`, `updated_at`, in that order), two-space indented, mode 0600. Entries of kind
// "file" keep the credential file's path as `value`; entries of kind "key" keep their
// value in the credential store only. An old entry that still holds its key in the file
// keeps it there until the store has accepted it, at the next write.
//
// Every change is one read-change-write of the whole file under the vault's one lock, so
// simultaneous requests never lose each other's updates. A change first gives the store
// what it must hold, then writes the file; when the store refuses, nothing is written
// (never a value in the clear instead), and when the file cannot be written, the store is
// put back as it was. Input that is refused leaves vault.json byte for byte as it was. A
// vault.json that cannot be parsed reads as empty and is set aside, not overwritten, by
// the next change.
//
// The store is called under the vault lock (its calls are short D-Bus round trips); the
// database lock is never taken here.
#pragma once

#include "foundation/clock.hpp"
#include "foundation/json.hpp"
#include "foundation/paths.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mossdeck::vault {

class CredentialStore;

//! The server's environment variables, in the order the environment lists them.
using EnvList = std::vector<std::pair<std::string, std::string>>;

//! A key or credential file the scan found; nothing is stored by scanning.
struct Candidate {
  std::string name, provider, kind, value, src;
};

//! One entry with its value read from wherever it lives.
struct Entry {
  Json fields;        //!< the entry as the file has it (an object)
  std::string value;  //!< the key (from the store, or an old entry's file member) or the file's path
};

//! `_mask_secret`: at most 8 characters → "••••"; longer → first 4, "••••", last 2.
std::string mask_secret(const Json& value);
//! `_infer_provider`: the service a variable or file name belongs to, or "".
std::string infer_provider(const std::string& name);
//! `_parse_env_kv`: the keys of a `.env` file (a later line wins); unreadable → none.
std::map<std::string, std::string> parse_env_kv(const fs::path& file);
//! One key of a vault block.
struct VaultOp {
  std::string name, provider, value;
};
//! `parse_vault_ops`: the keys of every vault block in `text`, in order.
std::vector<VaultOp> parse_vault_ops(const std::string& text);
//! True when an environment variable is offered by the scan.
bool secret_env_candidate(const std::string& name, const std::string& value);

class Vault {
 public:
  Vault(fs::path file, CredentialStore& store, const Clock& clock);

  //! `_vault_load`: the entries as the file has them; missing or unparsable → [].
  Json load() const;
  //! Every entry (objects only, in file order) with its value.
  std::vector<Entry> entries() const;
  //! `_vault_add`: `{"ok": true, "id"}`; or `{"ok": false, "error"}` for a missing name or
  //! value, a store that refused the key, or a file that could not be written.
  Json add(const std::string& name, const std::string& provider, const std::string& value,
           const std::string& kind = "key", const std::string& src = "manual");
  //! `_vault_delete`: every entry of that id and its store item.
  Json remove(const std::string& id);
  //! `scan_secrets`: environment variables, then the `.secrets` folders of `workdir`.
  std::vector<Candidate> scan(const fs::path& workdir, const EnvList& env) const;
  //! `import_secrets`: `{"ok": true, "added": [names], "count"}`. Keys the store refused
  //! are skipped and not listed.
  Json import_secrets(const fs::path& workdir, const EnvList& env);
  //! What `import_secrets` would add now (names, providers, kinds, sources; no values):
  //! `{"candidates": [...]}`. Nothing is stored.
  Json import_preview(const fs::path& workdir, const EnvList& env) const;
  //! `import_env_to_vault`: the named keys of `workdir/.env`; `{"added": [names]}`.
  Json import_env(const fs::path& workdir, const std::vector<std::string>& names);

  const fs::path& file() const { return file_; }

 private:
  //! The file's entries and whether it was unparsable (to be set aside before a write).
  struct Loaded {
    Json entries = Json::array();
    bool broken = false;
  };
  Loaded read_locked() const;
  //! Move old values into the store, then write the file; "" or the reason it failed.
  std::string save_locked(Loaded& doc);
  std::string fresh_id(const Json& entries) const;
  //! True when the vault already holds the candidate (a key by name, a file by path).
  static bool known(const Json& entries, const Candidate& c);

  fs::path file_;
  CredentialStore& store_;
  const Clock& clock_;
  mutable std::mutex mu_;  //!< around each read-change-write of the file and the store
};

}  // namespace mossdeck::vault
