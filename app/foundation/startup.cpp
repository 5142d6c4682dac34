#include "foundation/startup.hpp"

#include "foundation/text.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace mossdeck {

namespace {

constexpr const char* TEMP_MARK = ".tmp.";
constexpr std::size_t TEMP_HEX_DIGITS = 8;
//! Seconds of disagreement between the clocks of a process start and a file time.
constexpr double CLOCK_SLACK_S = 2.0;

std::string read_small(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

//! When the process started, in seconds since the epoch, and whether it is a zombie.
std::optional<double> process_start(int pid, bool& zombie) {
  std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  fields >> field;  // the third field: the state
  zombie = field == "Z" || field == "X";
  for (int i = 4; i <= 22 && fields; ++i) fields >> field;  // the 22nd: start, in ticks since boot
  if (!fields) return std::nullopt;
  std::istringstream proc(read_small("/proc/stat"));
  std::string key;
  double boot = -1;
  while (proc >> key)
    if (key == "btime" && (proc >> boot)) break;
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (boot < 0 || ticks <= 0) return std::nullopt;
  return boot + std::strtod(field.c_str(), nullptr) / static_cast<double>(ticks);
}

double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

//! Group and other permissions taken away; symbolic links are left alone.
void make_private(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  if ((st.st_mode & 077) != 0) ::chmod(p.c_str(), st.st_mode & 07700);
}

//! A regular file made private, or removed when it is what an interrupted write left.
void secure_file(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  int pid = 0;
  if (atomic_temp_name(p.filename().string(), pid) && !temp_writer_alive(pid, mtime_of(st))) {
    std::error_code ec;
    if (fs::remove(p, ec)) return;
  }
  make_private(p);
}

void secure_tree(const fs::path& dir) {
  make_private(dir);
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) make_private(it->path());
    else if (fs::is_regular_file(st)) secure_file(it->path());
  }
}

}  // namespace

bool atomic_temp_name(const std::string& name, int& pid) {
  auto at = name.rfind(TEMP_MARK);
  if (at == std::string::npos || at == 0) return false;
  std::string rest = name.substr(at + std::char_traits<char>::length(TEMP_MARK));
  auto dot = rest.find('.');
  if (dot == std::string::npos || dot == 0 || dot > 9) return false;
  std::string digits = rest.substr(0, dot), hex = rest.substr(dot + 1);
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (!std::all_of(digits.begin(), digits.end(), is_digit) || hex.size() != TEMP_HEX_DIGITS ||
      !std::all_of(hex.begin(), hex.end(), is_hex))
    return false;
  pid = std::stoi(digits);
  return true;
}

bool temp_writer_alive(int pid, double mtime) {
  // A process of an earlier start can have had our pid; this one has written nothing yet.
  if (pid <= 0 || pid == ::getpid()) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  bool zombie = false;
  auto started = process_start(pid, zombie);
  if (zombie) return false;
  // Started after the file was last written: the pid was reused by another process.
  if (started && *started > mtime + CLOCK_SLACK_S) return false;
  return true;
}

void secure_data_dir(const Paths& p) {
  std::error_code ec;
  if (!fs::is_directory(p.data_dir, ec)) return;
  // The folder was named by $MOSSDECK_DATA; the whole home folder is not ours to close.
  if (fs::equivalent(p.data_dir, p.home, ec)) return;
  make_private(p.data_dir);
  std::vector<fs::path> ours;
  for (const auto& entry : fs::directory_iterator(p.data_dir, ec)) {
    auto st = entry.symlink_status(ec);
    if (fs::is_regular_file(st)) secure_file(entry.path());
    std::string name = entry.path().filename().string();
    if (fs::is_directory(st) && std::any_of(std::begin(PRIVATE_SUBDIRS), std::end(PRIVATE_SUBDIRS),
                                            [&](const char* d) { return name == d; }))
      ours.push_back(entry.path());
  }
  for (const auto& d : ours) secure_tree(d);
}

std::optional<int> parse_port(const std::string& value) {
  if (value.empty()) return 8787;
  auto n = text::to_int(value);
  if (!n || *n < 0 || *n > 65535) return std::nullopt;
  return static_cast<int>(*n);
}

void seed_custom_features(const fs::path& seed, const fs::path& target) {
  std::error_code ec;
  if (!fs::is_directory(seed, ec)) return;
  for (const auto& entry : fs::directory_iterator(seed, ec)) {
    if (!entry.is_directory(ec)) continue;
    fs::path dest = target / entry.path().filename();
    if (!fs::exists(dest, ec)) {
      fs::copy(entry.path(), dest, fs::copy_options::recursive, ec);
      continue;
    }
    // Shipped code is refreshed; the user's meta.json (its enabled flag) and added files stay.
    for (const auto& f : fs::directory_iterator(entry.path(), ec)) {
      if (!f.is_regular_file(ec) || f.path().filename() == "meta.json") continue;
      fs::path to = dest / f.path().filename();
      std::error_code e2;
      if (fs::exists(to, e2))
        fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read, e2);
      fs::copy_file(f.path(), to, fs::copy_options::overwrite_existing, e2);
    }
  }
}

void prepare_data_dir(const Environment& env, const Paths& p) {
  std::error_code ec;
  // The legacy data directory is copied over, only when the default location is used and is still new.
  fs::path legacy = p.home / LEGACY_DATA_DIR_NAME;
  if (!env.mossdeck_data && !fs::exists(p.data_dir, ec) && fs::is_directory(legacy, ec))
    fs::copy(legacy, p.data_dir, fs::copy_options::recursive, ec);
  // Custom features.
  fs::create_directories(p.custom, ec);
  if (p.packaged) seed_custom_features(p.seed_custom, p.custom);
  // Retired built-in features.
  for (const char* name : RETIRED_FEATURES) fs::remove_all(p.custom / name, ec);
  // Uploads (creates the data directory too).
  fs::create_directories(p.uploads, ec);
  // Files older versions kept in the install folder.
  for (const char* name : {"console.db", "console_config.json"}) {
    fs::path old = p.base / name, now = p.data_dir / name;
    std::error_code e2;
    if (fs::is_regular_file(old, e2) && !fs::exists(now, e2)) {
      fs::rename(old, now, e2);
      if (e2) {  // another file system: copy, then remove
        std::error_code e3;
        if (fs::copy_file(old, now, e3)) fs::remove(old, e3);
      }
    }
  }
}

}  // namespace mossdeck
