// An installed copy of the server in a temporary folder, in the layout `cmake --install`
// makes: <root>/bin/mossdeck beside <root>/share/mossdeck/{static,custom_features}. It
// runs in packaged mode, so its custom features live in <data>/custom_features, seeded
// from the share folder at every start, and the checkout's seed folder is never touched.
#pragma once

#include "testlib.hpp"

#include <memory>

namespace mossdeck::testkit {

struct Packaged {
  TempDir root;
  TempDir home;
  std::unique_ptr<ServerProcess> server;

  Packaged() {
    fs::create_directories(root / "bin");
    fs::create_directories(seed());
    write_file(root / "share/mossdeck/static/index.html", "<!doctype html><html><head></head><body></body></html>");
    // A hard link where the folders share a file system, else a copy.
    std::error_code ec;
    fs::create_hard_link(build_dir() / "mossdeck", program(), ec);
    if (ec) fs::copy_file(build_dir() / "mossdeck", program());
  }
  fs::path program() const { return root / "bin/mossdeck"; }
  //! The shipped seed folder.
  fs::path seed() const { return root / "share/mossdeck/custom_features"; }
  //! The data directory's custom features folder (it exists once the server started).
  fs::path features() const { return home / "data/custom_features"; }
  //! A file of a feature in the data directory, written before or while the server runs.
  void feature_file(const std::string& id, const std::string& name, const std::string& content) const {
    write_file(features() / id / name, content);
  }
  //! Starts (or starts again) the installed server; `path_front` goes first on its PATH.
  void start(std::vector<std::string> path_front = {}) {
    server.reset();
    ServerProcess::Options o;
    o.home = home.path();
    o.program = program();
    o.path_front = std::move(path_front);
    server = std::make_unique<ServerProcess>(o);
  }
  Client client() const { return server->client(); }
};

}  // namespace mossdeck::testkit
