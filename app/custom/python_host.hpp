// The plug-in host: CPython embedded in the server, loading `backend.py` files as modules
// and calling their one entry point, `handle(method, subpath, payload, query)`.
//
// CPython can be started once per process, so the interpreter is process-wide: it starts
// on the first load (a server without plug-ins never starts it), isolated from the
// environment, in UTF-8 mode (plug-ins print and encode Korean text whatever the locale),
// unbuffered (a plug-in's print reaches the server's log at once), and without signal
// handlers of its own (SIGINT and SIGTERM stay the server's). It is never finalised: a
// plug-in call that never returns keeps its thread, and the process ends with `_Exit`
// around it.
//
// The interpreter's lock (GIL) is held only inside `load` and `call`; a thread that waits
// for anything else holds none of it. Releasing a plug-in needs the lock, so the last
// owner of a `Plugin` never takes it: the module is queued and released by the next load
// or call, which holds the lock anyway. Toggling or deleting a feature therefore never
// waits for the interpreter, not even while a plug-in loops for ever.
//
// Nothing a plug-in does reaches past its call: an exception of any kind (SystemExit and
// KeyboardInterrupt included; their report never exits the process) and every answer that
// is not a pair of an HTTP status and a JSON-serialisable object become a failure's
// message.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace mossdeck::custom {

namespace fs = std::filesystem;

//! One loaded module. Its last owner may drop it on any thread, holding no lock.
class Plugin;

//! What one call of `handle` gave.
struct CallResult {
  bool ok = false;    //!< false: the call failed, `error` says why
  int status = 0;     //!< the HTTP status it returned
  std::string body;   //!< its object as JSON text, UTF-8, non-ASCII as it is
  std::string error;  //!< the failure's message
};

//! Loads `file` as a module named `name` (registered in `sys.modules` while it is loaded),
//! running its top-level code. Null on any failure, and then `error` holds its message.
std::shared_ptr<Plugin> load_plugin(const fs::path& file, const std::string& name, std::string& error);

//! Calls the module's `handle` with the four arguments; `payload` and `query` are JSON
//! texts (an object, or for a POST whatever the body parsed as). Nothing when the module
//! has no callable `handle`.
std::optional<CallResult> call_plugin(const Plugin& plugin, const std::string& method, const std::string& subpath,
                                      const std::string& payload, const std::string& query);

}  // namespace mossdeck::custom
