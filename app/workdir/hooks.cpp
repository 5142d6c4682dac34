/*
 * Serialises writes to the same file across CLI sessions, using two generated bash scripts and the
 * hook entries that run them. Before a write, lock.sh turns the file path into a key and takes a
 * directory of that name; after it, unlock.sh derives the same key and removes the directory.
 * Installation writes the scripts first, then merges the entries into the user's settings, which
 * merge_hook_entries does on text alone without touching the disk. The sessions share the data
 * directory, which holds the locks, the notes of waiting cards and the off switch.
 */
#include "workdir/hooks.hpp"

#include "foundation/filemode.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "workdir/texts.hpp"

#include <sys/stat.h>

#include <cctype>
#include <fstream>

namespace mossdeck::workdir {

namespace {

//! Reads the tool call's JSON on standard input and prints the lock key (the MD5 of
//! `tool_input.file_path`), a line feed and the path's last component; nothing when there
//! is no path; a `/` closes the name, which may be empty. The path never reaches a shell
//! word, only this interpreter's variables.
constexpr const char* KEY_HELPER =
    "import sys,json,hashlib,os\n"
    "try:\n"
    "  d=json.loads(sys.stdin.buffer.read().decode(\"utf-8\",\"surrogateescape\"))\n"
    "  t=d.get(\"tool_input\") if isinstance(d,dict) else None\n"
    "  p=t.get(\"file_path\") if isinstance(t,dict) else None\n"
    "  if isinstance(p,str) and p:\n"
    "    b=p.encode(\"utf-8\",\"surrogatepass\")\n"
    "    sys.stdout.buffer.write(hashlib.md5(b).hexdigest().encode()+b\"\\n\"+os.path.basename(b)+b\"/\")\n"
    "except Exception:\n"
    "  pass\n";

//! The part both scripts share: fixed PATH, the data directory, and KEY / BASE.
std::string script_head(const char* title, const fs::path& data_dir) {
  std::string s = "#!/bin/bash\n";
  s += title;
  s += "\n";
  s += "# Written by Mossdeck at every installation; edits are overwritten.\n";
  s += "PATH=/usr/bin:/bin\n";
  // Quoting keeps spaces, dollar signs and quotes in the directory name literal. DATA has to come
  // before LOCKS, which expands it.
  s += "DATA=" + shell_quote(data_dir.string()) + "\n";
  s += "LOCKS=\"$DATA/locks\"\n";
  // The whole Python program becomes one shell word, later handed to python3 -c through $HELPER.
  s += "HELPER=" + shell_quote(KEY_HELPER) + "\n";
  return s;
}

//! Key and base name from standard input; a key that is not 32 hex digits means no lock.
constexpr const char* READ_KEY =
    "OUT=$(/usr/bin/python3 -c \"$HELPER\" 2>/dev/null)\n"
    "cat >/dev/null 2>&1\n"
    "KEY=${OUT%%$'\\n'*}\n"
    "BASE=${OUT#*$'\\n'}\n"
    "BASE=${BASE%/}\n"
    "[[ $KEY =~ ^[0-9a-f]{32}$ ]] || exit 0\n";

// mkdir fails when the directory exists, so a single call both tests and takes the lock. A waiter
// sleeps 0.3 s a turn and gives up at turn 1501, about 450 s of sleep, which is under
// LOCK_TIMEOUT_S (600), leaving room to clear its waiting note and exit 0. Keep that margin when
// changing either number. A lock older than 180 s is taken for abandoned. FRW_CARD becomes a file
// name under waiting/, so a value with a slash or a dot is ignored.
constexpr const char* LOCK_BODY =
    "[ -e \"$DATA/locks_off\" ] && exit 0\n"
    "mkdir -p \"$LOCKS\" 2>/dev/null\n"
    "%READ_KEY%"
    "LOCK=\"$LOCKS/$KEY\"\n"
    "CARD=\"\"\n"
    "[[ ${FRW_CARD:-} =~ ^[A-Za-z0-9_-]+$ ]] && CARD=$FRW_CARD\n"
    "WAITS=0\n"
    "# mkdir (never -p) is the atomic test-and-take.\n"
    "until mkdir \"$LOCK\" 2>/dev/null; do\n"
    "  # Absent on a second look: locks/ is unusable (a file, a full disk, no permission),\n"
    "  # so go on without the lock rather than wait for nothing.\n"
    "  if [ ! -d \"$LOCK\" ]; then\n"
    "    mkdir \"$LOCK\" 2>/dev/null && break\n"
    "    [ -d \"$LOCK\" ] || break\n"
    "  fi\n"
    "  if [ -n \"$CARD\" ]; then\n"
    "    mkdir -p \"$DATA/waiting\" 2>/dev/null\n"
    "    printf '%s' \"$BASE\" > \"$DATA/waiting/$CARD\" 2>/dev/null\n"
    "  fi\n"
    "  # GNU stat first, then the BSD form.\n"
    "  M=$(stat -c %Y \"$LOCK\" 2>/dev/null || stat -f %m \"$LOCK\" 2>/dev/null)\n"
    "  AGE=0\n"
    "  [[ $M =~ ^[0-9]+$ ]] && AGE=$(( $(date +%s) - M ))\n"
    "  if [ \"$AGE\" -gt 180 ]; then\n"
    "    # A writer whose unlock never ran; moved aside first so that only one taker wins.\n"
    "    mv \"$LOCK\" \"$LOCK.stale.$$\" 2>/dev/null && rm -rf \"$LOCK.stale.$$\" 2>/dev/null\n"
    "    continue\n"
    "  fi\n"
    "  sleep 0.3\n"
    "  WAITS=$((WAITS + 1))\n"
    "  [ \"$WAITS\" -gt 1500 ] && break\n"
    "done\n"
    "[ -n \"$CARD\" ] && rm -f \"$DATA/waiting/$CARD\" 2>/dev/null\n"
    "exit 0\n";

// The off switch is not consulted here, so a lock taken before locking was turned off is still
// released. The key test in the shared block must run before rm: with an empty KEY the path would
// be the whole locks directory.
constexpr const char* UNLOCK_BODY =
    "%READ_KEY%"
    "rm -rf \"$LOCKS/$KEY\" 2>/dev/null\n"
    "exit 0\n";

// Puts the shared key reader in place of the marker, so both scripts derive the key alike. In that
// block the helper's closing slash matters: $(...) strips trailing line feeds, and without the
// slash a file name ending in one would be cut.
std::string body(const char* tmpl) { return text::replace_all(tmpl, "%READ_KEY%", READ_KEY); }

//! True when `command` names the script `file` (not merely a longer name ending in it,
//! such as unlock.sh for lock.sh).
bool names_script(const std::string& command, const std::string& file) {
  for (std::size_t at = command.find(file); at != std::string::npos; at = command.find(file, at + 1)) {
    if (at == 0) return true;
    char c = command[at - 1];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return true;
  }
  return false;
}

//! One event's list: whether an element already runs `file`. Junk elements are kept and
//! simply do not count.
bool has_script(const Json& list, const std::string& file) {
  for (const auto& el : list) {
    if (!el.is_object()) continue;
    auto hs = el.find("hooks");
    // An element without a hooks array cannot run the script, so it is passed over rather than
    // reported.
    if (hs == el.end() || !hs->is_array()) continue;
    for (const auto& h : *hs)
      if (h.is_object() && h.contains("command") && h["command"].is_string() &&
          names_script(h["command"].get<std::string>(), file))
        return true;
  }
  return false;
}

// Builds one element in the CLI's settings shape: a matcher for the file-writing tools and a list
// with a single command.
Json entry(const char* command, int timeout) {
  return Json{{"matcher", HOOK_MATCHER},
              {"hooks", Json::array({Json{{"type", "command"}, {"command", command}, {"timeout", timeout}}})}};
}

fs::path settings_file(const fs::path& workdir) { return workdir / ".claude" / "settings.local.json"; }

//! The settings file's text, or nothing when there is none; `error` for one unreadable.
std::optional<std::string> read_settings(const fs::path& file, std::string& error) {
  std::error_code ec;
  // Looking at the link itself keeps a dangling link from being taken for a missing file.
  if (!fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
  auto text = read_whole_file(file);
  if (!text) error = "cannot read " + file.string();
  return text;
}

//! True when the folder's real path is the home folder's.
bool is_home(const Paths& paths, const fs::path& workdir) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(workdir, ec);
  // A folder that cannot be resolved is not treated as home.
  if (ec) return false;
  fs::path home = fs::weakly_canonical(paths.home, ec);
  return !ec && real == home;
}

}  // namespace

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the word, adds an escaped quote and opens the word again. The text it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) { return "'" + text::replace_all(s, "'", "'\\''") + "'"; }

