/*
 * Copies one regular file over another so that the target holds either its old content or the
 * complete new one. The target is checked first, then the source is opened and examined through
 * its descriptor, and the bytes go to a temporary file in the target's folder. Mode, sync and
 * times follow the last write, and the rename comes last. Failures come back as text naming the
 * file or folder concerned.
 */
#include "artifact_edit/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace mossdeck::artifact_edit {

namespace {

//! Bytes moved per read.
constexpr std::size_t CHUNK = 256 * 1024;

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

//! Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// write may take fewer bytes than asked: if 100000 of 262144 go out, the loop continues with the
// other 162144. On false, errno still holds the cause for the caller's message.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

fs::path backup_path(const fs::path& file) { return fs::path(file.string() + BACKUP_SUFFIX); }

bool backup_exists(const fs::path& file) {
  struct stat st {};
  return ::lstat(backup_path(file).c_str(), &st) == 0;
}

std::optional<std::string> copy_replacing(const fs::path& from, const fs::path& to) {
  struct stat lt {};
  if (::lstat(to.c_str(), &lt) == 0) {
    if (S_ISLNK(lt.st_mode)) return "symbolic link at " + to.filename().string();
    if (!S_ISREG(lt.st_mode)) return "not a regular file: " + to.filename().string();
  } else if (errno != ENOENT) {
    return errno_text(to.filename().string());
  }

  Fd src;
  src.fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (src.fd < 0) return errno == ELOOP ? "symbolic link at " + from.filename().string() : errno_text(from.filename().string());
  struct stat st {};
  // Asking the open descriptor, not the path, ties type, mode and times to the very file being
  // read.
  if (::fstat(src.fd, &st) != 0) return errno_text(from.filename().string());
  if (!S_ISREG(st.st_mode)) return "not a regular file: " + from.filename().string();

  // mkstemp creates with O_EXCL, so nothing planted at the temporary name is followed.
  std::string tmpl = (to.parent_path() / ("." + to.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  Fd tmp;
  tmp.fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (tmp.fd < 0) return errno_text(to.parent_path().string());
  const std::string tmp_path(name.data());
  // Callers build `why` before this runs, so unlink cannot change the errno they report.
  auto fail = [&tmp_path](std::string why) {
    ::unlink(tmp_path.c_str());
    return std::optional<std::string>(std::move(why));
  };

  std::vector<char> buf(CHUNK);
  for (;;) {
    ssize_t n = ::read(src.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(from.filename().string()));
    }
    if (n == 0) break;
    if (!write_all(tmp.fd, buf.data(), static_cast<std::size_t>(n))) return fail(errno_text(to.filename().string()));
  }
  if (::fchmod(tmp.fd, st.st_mode & 07777) != 0) return fail(errno_text(to.filename().string()));
  if (::fsync(tmp.fd) != 0) return fail(errno_text(to.filename().string()));
  // Set after the last write, since writing would move the modification time again.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(tmp.fd, times) != 0) return fail(errno_text(to.filename().string()));
  if (::close(tmp.fd) != 0) {
    // The descriptor is given up even when close fails, so `Fd` must not close that number a
    // second time.
    tmp.fd = -1;
    return fail(errno_text(to.filename().string()));
  }
  tmp.fd = -1;
  // rename replaces a link that appeared since the check instead of writing through it.
  if (::rename(tmp_path.c_str(), to.c_str()) != 0) return fail(errno_text(to.filename().string()));
  return std::nullopt;
}

}  // namespace mossdeck::artifact_edit
