/*
 * Keeps named credentials in two places, descriptions in a JSON file and key values in a
 * credential store, and finds new ones in environment variables, `.secrets` folders and `.env`
 * files. A change takes `mu_`, reads the file afresh with `read_locked`, edits that array in
 * memory and ends in `save_locked`; no entries are cached between calls. Keys reach the store
 * before the file is written, so a failed write leaves a store change to undo. The free functions
 * do the parsing and filtering for the imports and touch no vault state.
 */
#include "vault.hpp"

#include "credential_store.hpp"
#include "engine/prompt.hpp"
#include "foundation/crypto.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "texts.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace mossdeck::vault {

namespace {

constexpr std::size_t MASK_SHORT = 8;     //!< values this short show no character at all
constexpr std::size_t MASK_HEAD = 4;      //!< characters shown before the bullets
constexpr std::size_t MASK_TAIL = 2;      //!< characters shown after them
constexpr std::size_t ID_BYTES = 6;       //!< an id is 12 hexadecimal digits
constexpr std::size_t ENV_MIN_CHARS = 12; //!< shorter environment values are not offered
constexpr const char* LABEL_PREFIX = "Mossdeck: ";
constexpr const char* BROKEN_SUFFIX = ".broken-";
constexpr const char* SECRETS_DIR = ".secrets";
constexpr const char* PROJECTS_DIR = "projects";
constexpr const char* ENV_FILE = ".env";

//! Name fragments of a variable that holds a secret (`_SECRET_KEYISH`), compared in upper case.
constexpr const char* KEYISH[] = {"API", "KEY", "TOKEN", "SECRET", "PASSWORD", "CREDENTIAL"};
//! Variables of the program itself, never offered.
constexpr const char* OWN_VARIABLES[] = {"QUARRYBOOK_DATA", "MOSSDECK_DATA", "MOSSDECK_PORT"};
// Tested before the KEYISH fragments, so a name such as VSCODE_API_TOKEN is turned down although
// it contains two of them.
constexpr const char* EDITOR_PREFIX = "VSCODE";

//! Provider inference, first matching row wins.
struct ProviderRow {
  const char* provider;
  // Must be lower case: `infer_provider` lowers the name, not the fragment, before it searches.
  std::vector<const char*> fragments;
};
// Row order decides when a name fits two services: one containing both "gemini" and "slack" gives
// Google. The table is built on the first call and shared after that.
const std::vector<ProviderRow>& provider_rows() {
  static const std::vector<ProviderRow> rows = {
      {"Google", {"gcp", "google", "gemini", "sheets", "firebase"}},
      {"OpenAI", {"openai", "gpt", "chatgpt"}},
      {"Slack", {"slack"}},
      {"Notion", {"notion"}},
      {"Figma", {"figma"}},
      {"GitHub", {"github", "gh_"}},
      {"Anthropic", {"anthropic", "claude"}},
  };
  return rows;
}

// Changes the bytes a to z and leaves the rest, so multi-byte UTF-8 characters pass through
// intact.
std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

//! The kind of an entry; one without `kind` is a key.
std::string kind_of(const Json& e) {
  std::string k = text::str(e, "kind");
  return k.empty() ? "key" : k;
}

// A kind other than "file" counts as a key here, so its value is looked for in the store.
bool is_key(const Json& e) { return kind_of(e) != "file"; }

//! An old entry that still holds its key in the file.
bool holds_value(const Json& e) {
  // The order of the tests matters: `e` is const, so the member has to be known to exist before it
  // is indexed, and to be a string before it is read as one.
  return is_key(e) && e.contains("value") && e["value"].is_string() && !e["value"].get<std::string>().empty();
}

// The label goes along with a stored key; lookups and removals use the entry's id instead.
std::string label_for(const std::string& name) { return LABEL_PREFIX + name; }

//! Strip every leading and trailing `q`.
std::string strip_char(const std::string& s, char q) {
  std::size_t b = s.find_first_not_of(q);
  // A string made up of `q` alone, or an empty one, has no first other character; without this
  // return `substr` would throw on npos.
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(q);
  return s.substr(b, e - b + 1);
}

// Directory iteration has no defined order, so the names are sorted to give scans a stable result.
// A folder that cannot be opened yields no names, and an error midway ends the list with what was
// read so far.
std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

//! `_secrets_dirs`: `.secrets` of the working folder, then of each entry of its `projects`.
std::vector<fs::path> secrets_dirs(const fs::path& workdir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (fs::is_directory(workdir / SECRETS_DIR, ec)) out.push_back(workdir / SECRETS_DIR);
  for (const auto& name : sorted_names(workdir / PROJECTS_DIR)) {
    fs::path d = workdir / PROJECTS_DIR / name / SECRETS_DIR;
    // A plain file inside `projects`, or a project without the folder, fails this test and is left
    // out without an error.
    if (fs::is_directory(d, ec)) out.push_back(d);
  }
  return out;
}

//! A fresh entry in the file's member order.
Json new_entry(const std::string& id, const std::string& name, const std::string& provider, const std::string& kind,
               const std::string& value, const std::string& src, double now) {
  Json e = Json::object();
  e["id"] = id;
  e["name"] = name;
  e["provider"] = provider;
  if (kind == "file") e["value"] = value;  // a key's value lives in the store only
  e["kind"] = kind;
  e["src"] = src;
  e["added_at"] = now;
  return e;
}

//! Move a file aside under a name no other file has; false when it could not be moved.
bool set_aside(const fs::path& file, double now, std::string& why) {
  // The clock's time loses its fraction: at 1700000000.7 the first name ends in
  // ".broken-1700000000", the next ones in "-2", "-3" and so on up to "-99".
  const std::string base = file.string() + BROKEN_SUFFIX + std::to_string(static_cast<long long>(now));
  for (int i = 1; i < 100; ++i) {
    fs::path to = i == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(i));
    std::error_code ec;
    // `symlink_status` does not follow links, so a dangling link also counts as taken. The check
    // is needed because a POSIX rename replaces an existing target.
    if (fs::exists(fs::symlink_status(to, ec))) continue;
    fs::rename(file, to, ec);
    if (!ec) return true;
    why = ec.message();
    return false;
  }
  why = "no free name to set the file aside";
  return false;
}

}  // namespace

