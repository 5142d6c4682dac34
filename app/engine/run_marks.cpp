#include "engine/run_marks.hpp"

#include "foundation/settings.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mossdeck::engine {

namespace {

bool all_digits(const std::string& s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string read_small(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

//! Group id and start time from /proc/<pid>/stat. The command name (field 2) may hold
//! blanks and parentheses, so the fields are counted after its last ')'.
bool stat_fields(int pid, int& pgid, unsigned long long& start) {
  std::string s = read_small("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(s.substr(close + 1));
  std::vector<std::string> f;  // f[0] is field 3 (state)
  std::string tok;
  while (f.size() < 20 && rest >> tok) f.push_back(tok);
  if (f.size() < 20) return false;
  try {
    pgid = std::stoi(f[2]);
    start = std::stoull(f[19]);
  } catch (...) {
    return false;
  }
  return true;
}

bool has_env(int pid, const std::string& entry) {
  std::string env = read_small("/proc/" + std::to_string(pid) + "/environ");
  std::size_t pos = 0;
  while (pos < env.size()) {
    std::size_t end = env.find('\0', pos);
    if (end == std::string::npos) end = env.size();
    if (env.compare(pos, end - pos, entry) == 0) return true;
    pos = end + 1;
  }
  return false;
}

//! Ends the processes of one mark; true when any was signalled.
bool end_marked(long long card_id, int pgid, unsigned long long start) {
  if (pgid <= 1) return false;
  auto now = process_start_time(pgid);
  if (now && *now == start) return ::killpg(pgid, SIGKILL) == 0;
  // The pid names another process: the kernel reuses a number only once no process
  // is left in the group it names, so nothing of the run is left.
  if (now) return false;
  // The leader is gone: only members of its group that started after it and carry the
  // card's id are ours.
  const std::string card_env = "FRW_CARD=" + std::to_string(card_id);
  bool any = false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (!all_digits(name)) continue;
    int pid = std::stoi(name), g = 0;
    unsigned long long t = 0;
    if (!stat_fields(pid, g, t) || g != pgid || t < start || !has_env(pid, card_env)) continue;
    if (::kill(pid, SIGKILL) == 0) any = true;
  }
  return any;
}

}  // namespace

std::optional<unsigned long long> process_start_time(int pid) {
  int pgid = 0;
  unsigned long long start = 0;
  if (pid <= 0 || !stat_fields(pid, pgid, start)) return std::nullopt;
  return start;
}

RunMarks::RunMarks(fs::path dir) : dir_(std::move(dir)) {}

RunMarks::~RunMarks() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool RunMarks::add(long long card_id, int pgid) const {
  if (dir_.empty()) return false;
  auto start = process_start_time(pgid);
  if (!start) return false;
  std::error_code ec;
  fs::create_directories(dir_, ec);
  return write_file_atomic(dir_ / std::to_string(card_id), std::to_string(pgid) + " " + std::to_string(*start) + "\n",
                           0600);
}

void RunMarks::remove(long long card_id, int pgid) const {
  if (dir_.empty()) return;
  const fs::path mark = dir_ / std::to_string(card_id);
  // A later run of the card may have written its own mark over this one meanwhile.
  std::istringstream in(read_small(mark.string()));
  int marked = 0;
  if (in >> marked && marked != pgid) return;
  std::error_code ec;
  fs::remove(mark, ec);
}

int RunMarks::claim_and_kill_leftovers() {
  if (dir_.empty()) return 0;
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (lock_fd_ < 0) {
    // Held until the process ends, however it ends; children do not inherit it.
    lock_fd_ = ::open((dir_ / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) return 0;
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      const bool held = errno == EWOULDBLOCK;
      ::close(lock_fd_);
      lock_fd_ = -1;
      // A file system without locks proves nothing either way: start, but end nothing.
      return held ? -1 : 0;
    }
  }
  int ended = 0;
  std::vector<fs::path> marks;
  for (const auto& e : fs::directory_iterator(dir_, ec)) marks.push_back(e.path());
  for (const auto& p : marks) {
    std::string name = p.filename().string();
    if (name == ".lock") continue;
    if (all_digits(name)) {
      std::istringstream in(read_small(p));
      int pgid = 0;
      unsigned long long start = 0;
      if (in >> pgid >> start && end_marked(std::stoll(name), pgid, start)) ++ended;
    }
    fs::remove(p, ec);  // the mark, or a temp file of a mark being written at the crash
  }
  return ended;
}

}  // namespace mossdeck::engine
