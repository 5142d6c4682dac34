/*
 * Derives the lock switch from a marker file; a failed lookup counts as no marker, so locking
 * reads as on.
 */
#include "agents/filelock.hpp"

namespace mossdeck::agents {

bool filelock_on(const Paths& paths) {
  std::error_code ec;
  return !fs::exists(paths.locks_off, ec);
}

void install_lock_hooks(const Paths&, const fs::path&) {}

}  // namespace mossdeck::agents
