// The Secret Service provider of the credential store (libsecret over the session bus).
//
// Items live in the default collection, one per vault entry, with the attribute `entry`
// holding the entry's id under this program's schema. Only an unlocked default collection
// is used: unlocking would put a password prompt in front of the user (or hang a headless
// server), so a locked one counts as unreachable, and no call here ever asks to unlock.
// libsecret's synchronous calls are serialised by one mutex; the service connection is
// opened once and kept.
#include "credential_store.hpp"

#include <libsecret/secret.h>

namespace mossdeck::vault {

namespace {

//! The schema of our items: the vault entry's id.
const SecretSchema& vault_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.mossdeck.Vault";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

constexpr const char* NO_BUS = "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
constexpr const char* NO_COLLECTION = "the Secret Service has no default collection";
constexpr const char* LOCKED = "the default collection is locked";
constexpr const char* CONTENT_TYPE = "text/plain";

//! Owns a GError and gives its message.
struct Err {
  GError* e = nullptr;
  ~Err() {
    if (e) g_error_free(e);
  }
  std::string text(const char* fallback) const { return e && e->message ? e->message : fallback; }
};

//! A table of attributes for one entry id.
struct Attributes {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  explicit Attributes(const std::string* id) {
    if (id) g_hash_table_insert(table, const_cast<char*>("entry"), const_cast<char*>(id->c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
};

class SecretServiceStore : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string bus) : bus_(std::move(bus)) {}
  ~SecretServiceStore() override {
    if (service_) g_object_unref(service_);
  }

  bool put(const std::string& id, const std::string& label, const std::string& value, std::string& error) override {
    std::lock_guard<std::mutex> hold(mu_);
    SecretCollection* coll = unlocked_default(error);
    if (!coll) return false;
    Attributes attrs(&id);
    SecretValue* v = secret_value_new(value.data(), static_cast<gssize>(value.size()), CONTENT_TYPE);
    Err err;
    SecretItem* item = secret_item_create_sync(coll, &vault_schema(), attrs.table, label.c_str(), v,
                                               SECRET_ITEM_CREATE_REPLACE, nullptr, &err.e);
    secret_value_unref(v);
    g_object_unref(coll);
    if (!item) {
      error = err.text("the Secret Service refused the item");
      return false;
    }
    g_object_unref(item);
    return true;
  }

  Lookup get(const std::set<std::string>& ids) override {
    std::lock_guard<std::mutex> hold(mu_);
    Lookup out;
    std::string error;
    SecretService* svc = connect(error);
    if (!svc || ids.empty()) {
      out.reachable = svc != nullptr;
      return out;
    }
    // One search for every item of ours, their secrets loaded with it: a listing of many
    // keys costs a few round trips, not a few per key. Items of locked collections come
    // back without a secret and are left out.
    Attributes attrs(nullptr);
    Err err;
    GList* items = secret_service_search_sync(svc, &vault_schema(), attrs.table,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                              nullptr, &err.e);
    if (err.e) return out;
    out.reachable = true;
    for (GList* l = items; l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      GHashTable* a = secret_item_get_attributes(item);
      const char* id = a ? static_cast<const char*>(g_hash_table_lookup(a, "entry")) : nullptr;
      if (id && ids.count(id) && !out.values.count(id)) {
        if (SecretValue* v = secret_item_get_secret(item)) {
          gsize len = 0;
          const gchar* bytes = secret_value_get(v, &len);
          out.values[id] = std::string(bytes, len);
          secret_value_unref(v);
        }
      }
      if (a) g_hash_table_unref(a);
    }
    g_list_free_full(items, g_object_unref);
    return out;
  }

  bool remove(const std::string& id, std::string& error) override {
    std::lock_guard<std::mutex> hold(mu_);
    SecretCollection* coll = unlocked_default(error);
    if (!coll) return false;
    g_object_unref(coll);
    Attributes attrs(&id);
    Err err;
    // Clears only unlocked items; false without an error when there was none.
    secret_service_clear_sync(service_, &vault_schema(), attrs.table, nullptr, &err.e);
    if (err.e) {
      error = err.text("the Secret Service refused the removal");
      return false;
    }
    return true;
  }

 private:
  //! The service with an open session, opened on first use; null when unreachable.
  SecretService* connect(std::string& error) {
    if (bus_.empty()) {
      error = NO_BUS;
      return nullptr;
    }
    if (service_) return service_;
    Err err;
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.e);
    if (!service_) error = err.text("the Secret Service cannot be reached");
    return service_;
  }

  //! The default collection when it is unlocked (a new reference), else null.
  SecretCollection* unlocked_default(std::string& error) {
    SecretService* svc = connect(error);
    if (!svc) return nullptr;
    Err err;
    SecretCollection* coll =
        secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err.e);
    if (!coll) {
      error = err.text(NO_COLLECTION);
      return nullptr;
    }
    if (secret_collection_get_locked(coll)) {
      g_object_unref(coll);
      error = LOCKED;
      return nullptr;
    }
    return coll;
  }

  std::string bus_;
  std::mutex mu_;
  SecretService* service_ = nullptr;
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::string bus_address) {
  return std::make_unique<SecretServiceStore>(std::move(bus_address));
}

}  // namespace mossdeck::vault
