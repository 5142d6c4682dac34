// The file-lock switch and hooks of a working folder.
#pragma once

#include "foundation/paths.hpp"

namespace mossdeck::agents {

//! File locking is on exactly while the `locks_off` marker does not exist.
bool filelock_on(const Paths& paths);
//! Install the lock hook scripts and their settings entries into a working folder.
//! The hooks arrive with the working-folder set-up; until then nothing is written.
void install_lock_hooks(const Paths& paths, const fs::path& workdir);

}  // namespace mossdeck::agents
