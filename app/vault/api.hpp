// The vault and connector service and its HTTP handlers (`/api/connected…`,
// `/api/cards/{id}/apply-vault`, `/api/workdir/import-env`).
//
// `GET /api/connected` reveals values only to local requests; `POST /api/connected/key`
// is local only (the route table marks it, so a remote request is refused before its
// body is read). No handler ever writes a key value or token into its answer except the
// local listing, nor into a log.
#pragma once

#include "card_vault.hpp"
#include "http/message.hpp"
#include "mcp.hpp"
#include "vault.hpp"

#include <functional>

namespace mossdeck {
class Cli;
class Settings;
class Store;
}  // namespace mossdeck

namespace mossdeck::vault {

//! The server's environment, read when a scan asks for it.
using EnvSource = std::function<EnvList()>;

//! Everything the routes of the vault and the connectors call.
class Service {
 public:
  Service(const Paths& paths, Settings& settings, Store& store, Cli& cli, const Clock& clock, CredentialStore& keys,
          EnvSource env, Continue resume);

  Vault& vault() { return vault_; }
  Connectors& connectors() { return connectors_; }
  Settings& settings() { return settings_; }
  Store& store() { return store_; }
  EnvList environment() const { return env_ ? env_() : EnvList{}; }
  const Continue& resume() const { return resume_; }

 private:
  Settings& settings_;
  Store& store_;
  Vault vault_;
  Connectors connectors_;
  EnvSource env_;
  Continue resume_;
};

//! Every variable of this process's environment, in its order.
EnvList process_environment();

namespace api {
http::Reply connected_list(Service& s, const http::Request& rq);
http::Reply key_add(Service& s, const http::Request& rq);
http::Reply key_import(Service& s, const http::Request& rq);
http::Reply key_import_preview(Service& s, const http::Request& rq);
http::Reply key_delete(Service& s, const http::Request& rq);
http::Reply card_apply_vault(Service& s, const http::Request& rq);
http::Reply import_env(Service& s, const http::Request& rq);
http::Reply mcp_delete(Service& s, const http::Request& rq);
http::Reply mcp_auth(Service& s, const http::Request& rq);
}  // namespace api

}  // namespace mossdeck::vault
