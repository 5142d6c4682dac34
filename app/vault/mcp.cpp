/*
 * Lists the connectors defined in the CLI's JSON files, removes one by running the CLI, and writes
 * a token into a definition. The files are read afresh on each listing or token change, so edits
 * made by the CLI in between are seen. The scope picks the file and the section in it, while the
 * working folder decides both the project file and the key under `projects`. list_connected joins
 * the connectors with the vault's entries in one answer, leaving values empty unless they are to
 * be revealed.
 */
#include "mcp.hpp"

#include "foundation/cli.hpp"
#include "foundation/process.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "texts.hpp"
#include "vault.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace mossdeck::vault {

namespace {

// Applies to each attempt: a removal that tries with and then without a scope can take about 60
// seconds.
constexpr double REMOVE_TIMEOUT_S = 30;
constexpr std::size_t ERROR_KEEP_CHARS = 200;
constexpr unsigned NEW_FILE_MODE = 0600;
constexpr const char* SERVERS = "mcpServers";
constexpr const char* PROJECTS = "projects";
constexpr const char* BEARER = "Bearer ";
constexpr const char* HEADERS_VARIABLE = "OPENAPI_MCP_HEADERS";
constexpr const char* TIMED_OUT = "timed out";

//! Variable-name fragments of a credential in `env` (upper case), header names in `headers`.
constexpr const char* ENV_CRED[] = {"KEY", "TOKEN", "SECRET", "PASSWORD"};

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 characters pass through
// intact.
std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

//! A configuration file as read: its JSON when readable and parsable, and its bytes' end.
struct ConfigText {
  std::optional<Json> json;
  bool newline_at_end = false;
};

ConfigText read_config_file(const fs::path& file) {
  ConfigText out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string body = ss.str();
  // Taken from the raw bytes, because the parsed JSON no longer tells how the file ended; auth
  // needs it to write the same ending back.
  out.newline_at_end = !body.empty() && body.back() == '\n';
  out.json = text::parse(text::valid_utf8(body));
  return out;
}

//! `obj[key]` when it is an object, else null.
const Json* object_member(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // The pointer leads into `obj`, so it holds only while that JSON lives and is not changed.
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

//! Where the file should be written: a link's target, so the user's link stays a link.
fs::path write_target(const fs::path& file) {
  std::error_code ec;
  // symlink_status looks at the link itself, not at its target. A rename onto the link's own path
  // would turn it into a plain file. If the target cannot be resolved, the given path is used.
  if (fs::is_symlink(fs::symlink_status(file, ec))) {
    fs::path real = fs::weakly_canonical(file, ec);
    if (!ec) return real;
  }
  return file;
}

//! Replace `file` in one step with `content`, keeping its mode (0600 for a new file).
bool replace_config(const fs::path& file, const std::string& content, std::string& why) {
  const fs::path target = write_target(file);
  struct stat st {};
  // The mask drops the file type and keeps the permission bits: 0100644 gives 0644.
  unsigned mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : NEW_FILE_MODE;
  return write_file_atomic(target, content, mode, &why);
}

}  // namespace

// An explicit `type` wins over `transport`, and both win over the guess from `url`. A definition
// with only a `url` gives "http", one with only a `command` gives "stdio".
std::string mcp_transport(const Json& def) {
  if (!def.is_object()) return "stdio";
  std::string t = text::str(def, "type");
  if (t.empty()) t = text::str(def, "transport");
  if (!t.empty()) return t;
  return def.contains("url") && !def["url"].is_null() ? "http" : "stdio";
}

// The first match wins and `env` is searched before `headers`, so a definition with both reports
// the one in `env`. Names match in any case: `openai_api_key` is compared as `OPENAI_API_KEY` and
// contains KEY. A header's value is returned whole, including a `Bearer ` prefix.
std::optional<std::string> mcp_cred(const Json& def) {
  if (!def.is_object()) return std::nullopt;
  if (const Json* env = object_member(def, "env")) {
    for (const auto& [k, v] : env->items()) {
      if (!v.is_string()) continue;
      const std::string up = upper_ascii(k);
      for (const char* f : ENV_CRED)
        if (up.find(f) != std::string::npos) return v.get<std::string>();
    }
  }
  if (const Json* headers = object_member(def, "headers")) {
    for (const auto& [k, v] : headers->items()) {
      if (!v.is_string()) continue;
      const std::string low = lower_ascii(k);
      if (low == "authorization" || low == "x-api-key" || low.find("token") != std::string::npos) return v.get<std::string>();
    }
  }
  return std::nullopt;
}

Connectors::Connectors(fs::path home, Settings& settings, Cli& cli)
    : home_(std::move(home)), settings_(settings), cli_(cli) {}

fs::path Connectors::project_config() const { return settings_.runtime().workdir / ".mcp.json"; }

std::string Connectors::workdir_key() const {
  // The `projects` lookup compares plain text, so the stored spelling comes first; the runtime
  // path stands in only when the setting is empty.
  std::string wd = text::str(settings_.snapshot(), "workdir");
  return wd.empty() ? settings_.runtime().workdir.string() : wd;
}

std::vector<Connector> Connectors::list() const {
  // Filled in step: a missing section is pushed as null so that index i means the same source in
  // both lists. The pointers lead into `user` and `project`, which must live until the loop below
  // is done.
  std::vector<const Json*> sources;
  std::vector<std::string> scopes;
  ConfigText user = read_config_file(user_config());
  ConfigText project = read_config_file(project_config());
  const std::string wd = workdir_key();
  if (user.json && user.json->is_object()) {
    sources.push_back(object_member(*user.json, SERVERS));
    scopes.push_back("user");
    const Json* projects = object_member(*user.json, PROJECTS);
    const Json* mine = projects ? object_member(*projects, wd) : nullptr;
    sources.push_back(mine ? object_member(*mine, SERVERS) : nullptr);
    scopes.push_back("local");
  }
  if (project.json && project.json->is_object()) {
    sources.push_back(object_member(*project.json, SERVERS));
    scopes.push_back("project");
  }
  std::vector<Connector> out;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!sources[i]) continue;
    for (const auto& [name, def] : sources[i]->items()) {
      // The sources were pushed in the order user, local, project, so a name already seen belongs
      // to a scope that takes precedence.
      if (!seen.insert(name).second) continue;
      out.push_back({name, scopes[i], mcp_transport(def), mcp_cred(def)});
    }
  }
  return out;
}

