// File operations a run asks the user to approve, and how the server carries them out.
//
// The CLI will not touch its own files under ~/.claude/, so a run reports such work at the
// end of its answer in apply blocks (`@@FRW_APPLY@@` … `@@END_APPLY@@`), one operation a
// line: `rm <path>`, `cp <source> <target>`, `mv <source> <target>`. On approval the
// server does them itself with plain system calls, never through a shell, and reports one
// message per operation.
//
// What an approval can touch, with P a path as written and R the same path resolved:
// - a leading `~` is the home folder, a relative path is taken under the working folder,
//   and R follows symbolic links, except the last component of an `rm` target and of an
//   `mv` source: those remove or move a link itself, never the file it points to;
// - R may never be the file-system root, the home folder or the working folder;
// - a path that names a place inside the working folder (relative, or written there) must
//   still be inside it once resolved: the run writes that folder, so a link it planted
//   there never carries an operation to a file elsewhere that the approved list does not
//   show;
// - a link moved out of the working folder may not point back into it: the run could
//   change the moved file through it after the approval;
// - a source must be a regular file (for `mv` also a link); a pipe or a device is refused
//   before anything opens it, so a copy cannot hang the request.
// A copy lands in one step (a temporary file beside the target, then a rename), so a
// crash never leaves half a settings file behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mossdeck::board {

namespace fs = std::filesystem;

//! One operation of an apply block.
struct ApplyOp {
  std::string op;    //!< rm, cp or mv
  std::string src;   //!< the source as written (cp and mv only)
  std::string dest;  //!< the target as written
  bool operator==(const ApplyOp&) const = default;
};

//! Where an approval's paths are taken: `~` and relative paths, and the folders no
//! operation may name.
struct ApplyPlaces {
  fs::path home;
  fs::path workdir;
};

//! How one operation went: its message, and whether it succeeded.
struct ApplyResult {
  bool ok = false;
  std::string msg;
};

//! The words of one line split the way a shell would quote them (single and double
//! quotes, backslash escapes), nothing expanded; none when a quote or an escape does not
//! close.
std::optional<std::vector<std::string>> split_words(std::string_view line);

//! The operations of every apply block in `text`, blocks and lines in order. Per line:
//! from the first `#` on is a comment; blank lines, lines whose quotes do not close, other
//! commands and the wrong number of paths are skipped; the command is read in lower case.
std::vector<ApplyOp> parse_apply_ops(std::string_view text);

//! Carry out one operation; never throws.
ApplyResult exec_apply_op(const ApplyOp& op, const ApplyPlaces& places);

}  // namespace mossdeck::board
