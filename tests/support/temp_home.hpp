// A temporary HOME as the program sees it, for tests that build the services in-process.
#pragma once

#include "foundation/paths.hpp"

#include "testlib.hpp"

namespace mossdeck::testkit {

//! HOME in a fresh temporary folder, removed at the end of the test, holding the data
//! directory (`<home>/data`, where the real server also keeps it under ServerProcess),
//! the CLI's `~/.claude`, a working folder (`<home>/work`) and an install folder
//! (`<home>/base`, so that nothing resolves against the current folder). `env` and `paths`
//! are resolved over them. Fixtures derive from it and add the services they test.
struct TempHome {
  TempDir dir;      //!< HOME itself
  Environment env;  //!< HOME, MOSSDECK_DATA and the install folder; nothing else is set
  Paths paths;      //!< resolved from `env`
  fs::path work;    //!< a working folder that exists

  TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  //! HOME's path.
  const fs::path& path() const { return dir.path(); }
  //! A path inside HOME.
  fs::path operator/(const std::string& rel) const { return dir / rel; }
  //! Write the settings file: `cfg`, with the working folder as `workdir` unless it names one.
  void write_config(Json cfg = Json::object()) const;
};

//! A TempHome with the CLI's projects folder made, and the real server started over it
//! (`start`) with `work` as its working folder.
struct ServedHome : TempHome {
  std::unique_ptr<ServerProcess> server;  //!< set by `start`
  ServedHome();
  void start();
};

}  // namespace mossdeck::testkit
