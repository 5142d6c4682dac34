// The working-folder service and its HTTP handlers: the browser, the folder dialog, new
// folders, the set-up (a heartbeat stream, since the overview call may take two minutes),
// the lock switch, the asset tidy-up and the recent list.
#pragma once

#include "foundation/json.hpp"
#include "foundation/paths.hpp"
#include "http/message.hpp"
#include "workdir/assets.hpp"

#include <string>

namespace mossdeck {
class Cli;
class Platform;
class Settings;
}  // namespace mossdeck

namespace mossdeck::workdir {

//! How long the overview call may run before its process group is killed.
inline constexpr double OVERVIEW_TIMEOUT_S = 120;

class Service {
 public:
  Service(const Paths& paths, Settings& settings, const Cli& cli, Platform& platform, VaultKeyNames vault_keys,
          double heartbeat, double overview_timeout = OVERVIEW_TIMEOUT_S);

  //! The whole set-up, the overview call included; the answer object.
  Json setup(const std::string& path, const std::string& purpose);

  const Paths& paths() const { return paths_; }
  Settings& settings() { return settings_; }
  Platform& platform() { return platform_; }
  double heartbeat() const { return heartbeat_; }
  const VaultKeyNames& vault_keys() const { return vault_keys_; }

 private:
  const Paths& paths_;
  Settings& settings_;
  const Cli& cli_;
  Platform& platform_;
  VaultKeyNames vault_keys_;
  double heartbeat_;
  double overview_timeout_;
};

namespace api {
http::Reply browse(Service& s, const http::Request& rq);
http::Reply pickfolder(Service& s, const http::Request& rq);
http::Reply make_folder(Service& s, const http::Request& rq);
http::Reply checkclaude(Service& s, const http::Request& rq);
//! 400 at once for a path outside the home folder; else the heartbeat stream of `setup`.
http::Reply setup(Service& s, const http::Request& rq);
http::Reply filelock(Service& s, const http::Request& rq);
http::Reply scan(Service& s, const http::Request& rq);
http::Reply organize(Service& s, const http::Request& rq);
http::Reply recent_remove(Service& s, const http::Request& rq);
}  // namespace api

}  // namespace mossdeck::workdir
