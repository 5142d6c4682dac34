/*
 * Turns HTTP requests about keys, card approvals and connectors into calls on one shared Service
 * and wraps the JSON they return as replies. The handlers do little checking of their own: a
 * missing text goes on as an empty one, and refusals come back inside the JSON. The Service owns
 * the vault and the connectors but only refers to the settings and the store, which must outlive
 * it.
 */
#include "api.hpp"

#include "foundation/settings.hpp"
#include "foundation/text.hpp"

extern char** environ;

namespace mossdeck::vault {

namespace {
constexpr const char* VAULT_FILE = "vault.json";

//! A body member as text; anything but a text counts as empty.
std::string body_text(const http::Request& rq, const char* key) {
  auto it = rq.body.find(key);
  return it != rq.body.end() && it->is_string() ? it->get<std::string>() : "";
}
}  // namespace

Service::Service(const Paths& paths, Settings& settings, Store& store, Cli& cli, const Clock& clock,
                 CredentialStore& keys, EnvSource env, Continue resume)
    : settings_(settings),
      store_(store),
      vault_(paths.data_dir / VAULT_FILE, keys, clock),
      connectors_(paths.home, settings, cli),
      env_(std::move(env)),
      resume_(std::move(resume)) {}

EnvList process_environment() {
  EnvList out;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    // Splits at the first '=', so a value may hold more of them: `A=b=c` gives name `A` and value
    // `b=c`, and `A=` gives an empty value.
    std::size_t eq = kv.find('=');
    // Without this skip, npos + 1 would wrap to 0 and the whole entry would become both name and
    // value.
    if (eq == std::string::npos) continue;
    out.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return out;
}

namespace api {

http::Reply connected_list(Service& s, const http::Request& rq) {
  return http::json_reply(list_connected(s.vault(), s.connectors(), rq.local));
}

http::Reply key_add(Service& s, const http::Request& rq) {
  return http::json_reply(s.vault().add(body_text(rq, "name"), body_text(rq, "provider"), body_text(rq, "value"), "key", "manual"));
}

http::Reply key_import(Service& s, const http::Request&) {
  return http::json_reply(s.vault().import_secrets(s.settings().runtime().workdir, s.environment()));
}

http::Reply key_import_preview(Service& s, const http::Request&) {
  return http::json_reply(s.vault().import_preview(s.settings().runtime().workdir, s.environment()));
}

http::Reply key_delete(Service& s, const http::Request& rq) { return http::json_reply(s.vault().remove(rq.param("id"))); }

http::Reply card_apply_vault(Service& s, const http::Request& rq) {
  return http::json_reply(apply_card_vault(s.store(), s.vault(), s.resume(), rq.number("id")));
}

http::Reply import_env(Service& s, const http::Request& rq) {
  // Elements that are not texts are dropped. A missing or non-array `keys` leaves the list empty,
  // and the import is still called.
  std::vector<std::string> names;
  if (auto it = rq.body.find("keys"); it != rq.body.end() && it->is_array())
    for (const auto& k : *it)
      if (k.is_string()) names.push_back(k.get<std::string>());
  return http::json_reply(s.vault().import_env(s.settings().runtime().workdir, names));
}

http::Reply mcp_delete(Service& s, const http::Request& rq) {
  return http::json_reply(s.connectors().remove(rq.param("name"), body_text(rq, "scope")));
}

http::Reply mcp_auth(Service& s, const http::Request& rq) {
  return http::json_reply(s.connectors().auth(body_text(rq, "name"), body_text(rq, "scope"), body_text(rq, "token")));
}

}  // namespace api
}  // namespace mossdeck::vault
