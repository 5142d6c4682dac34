// The application's own update checker.
#pragma once

#include "foundation/paths.hpp"

namespace mossdeck::maintenance {

//! Start the background update check (first 5 s after load, then hourly, at most once a
//! day). Self-update arrives with its own release channel; until then nothing is checked.
void start_update_checker(const Paths& paths);

}  // namespace mossdeck::maintenance