// A value that is not a string is treated as empty and gives the bullets alone. The bullets are
// the same for each length, so they do not tell how much is hidden: "abcdefghi", nine characters,
// becomes "abcd••••hi".
std::string mask_secret(const Json& value) {
  const std::string s = value.is_string() ? value.get<std::string>() : "";
  if (text::length(s) <= MASK_SHORT) return MASK_BULLETS;
  return text::head(s, MASK_HEAD) + MASK_BULLETS + text::tail(s, MASK_TAIL);
}

std::string infer_provider(const std::string& name) {
  const std::string low = text::lower(name);
  for (const auto& row : provider_rows())
    for (const char* f : row.fragments)
      if (low.find(f) != std::string::npos) return row.provider;
  return "";
}

std::map<std::string, std::string> parse_env_kv(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  std::stringstream ss;
  ss << in.rdbuf();
  for (const auto& raw : text::split(text::valid_utf8(ss.str()), '\n')) {
    std::string line = text::trim(raw);
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first '=', so a value may hold more of them: `A = "x=1"` gives the key `A`
    // with the value `x=1`.
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = text::trim(line.substr(0, eq));
    if (key.empty()) continue;
    // Double quotes go first, then single ones, so `"'a'"` becomes `a` while `'"a"'` keeps its
    // inner double quotes.
    out[key] = strip_char(strip_char(text::trim(line.substr(eq + 1)), '"'), '\'');
  }
  return out;
}

// Reads one key per line, as `name|provider|value` or `name|value`. A line without a '|' is
// skipped, and so is one whose name or value is empty after trimming.
std::vector<VaultOp> parse_vault_ops(const std::string& text_in) {
  std::vector<VaultOp> ops;
  for (const auto& body : engine::vault_blocks(text::valid_utf8(text_in))) {
    for (const auto& raw : text::split(body, '\n')) {
      std::string line = text::trim(raw);
      if (line.empty()) continue;
      std::vector<std::string> parts = text::split(line, '|');
      for (auto& p : parts) p = text::trim(p);
      VaultOp op;
      if (parts.size() >= 3) {
        op.name = parts[0];
        op.provider = parts[1];
        std::string v;
        // A value may itself contain '|', so the fields from the third on are joined again:
        // `n|p|a|b` gives the value `a|b`.
        for (std::size_t i = 2; i < parts.size(); ++i) v += (i > 2 ? "|" : "") + parts[i];
        op.value = text::trim(v);
      } else if (parts.size() == 2) {
        op.name = parts[0];
        // With two fields the provider stays empty; a third field would turn the second one into
        // the provider.
        op.value = parts[1];
      } else {
        continue;
      }
      if (!op.name.empty() && !op.value.empty()) ops.push_back(std::move(op));
    }
  }
  return ops;
}