std::string lock_script(const fs::path& data_dir) { return script_head(LOCK_SCRIPT_TITLE, data_dir) + body(LOCK_BODY); }

std::string unlock_script(const fs::path& data_dir) {
  return script_head(UNLOCK_SCRIPT_TITLE, data_dir) + body(UNLOCK_BODY);
}

HookMerge merge_hook_entries(const std::optional<std::string>& current) {
  HookMerge m;
  Json doc = Json::object();
  // A blank file is handled like a missing one: the merge starts from an empty object.
  if (current && !text::is_blank(*current)) {
    auto parsed = text::parse(*current);
    if (!parsed) {
      m.problem = "settings.local.json is not valid JSON; left as it is";
      return m;
    }
    doc = std::move(*parsed);
    if (!doc.is_object()) {
      m.problem = "settings.local.json is not a JSON object; left as it is";
      return m;
    }
  }
  // An explicit null is refused here too. The null seen a few lines below can therefore only be
  // the member that doc["hooks"] has just inserted.
  if (doc.contains("hooks") && !doc["hooks"].is_object()) {
    m.problem = "\"hooks\" in settings.local.json is not an object; left as it is";
    return m;
  }
  Json& hooks = doc["hooks"];
  if (hooks.is_null()) hooks = Json::object();
  bool changed = !current || text::is_blank(*current) || !doc.contains("hooks");
  struct Want {
    const char* event;
    const char* file;
    const char* command;
    int timeout;
  } wants[] = {{"PreToolUse", "lock.sh", LOCK_COMMAND, LOCK_TIMEOUT_S},
               {"PostToolUse", "unlock.sh", UNLOCK_COMMAND, UNLOCK_TIMEOUT_S}};
  // Both event lists are checked before either is extended, so a bad PostToolUse is found while
  // the document still has no new entry.
  for (const auto& w : wants)
    if (hooks.contains(w.event) && !hooks[w.event].is_array()) {
      m.problem = std::string("\"hooks.") + w.event + "\" in settings.local.json is not a list; left as it is";
      return m;
    }
  for (const auto& w : wants) {
    Json& list = hooks[w.event];
    if (list.is_null()) list = Json::array();
    // Makes the merge repeatable: a second run finds both scripts named and adds nothing.
    if (has_script(list, w.file)) continue;
    list.push_back(entry(w.command, w.timeout));
    changed = true;
  }
  // text stays unset when nothing was added, because dumping the document again would change the
  // user's own formatting.
  if (changed) m.text = text::dump(doc, 2);
  return m;
}

