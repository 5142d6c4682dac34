// Marks of the CLI children that are running, so that a start after a crash ends what the
// crashed process left behind.
//
// A card's CLI runs in a process group of its own. When the server dies without its
// orderly stop (SIGKILL, a crash, the terminal closed), nobody reads the CLI's output any
// more: a CLI that writes dies of the broken pipe, but one that hangs, or a grandchild it
// started, lives on for ever with the user's rights and files. Each run therefore leaves a
// mark, `<data>/running/<card id>`, holding the group id and the leader's start time
// (field 22 of /proc/<pid>/stat); the runner removes it when the run ends. At start every
// mark still there belongs to a run whose server is gone: its processes are killed and
// the mark removed.
//
// Pids are reused, so a mark is trusted only for processes that prove they belong to it:
// the group leader with the very start time recorded; or, when the leader is gone,
// members of that group that started after it and carry the card's FRW_CARD in their
// environment. A mark whose start time cannot be read is never written, so nothing
// unverifiable is ever killed. Only the process holding the data directory's lock (taken
// by `claim`) kills anything: a second instance on the same data directory leaves the
// first one's runs alone.
#pragma once

#include <filesystem>
#include <optional>

namespace mossdeck::engine {

namespace fs = std::filesystem;

//! Folder of the marks inside the data directory.
inline constexpr const char* RUN_MARKS_DIR = "running";

//! Start time of a process in clock ticks since boot, or nothing when it cannot be read.
std::optional<unsigned long long> process_start_time(int pid);

class RunMarks {
 public:
  //! Marks live in `dir`; an empty `dir` turns marking off.
  explicit RunMarks(fs::path dir);
  ~RunMarks();
  RunMarks(const RunMarks&) = delete;
  RunMarks& operator=(const RunMarks&) = delete;

  //! Note the group led by `pgid` as the CLI of `card_id`. False (and no mark) when the
  //! leader's start time cannot be read or the mark cannot be written.
  bool add(long long card_id, int pgid) const;
  //! The run of `card_id` whose group is `pgid` ended: its mark goes, unless it is a later
  //! run's mark by now.
  void remove(long long card_id, int pgid) const;

  //! Take the data directory's lock for the rest of the process, then kill the processes
  //! of every mark a previous process left and remove the marks. Returns the number of
  //! runs whose processes were signalled; -1 when another running process holds the lock
  //! (nothing is touched then); 0, touching nothing, when no lock can be taken at all.
  int claim_and_kill_leftovers();

 private:
  fs::path dir_;
  int lock_fd_ = -1;
};

}  // namespace mossdeck::engine