// The length and space tests drop values unlikely to be keys: 12 characters pass, 11 do not. The
// fragments are compared with an upper-case copy of the name, so `my_api_token` is offered as
// well.
bool secret_env_candidate(const std::string& name, const std::string& value) {
  if (text::length(value) < ENV_MIN_CHARS || value.find(' ') != std::string::npos) return false;
  if (text::starts_with(name, EDITOR_PREFIX)) return false;
  for (const char* own : OWN_VARIABLES)
    if (name == own) return false;
  const std::string up = upper_ascii(name);
  return std::any_of(std::begin(KEYISH), std::end(KEYISH), [&](const char* f) { return up.find(f) != std::string::npos; });
}

// Keeps references to the store and the clock, so both must outlive the vault.
Vault::Vault(fs::path file, CredentialStore& store, const Clock& clock)
    : file_(std::move(file)), store_(store), clock_(clock) {}

// Expects the caller to hold `mu_`. A missing file gives an empty array that is not broken, so the
// first save simply creates it. A file that exists but cannot be opened, or whose JSON is not an
// array, is marked broken for `save_locked` to move away.
Vault::Loaded Vault::read_locked() const {
  Loaded doc;
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // A dangling link counts as present too, because the link itself is examined and not its
    // target.
    doc.broken = fs::exists(fs::symlink_status(file_, ec));  // there but unreadable
    return doc;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = text::parse(text::valid_utf8(ss.str()));
  if (!parsed || !parsed->is_array()) {
    doc.broken = true;
    return doc;
  }
  doc.entries = std::move(*parsed);
  return doc;
}

// Expects the caller to hold `mu_` and to have finished its edits of `doc`, since the array is
// written out whole. An empty string means success.
std::string Vault::save_locked(Loaded& doc) {
  // An old entry's key leaves the file only once the store holds it.
  for (auto& e : doc.entries) {
    if (!e.is_object() || !holds_value(e)) continue;
    std::string why;
    // A refusal here does not fail the save: the value stays in the entry and is tried again at
    // the next write.
    if (store_.put(text::str(e, "id"), label_for(text::str(e, "name")), e["value"].get<std::string>(), why)) e.erase("value");
  }
  std::string why;
  // Has to come before the write, which would otherwise replace the unreadable content. If the
  // move fails, nothing is written.
  if (doc.broken) {
    if (!set_aside(file_, clock_.now(), why)) return why;
    doc.broken = false;
  }
  if (!write_file_atomic(file_, text::dump(doc.entries, 2), 0600, &why)) return why;
  return "";
}

// Draws random ids until one is unused by `entries`. Callers adding several entries must append
// each one before asking for the next id, or it is not taken into account.
std::string Vault::fresh_id(const Json& entries) const {
  std::set<std::string> taken;
  for (const auto& e : entries)
    if (e.is_object()) taken.insert(text::str(e, "id"));
  for (;;) {
    std::string id = crypto::random_hex(ID_BYTES);
    if (!taken.count(id)) return id;
  }
}

Json Vault::load() const {
  std::lock_guard<std::mutex> hold(mu_);
  return read_locked().entries;
}

// Gathers the ids first so that the store is asked once for the whole list. The lock covers just
// the file read inside `load`. A key the store does not return is still listed, with an empty
// value.
std::vector<Entry> Vault::entries() const {
  Json all = load();
  std::set<std::string> ids;
  for (const auto& e : all)
    if (e.is_object() && is_key(e) && !holds_value(e)) ids.insert(text::str(e, "id"));
  Lookup found = store_.get(ids);
  std::vector<Entry> out;
  for (auto& e : all) {
    if (!e.is_object()) continue;
    Entry en;
    if (!is_key(e) || holds_value(e)) {
      en.value = e.contains("value") && e["value"].is_string() ? e["value"].get<std::string>() : "";
    } else if (auto it = found.values.find(text::str(e, "id")); it != found.values.end()) {
      en.value = it->second;
    }
    // Moved last, because the kind and value tests above still read `e`.
    en.fields = std::move(e);
    out.push_back(std::move(en));
  }
  return out;
}