HookInstall install_lock_hooks(const Paths& paths, const fs::path& workdir) {
  HookInstall r;
  try {
    // In the home folder the entries would land in the user's own .claude there, so it is skipped,
    // as is an empty path.
    if (workdir.empty() || is_home(paths, workdir)) {
      r.skipped = true;
      return r;
    }
    std::error_code ec;
    fs::path dir = workdir / ".claude" / "hooks";
    fs::create_directories(dir, ec);
    if (ec) {
      r.problem = "cannot create " + dir.string() + ": " + ec.message();
      return r;
    }
    std::string err;
    // The scripts are written before the settings, so that entries added by this run do not point
    // at files still to be created.
    if (!write_file_atomic(dir / "lock.sh", lock_script(paths.data_dir), 0755, &err) ||
        !write_file_atomic(dir / "unlock.sh", unlock_script(paths.data_dir), 0755, &err)) {
      r.problem = "cannot write the lock scripts: " + err;
      return r;
    }
    fs::path file = settings_file(workdir);
    auto current = read_settings(file, r.problem);
    // An unreadable settings file must stop here; going on would treat it as missing and replace
    // it with a fresh one.
    if (!r.problem.empty()) return r;
    HookMerge m = merge_hook_entries(current);
    // A problem comes without text, so settings that were refused are not written, yet the scripts
    // are in place and locks/ is still created below.
    r.problem = m.problem;
    if (m.text) {
      // The user's own file: keep the mode it has.
      unsigned mode = 0644;
      struct stat st {};
      // The mask drops the file-type bits: 0100600 becomes 0600. A new file, or one whose stat
      // fails, gets 0644.
      if (current && ::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
      if (!write_file_atomic(file, *m.text, mode, &err)) r.problem = "cannot write " + file.string() + ": " + err;
    }
    // The result is not checked, since lock.sh creates the directory itself when it runs.
    fs::create_directories(paths.data_dir / "locks", ec);
  } catch (const std::exception& e) {
    // Turns an exception from any step above into a problem text, so the caller has one place to
    // look.
    r.problem = e.what();
  }
  return r;
}

std::string hook_settings_problem(const fs::path& workdir) {
  std::string err;
  auto current = read_settings(settings_file(workdir), err);
  if (!err.empty()) return err;
  // A trial run of the merge: its text is dropped and only the reason is kept.
  return merge_hook_entries(current).problem;
}

bool filelock_on(const Paths& paths) {
  std::error_code ec;
  // Only the marker's presence counts, not what it contains.
  return !fs::exists(fs::symlink_status(paths.locks_off, ec));
}

Json set_filelock(const Paths& paths, bool on) {
  std::error_code ec;
  if (on) {
    // Removing a marker that is not there is no error, so turning locking on twice is harmless.
    fs::remove(paths.locks_off, ec);
  } else if (!fs::exists(fs::symlink_status(paths.locks_off, ec))) {
    // The temporary stream creates an empty file and closes it at the end of the statement.
    std::ofstream(paths.locks_off, std::ios::binary);
  }
  // The answer repeats the requested state rather than looking again; filelock_on reads the actual
  // one.
  return Json{{"ok", true}, {"on", on}};
}

}  // namespace mossdeck::workdir