Json Connectors::remove(const std::string& name_in, const std::string& scope) const {
  const std::string name = text::trim(name_in);
  if (name.empty()) return Json{{"ok", false}, {"error", MSG_NAME_REQUIRED}};
  // The CLI would read it as an option, not as the connector's name.
  if (name[0] == '-') return Json{{"ok", false}, {"error", MSG_NAME_DASH}};
  if (!cli_.installed()) return Json{{"ok", false}, {"error", MSG_NO_CLI}};
  std::vector<std::vector<std::string>> tries;
  const std::string bin = cli_.bin();
  // An unknown or empty scope is not passed on; then only the attempt without `-s` is made.
  if (scope == "user" || scope == "local" || scope == "project") tries.push_back({bin, "mcp", "remove", name, "-s", scope});
  tries.push_back({bin, "mcp", "remove", name});
  std::string last;
  // The first attempt that exits with 0 ends the removal. Otherwise each failure overwrites
  // `last`, so the caller sees the reason of the final attempt.
  for (const auto& argv : tries) {
    SpawnOptions o;
    o.argv = argv;
    o.cwd = settings_.runtime().workdir;
    o.env_set = {{"PATH", cli_.path_value()}};
    CaptureResult r = run_capture(o, REMOVE_TIMEOUT_S);
    if (!r.started) {
      last = r.error;
      continue;
    }
    if (r.timed_out) {
      last = TIMED_OUT;
      continue;
    }
    if (r.exit_code == 0) return Json{{"ok", true}};
    std::string err = text::trim(r.err);
    // Standard error is preferred; standard output is used when the CLI wrote nothing there.
    last = err.empty() ? text::trim(r.out) : err;
  }
  std::string msg = text::head(last, ERROR_KEEP_CHARS);
  return Json{{"ok", false}, {"error", msg.empty() ? std::string(MSG_REMOVE_FAILED) : msg}};
}