// Adds an entry or updates the one with the same name and kind, so a key and a file may share a
// name. An update keeps the id, and therefore replaces the same store item.
Json Vault::add(const std::string& name_in, const std::string& provider_in, const std::string& value_in,
                const std::string& kind, const std::string& src) {
  const std::string name = text::trim(name_in), value = text::trim(value_in), provider = text::trim(provider_in);
  if (name.empty() || value.empty()) return Json{{"ok", false}, {"error", MSG_NAME_VALUE_REQUIRED}};
  const bool key = kind != "file";
  std::lock_guard<std::mutex> hold(mu_);
  Loaded doc = read_locked();
  // Points into `doc.entries`, where a `push_back` could invalidate it; the append below runs only
  // when this is null.
  Json* existing = nullptr;
  for (auto& e : doc.entries)
    if (e.is_object() && text::str(e, "name") == name && kind_of(e) == (key ? "key" : "file")) {
      existing = &e;
      break;
    }
  const std::string id = existing ? text::str(*existing, "id") : fresh_id(doc.entries);
  // What the store held before, to put back when the file cannot be written.
  std::optional<std::string> before;
  if (key) {
    if (existing) {
      Lookup old = store_.get({id});
      if (auto it = old.values.find(id); it != old.values.end()) before = it->second;
    }
    std::string why;
    // Returns before `doc` is touched, so a refused key leaves the file alone.
    if (!store_.put(id, label_for(name), value, why)) return Json{{"ok", false}, {"error", MSG_STORE_UNREACHABLE}};
  }
  if (existing) {
    Json& e = *existing;
    // An old value must go before `save_locked` runs, which would otherwise find it and put it
    // over the new key just stored.
    if (key) e.erase("value");
    else e["value"] = value;
    // An empty provider means no change, so an update without one keeps the earlier provider.
    e["provider"] = provider.empty() ? text::str(e, "provider") : provider;
    e["updated_at"] = clock_.now();
  } else {
    doc.entries.push_back(new_entry(id, name, provider, key ? "key" : "file", value, src, clock_.now()));
  }
  std::string why = save_locked(doc);
  if (!why.empty()) {
    if (key) {
      std::string ignored;
      // Undo: a replaced key gets its former value back, and a key the store did not have before
      // is taken out again.
      if (before) store_.put(id, label_for(name), *before, ignored);
      else store_.remove(id, ignored);
    }
    return Json{{"ok", false}, {"error", MSG_VAULT_NOT_SAVED + why}};
  }
  return Json{{"ok", true}, {"id", id}};
}

// Splits the array into kept and dropped entries, clears the store item, then writes the kept
// ones. An unknown id returns before the store or the file is touched.
Json Vault::remove(const std::string& id) {
  std::lock_guard<std::mutex> hold(mu_);
  Loaded doc = read_locked();
  Json kept = Json::array();
  std::vector<Json> dropped;
  for (auto& e : doc.entries) {
    if (e.is_object() && text::str(e, "id") == id) dropped.push_back(e);
    else kept.push_back(e);
  }
  if (dropped.empty()) return Json{{"ok", false}, {"error", MSG_NO_SUCH_KEY}};
  // If a dropped key has its value in the store, a store failure must stop the removal. For file
  // entries and keys still held in the file, the store call is a mere attempt whose result is
  // ignored.
  const bool in_store = std::any_of(dropped.begin(), dropped.end(), [](const Json& e) { return is_key(e) && !holds_value(e); });
  std::optional<std::string> before;
  if (in_store) {
    Lookup old = store_.get({id});
    if (auto it = old.values.find(id); it != old.values.end()) before = it->second;
    std::string why;
    if (!store_.remove(id, why)) return Json{{"ok", false}, {"error", MSG_STORE_UNREACHABLE}};
  } else {
    std::string ignored;
    store_.remove(id, ignored);  // an old entry's key may also have reached the store
  }
  doc.entries = std::move(kept);
  std::string why = save_locked(doc);
  if (!why.empty()) {
    std::string ignored;
    if (before) store_.put(id, label_for(text::str(dropped.front(), "name")), *before, ignored);
    return Json{{"ok", false}, {"error", MSG_VAULT_NOT_SAVED + why}};
  }
  return Json{{"ok", true}};
}

