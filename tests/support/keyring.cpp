/*
 * Runs keyring.sh to start, lock and stop a private keyring whose state lives under the session's
 * own temporary folder.
 */
#include "keyring.hpp"

#include "foundation/process.hpp"

#include <sstream>

namespace mossdeck::testkit {

namespace {
constexpr double SCRIPT_TIMEOUT_S = 30;
constexpr const char* ADDRESS_LINE = "DBUS_SESSION_BUS_ADDRESS=";

CaptureResult run_script(const std::vector<std::string>& args) {
  SpawnOptions o;
  o.argv = {(source_dir() / "tests" / "support" / "keyring.sh").string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return run_capture(o, SCRIPT_TIMEOUT_S);
}
}  // namespace

KeyringSession::KeyringSession() {
  CaptureResult r = run_script({"start", dir_.path().string()});
  if (!r.started || r.exit_code != 0) {
    why_ = "no private Secret Service: " + (r.started ? r.err : r.error);
    return;
  }
  // The address is searched for line by line, so the script may print other lines too; the last
  // match wins. With none, address_ stays empty, which available() reports as failure.
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(ADDRESS_LINE, 0) == 0) address_ = line.substr(std::string(ADDRESS_LINE).size());
  if (address_.empty()) why_ = "keyring.sh printed no bus address";
}

// dir_ is destroyed after this body, so the script still finds its folder.
KeyringSession::~KeyringSession() { run_script({"stop", dir_.path().string()}); }

bool KeyringSession::lock() {
  CaptureResult r = run_script({"lock", address_});
  return r.started && r.exit_code == 0;
}

}  // namespace mossdeck::testkit
