// The file-lock hooks of a working folder: two scripts the CLI runs around every
// file-writing tool call, their entries in the folder's `.claude/settings.local.json`,
// and the switch that lets every write through.
//
// The lock is a directory `locks/<md5 of the path>` in the data directory, created
// atomically; every working folder shares it. The scripts always exit 0: a broken lock
// state only ever costs the lock, never the tool call.
#pragma once

#include "foundation/json.hpp"
#include "foundation/paths.hpp"

#include <optional>
#include <string>

namespace mossdeck::workdir {

//! `text` as one single-quoted shell word: nothing in it is expanded.
std::string shell_quote(const std::string& text);
//! The scripts with the data directory written in.
std::string lock_script(const fs::path& data_dir);
std::string unlock_script(const fs::path& data_dir);

//! What adding the two entries to a settings file's text gives.
struct HookMerge {
  std::optional<std::string> text;  //!< the text to write; nothing when the file stays as it is
  std::string problem;              //!< why the entries could not be added ("" when they are in place)
};
//! Add the entries to the settings text (`nullopt`: no file). An entry that already names
//! the script counts as installed; a file already holding both is left byte for byte. A
//! file that is not a JSON object, or whose `hooks` or event lists have another shape, is
//! left untouched and the reason given: its members are the user's.
HookMerge merge_hook_entries(const std::optional<std::string>& current);

//! The outcome of one installation.
struct HookInstall {
  bool skipped = false;  //!< an empty folder or the home folder: nothing written
  std::string problem;   //!< what kept the entries out ("" when all is in place)
};
//! Write both scripts (mode 0755), add the entries and create `locks/`. Never throws.
HookInstall install_lock_hooks(const Paths& paths, const fs::path& workdir);
//! Why the folder's settings cannot take the entries, or "" (nothing is written).
std::string hook_settings_problem(const fs::path& workdir);

//! Locking is on while the `locks_off` marker does not exist.
bool filelock_on(const Paths& paths);
//! Create or remove the marker; failures are ignored. `{"ok": true, "on": on}`.
Json set_filelock(const Paths& paths, bool on);

}  // namespace mossdeck::workdir