// Lists environment variables first, then files, without taking the lock. For a file the
// candidate's value is its path; the contents are not read.
std::vector<Candidate> Vault::scan(const fs::path& workdir, const EnvList& env) const {
  std::vector<Candidate> out;
  for (const auto& [name, value] : env)
    if (secret_env_candidate(name, value)) out.push_back({name, infer_provider(name), "key", value, "env"});
  for (const auto& dir : secrets_dirs(workdir)) {
    for (const auto& name : sorted_names(dir)) {
      std::error_code ec;
      if (name.empty() || name[0] == '.' || !fs::is_regular_file(dir / name, ec)) continue;
      // Resolves links and relative parts, because `known` compares files by path: two links to
      // one file give the same value.
      fs::path real = fs::canonical(dir / name, ec);
      if (ec) continue;
      out.push_back({name, infer_provider(name), "file", real.string(), "file"});
    }
  }
  return out;
}

// Keys match by name alone, so a variable whose value has changed still counts as known. Files
// match by path, so files of the same name in two projects are separate.
bool Vault::known(const Json& entries, const Candidate& c) {
  const bool file = c.kind == "file";
  return std::any_of(entries.begin(), entries.end(), [&](const Json& e) {
    if (!e.is_object()) return false;
    return file ? kind_of(e) == "file" && text::str(e, "value") == c.value : is_key(e) && text::str(e, "name") == c.name;
  });
}

Json Vault::import_preview(const fs::path& workdir, const EnvList& env) const {
  std::vector<Candidate> found = scan(workdir, env);
  Json entries = load();
  Json out = Json::array();
  for (const auto& c : found) {
    if (known(entries, c)) continue;
    // Appended to the local copy so that a repeated candidate is recognised, as it would be in
    // `import_secrets`. A key's value is left empty, since `known` needs just its name.
    entries.push_back(Json{{"name", c.name}, {"kind", c.kind}, {"value", c.kind == "file" ? c.value : ""}});
    out.push_back(Json{{"name", c.name}, {"provider", c.provider}, {"kind", c.kind}, {"src", c.src}});
  }
  return Json{{"candidates", std::move(out)}};
}

Json Vault::import_secrets(const fs::path& workdir, const EnvList& env) {
  std::vector<Candidate> found = scan(workdir, env);
  std::lock_guard<std::mutex> hold(mu_);
  Loaded doc = read_locked();
  Json added = Json::array();
  std::vector<std::string> put_ids;
  for (const auto& c : found) {
    const bool file = c.kind == "file";
    // Checked against the growing array, so a name found twice in one run is added once.
    if (known(doc.entries, c)) continue;
    std::string id = fresh_id(doc.entries);
    if (!file) {
      std::string why;
      if (!store_.put(id, label_for(c.name), c.value, why)) continue;  // never kept in the clear instead
      put_ids.push_back(id);
    }
    doc.entries.push_back(new_entry(id, c.name, c.provider, c.kind, c.value, c.src, clock_.now()));
    added.push_back(c.name);
  }
  // With nothing added the file is not rewritten, and a broken one stays where it is.
  if (!added.empty()) {
    std::string why = save_locked(doc);
    if (!why.empty()) {
      std::string ignored;
      // These ids were drawn new in this run, so the undo does not reach keys of earlier entries.
      for (const auto& id : put_ids) store_.remove(id, ignored);
      return Json{{"ok", false}, {"error", MSG_VAULT_NOT_SAVED + why}, {"added", Json::array()}, {"count", 0}};
    }
  }
  // Taken before `added` is moved into the reply, after which its size would no longer be
  // reliable.
  const std::size_t count = added.size();
  return Json{{"ok", true}, {"added", std::move(added)}, {"count", count}};
}

// Passes each name through `add`, which locks and saves on its own, so one failure does not undo
// the others. Unlike `import_secrets`, this updates a key that already exists. Names absent from
// `.env` or with an empty value are skipped.
Json Vault::import_env(const fs::path& workdir, const std::vector<std::string>& names) {
  auto kv = parse_env_kv(workdir / ENV_FILE);
  Json added = Json::array();
  for (const auto& n : names) {
    auto it = kv.find(n);
    if (it == kv.end() || it->second.empty()) continue;
    if (text::truthy(add(n, "", it->second, "key", "env").value("ok", Json(false)))) added.push_back(n);
  }
  return Json{{"added", std::move(added)}};
}

}  // namespace mossdeck::vault