Json Connectors::auth(const std::string& name_in, const std::string& scope, const std::string& token_in) const {
  const std::string name = text::trim(name_in), token = text::trim(token_in);
  if (name.empty() || token.empty()) return Json{{"ok", false}, {"error", MSG_NAME_TOKEN_REQUIRED}};
  // Only "project" selects the project file. Any other scope, an empty one included, works on the
  // user file.
  const fs::path file = scope == "project" ? project_config() : user_config();
  ConfigText cfg = read_config_file(file);
  const auto not_found = [&] { return Json{{"ok", false}, {"error", MSG_MCP_NOT_FOUND_HEAD + name + MSG_MCP_NOT_FOUND_TAIL}}; };
  // A file that cannot be read or parsed has no definitions, so it is never written.
  if (!cfg.json || !cfg.json->is_object()) return not_found();
  Json& root = *cfg.json;
  Json* servers = nullptr;
  if (scope == "local") {
    const std::string wd = workdir_key();
    // `contains` is asked before each `[]`, because `[]` on a mutable JSON object inserts a null
    // member for a missing key, and that would end up in the file.
    Json* projects = root.contains(PROJECTS) && root[PROJECTS].is_object() ? &root[PROJECTS] : nullptr;
    Json* mine = projects && projects->contains(wd) && (*projects)[wd].is_object() ? &(*projects)[wd] : nullptr;
    servers = mine && mine->contains(SERVERS) && (*mine)[SERVERS].is_object() ? &(*mine)[SERVERS] : nullptr;
  } else {
    servers = root.contains(SERVERS) && root[SERVERS].is_object() ? &root[SERVERS] : nullptr;
  }
  if (!servers || !servers->contains(name) || !(*servers)[name].is_object()) return not_found();
  Json& def = (*servers)[name];
  // A pasted token may already carry the prefix: both `abc` and `Bearer abc` give `Bearer abc`.
  // The comparison is case-sensitive.
  const std::string header = text::starts_with(token, BEARER) ? token : BEARER + token;
  const std::string transport = mcp_transport(def);
  // A `url` member is enough to choose the headers, even when `type` names some other transport.
  if (transport == "http" || transport == "sse" || def.contains("url")) {
    if (!def.contains("headers") || !def["headers"].is_object()) def["headers"] = Json::object();
    def["headers"]["Authorization"] = header;
  } else {
    if (!def.contains("env") || !def["env"].is_object()) def["env"] = Json::object();
    // This kind of connector gets its headers as JSON text in an environment variable. The present
    // text is parsed first so that other headers survive: `{"X-A":"1"}` keeps X-A and gains
    // Authorization. Text that is not a JSON object is replaced.
    Json headers = Json::object();
    if (def["env"].contains(HEADERS_VARIABLE) && def["env"][HEADERS_VARIABLE].is_string())
      if (auto parsed = text::parse(def["env"][HEADERS_VARIABLE].get<std::string>()); parsed && parsed->is_object())
        headers = std::move(*parsed);
    headers["Authorization"] = header;
    def["env"][HEADERS_VARIABLE] = text::dump(headers);
  }
  std::string why;
  if (!replace_config(file, text::dump(root, 2) + (cfg.newline_at_end ? "\n" : ""), why))
    return Json{{"ok", false}, {"error", why}};
  return Json{{"ok", true}, {"transport", transport}};
}

Json list_connected(const Vault& vault, const Connectors& connectors, bool reveal) {
  Json keys = Json::array();
  for (const auto& e : vault.entries()) {
    const Json& f = e.fields;
    // Falls back from `added_at` to `updated_at`, then to 0, so the member is a number in every
    // answer.
    Json added = 0;
    if (f.contains("added_at") && f["added_at"].is_number()) added = f["added_at"];
    else if (f.contains("updated_at") && f["updated_at"].is_number()) added = f["updated_at"];
    std::string kind = text::str(f, "kind");
    keys.push_back(Json{{"id", text::str(f, "id")},
                        {"name", text::str(f, "name")},
                        {"provider", text::str(f, "provider")},
                        {"kind", kind.empty() ? "key" : kind},
                        {"src", text::str(f, "src")},
                        {"value", reveal ? e.value : ""},
                        {"masked", mask_secret(e.value)},
                        {"added_at", added}});
  }
  Json mcp = Json::array();
  for (const auto& c : connectors.list()) {
    // `value` is empty both without a credential and when nothing is revealed; `has_cred` tells
    // the two apart.
    mcp.push_back(Json{{"name", c.name},
                       {"scope", c.scope},
                       {"transport", c.transport},
                       {"has_cred", c.cred.has_value()},
                       {"value", reveal && c.cred ? *c.cred : ""},
                       {"masked", c.cred ? mask_secret(*c.cred) : ""}});
  }
  return Json{{"keys", std::move(keys)}, {"mcp", std::move(mcp)}, {"reveal", reveal}};
}

}  // namespace mossdeck::vault
