// The Secret Service provider of the credential store (libsecret over the session bus).
//
// Items live in the default collection, one per vault entry, with the attribute `entry`
// holding the entry's id under this program's schema. Only an unlocked default collection
// is used: unlocking would put a password prompt in front of the user (or hang a headless
// server), so a locked one counts as unreachable, and no call here ever asks to unlock.
// libsecret's synchronous calls are serialised by one mutex; the service connection is
// opened once and kept.
#include "credential_store.hpp"

// The path-level calls (searching and reading secrets without an object per item) are
// marked unstable by libsecret; they have been there unchanged since 0.18.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <vector>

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
    // Every item path of ours in one search, every secret in one read, and the entry id of
    // each path from a cache (a path's attributes are asked for once): a warm listing of
    // many keys costs two round trips, never an object (with its property loads and signal
    // subscriptions) per item. Items of locked collections are left out.
    Attributes all(nullptr);
    Err search_err;
    gchar** unlocked = nullptr;
    if (!secret_service_search_for_dbus_paths_sync(svc, &vault_schema(), all.table, nullptr, &unlocked, nullptr, &search_err.e))
      return out;
    std::vector<std::pair<std::string, std::string>> found;  // path, id
    for (gchar** p = unlocked; p && *p; ++p) {
      std::string id = entry_of(svc, *p);
      if (ids.count(id)) found.emplace_back(*p, id);
    }
    g_strfreev(unlocked);
    out.reachable = true;
    if (found.empty()) return out;
    std::vector<const gchar*> paths;
    for (const auto& f : found) paths.push_back(f.first.c_str());
    paths.push_back(nullptr);
    Err err;
    GHashTable* secrets = secret_service_get_secrets_for_dbus_paths_sync(svc, paths.data(), nullptr, &err.e);
    if (!secrets) {
      out.reachable = false;
      return out;
    }
    for (const auto& [path, id] : found) {
      if (auto* v = static_cast<SecretValue*>(g_hash_table_lookup(secrets, path.c_str()))) {
        gsize len = 0;
        const gchar* bytes = secret_value_get(v, &len);
        out.values[id] = std::string(bytes, len);
      }
    }
    g_hash_table_unref(secrets);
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
    for (auto it = path_ids_.begin(); it != path_ids_.end();) it = it->second == id ? path_ids_.erase(it) : std::next(it);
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

  //! The entry id of an item path: from the cache, else its `Attributes` property.
  std::string entry_of(SecretService* svc, const std::string& path) {
    GDBusProxy* proxy = G_DBUS_PROXY(svc);
    // Paths are the keyring's own: a restarted keyring may give a path to another item.
    gchar* owner = g_dbus_proxy_get_name_owner(proxy);
    std::string now = owner ? owner : "";
    g_free(owner);
    if (now != owner_) {
      path_ids_.clear();
      owner_ = now;
    }
    if (auto it = path_ids_.find(path); it != path_ids_.end()) return it->second;
    Err err;
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path.c_str(), "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err.e);
    if (!reply) return "";
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    const gchar* id = nullptr;
    std::string out;
    if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE("a{ss}")) && g_variant_lookup(boxed, "entry", "&s", &id) && id) out = id;
    if (boxed) g_variant_unref(boxed);
    g_variant_unref(reply);
    if (!out.empty()) path_ids_[path] = out;
    return out;
  }

  std::string bus_;
  std::mutex mu_;
  std::map<std::string, std::string> path_ids_;  //!< item path → entry id, as the items said
  std::string owner_;                            //!< the keyring process the paths belong to
  SecretService* service_ = nullptr;
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::string bus_address) {
  return std::make_unique<SecretServiceStore>(std::move(bus_address));
}

}  // namespace mossdeck::vault
