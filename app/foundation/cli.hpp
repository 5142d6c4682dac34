// The `claude` CLI as an outside program: where it is, and how the settings become its
// arguments. Every start of the CLI anywhere in the program uses `Cli::bin()`.
#pragma once

#include "foundation/paths.hpp"
#include "foundation/settings.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mossdeck {

class Platform;

//! The known locations, in lookup order, after the search path itself.
std::vector<fs::path> claude_candidates(const fs::path& home);
//! The CLI's path: the search path's "claude", else the first executable candidate,
//! else the bare name "claude".
std::string find_claude(const fs::path& home, const std::string& path_value);
//! The search-path folders put in front of PATH at load time; returns the new PATH.
std::string extend_search_path(const fs::path& home, const std::string& path_value);

//! Permission arguments for a mode (`edits`, `std`, `full`; anything else: the default).
std::vector<std::string> perm_args(const Runtime& rt, const std::string& mode);
//! The value passed to --model for a family.
std::string model_arg(const Runtime& rt, const std::string& model);
//! `--effort` and the level (or the default level).
std::vector<std::string> effort_args(const Runtime& rt, const std::string& effort);

//! The CLI executable and the probes that ask it about itself.
class Cli {
 public:
  Cli(std::string bin, std::string path_value, Platform& platform);
  //! The executable every CLI start uses.
  std::string bin() const;
  //! Replace it (after an install found it somewhere new).
  void set_bin(std::string bin);
  //! True when the search path finds "claude", or `bin()` names an existing file.
  bool installed() const;
  //! The CLI's version (three dot-joined numbers from `--version`), or "" (10 s limit).
  //! The answer is kept for the executable as it is on disk (its resolved path, time of
  //! change and size), so the CLI is asked again only after it was replaced or updated.
  std::string version() const;
  //! The search path every child inherits.
  const std::string& path_value() const { return path_; }
  Platform& platform() const { return platform_; }

 private:
  //! One build of the executable, as the file system shows it.
  struct Build {
    std::string path;  //!< symbolic links resolved
    long long mtime_s = 0, mtime_ns = 0, size = 0;
    unsigned long long inode = 0, device = 0;
    bool operator==(const Build&) const = default;
  };
  //! What `--version` said for one build.
  struct Probe {
    Build build;
    std::string version;
  };

  mutable std::mutex mu_;
  std::string bin_;
  std::string path_;
  Platform& platform_;
  mutable std::mutex probe_mu_;  //!< one probe at a time; callers meanwhile wait for its answer
  mutable std::optional<Probe> probe_;
};

}  // namespace mossdeck
