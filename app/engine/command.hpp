// The command line of a card run, argument by argument in this order:
//
//   1  the CLI                       8  permission arguments
//   2  -p and the prompt             9  --effort and the level
//   3  --output-format stream-json  10  --add-dir <install folder>   (self-development only)
//   4  --verbose                    11  --resume <session>           (resuming, compaction too)
//   5  --add-dir <working folder>   12  --agent <name>, or --model <model> without an agent
//   6  --add-dir <uploads folder>   13  --agents <roster JSON>       (when a sub-agent is visible)
//   7  --add-dir ~/.claude
//
// One argument of a Linux command line holds at most 128 KiB. A prompt above
// INLINE_ARG_MAX goes to the CLI's standard input instead (`-p` with no prompt reads it),
// and a roster above it goes into a 0600 temporary file whose path `--agents` takes; the
// file is removed when the launch is destroyed. Every other argument keeps its place.
#pragma once

#include "foundation/process.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mossdeck::engine {

namespace fs = std::filesystem;

//! Larger prompts and rosters leave the command line (the rule every CLI start shares).
using mossdeck::INLINE_ARG_MAX;

//! What the command line is made of.
struct CommandSpec {
  std::string bin;                      //!< the CLI
  std::string prompt;
  fs::path workdir, uploads, claude_dir, install_dir;
  bool selfdev = false;
  std::vector<std::string> perm_args;   //!< from the card's permission mode
  std::vector<std::string> effort_args; //!< `--effort` and the level
  std::string resume_sid;               //!< "" when not resuming
  std::string agent;                    //!< "" for the main model
  std::string model;                    //!< the --model value (used without an agent)
  std::vector<std::string> agents_args; //!< `--agents` and the roster, or empty
};

//! The argument vector exactly as the table orders it.
std::vector<std::string> build_command(const CommandSpec& spec);

//! A command line ready to start: large pieces moved off it.
class Launch {
 public:
  Launch() = default;
  ~Launch();
  Launch(Launch&& other) noexcept;
  Launch& operator=(Launch&& other) noexcept;
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  std::vector<std::string> argv;
  std::optional<std::string> stdin_data;  //!< the prompt, when it went to standard input
  fs::path agents_file;                   //!< the roster file, when one was written

 private:
  void remove_file();
};

//! Move a prompt or roster above `limit` bytes off the command line. A roster file is
//! created 0600 in `temp_dir`. Throws std::runtime_error when the file cannot be written.
Launch prepare_launch(std::vector<std::string> argv, const fs::path& temp_dir, std::size_t limit = INLINE_ARG_MAX);

}  // namespace mossdeck::engine
