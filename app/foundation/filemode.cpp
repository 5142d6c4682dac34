#include "foundation/filemode.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <vector>

namespace mossdeck {

namespace {

// The umask is a property of the whole process, and so is the one it replaced.
constexpr int NOT_ADOPTED = -1;
std::atomic<int> g_user_umask{NOT_ADOPTED};

}  // namespace

void adopt_private_umask() {
  mode_t before = ::umask(PRIVATE_UMASK);
  if (g_user_umask.load() == NOT_ADOPTED) g_user_umask = static_cast<int>(before & 0777);
}

std::optional<unsigned> user_umask() {
  int m = g_user_umask.load();
  if (m == NOT_ADOPTED) return std::nullopt;
  return static_cast<unsigned>(m);
}

bool create_user_dirs(const std::filesystem::path& dir, std::error_code& ec) {
  namespace fs = std::filesystem;
  std::vector<fs::path> made;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    made.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir, ec);
  if (ec) return false;
  // mkdir applied our private mask; the user's own one decides instead.
  if (auto m = user_umask())
    for (const auto& p : made) ::chmod(p.c_str(), 0777 & ~*m);
  return true;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace mossdeck
