// Operations whose form depends on the desktop platform, behind one contract.
//
// The server only calls these; a provider per platform fills them in. The POSIX provider
// covers Linux and macOS; tests substitute a recording fake.
#pragma once

#include "foundation/process.hpp"

#include <memory>
#include <string>

namespace mossdeck {

//! The platform contract.
class Platform {
 public:
  virtual ~Platform() = default;
  //! Start a child process (in a group of its own unless the options say otherwise).
  virtual std::shared_ptr<ChildProcess> start(const SpawnOptions& opts, std::string& error) = 0;
  //! Forced kill of a whole process group by its id; false when nothing was signalled.
  virtual bool kill_group(int pgid) = 0;
  //! Open a URL in the default browser; false with `error` set when that cannot be done.
  virtual bool open_url(const std::string& url, std::string& error) = 0;
  //! "win" on Windows, "mac" on every other system (what the page expects).
  virtual std::string os_name() const = 0;
};

//! Linux and macOS: fork/exec, killpg, `xdg-open` or `open`.
class PosixPlatform : public Platform {
 public:
  std::shared_ptr<ChildProcess> start(const SpawnOptions& opts, std::string& error) override;
  bool kill_group(int pgid) override;
  bool open_url(const std::string& url, std::string& error) override;
  std::string os_name() const override { return "mac"; }
};

}  // namespace mossdeck
