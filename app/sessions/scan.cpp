#include "sessions/scan.hpp"

#include "foundation/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace mossdeck::sessions::scan {

using transcripts::read_some;

namespace {

//! Bytes a reader asks the kernel for at once.
constexpr std::size_t READ_CHUNK = 256 * 1024;
//! More threads than this only queue on the same disk and memory bus.
constexpr unsigned MAX_THREADS = 16;
//! The longest UTF-8 sequence.
constexpr std::size_t MAX_SEQUENCE = 4;

bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

//! Decodes one code point at `p` (of `left` bytes) the way the text helpers do; its
//! length, or 0 for an invalid sequence (which they drop one byte at a time).
std::size_t decode(const unsigned char* p, std::size_t left, utf8proc_int32_t& cp) {
  auto n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(left), &cp);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void append_cp(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t b[4];
  auto n = utf8proc_encode_char(cp, b);
  out.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n));
}

}  // namespace

unsigned default_threads() { return std::min(hardware_threads(), MAX_THREADS); }

bool read_file(const fs::path& file, std::string& out) {
  out.clear();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Room for the file and for the read that finds its end, so that the buffer is never
  // grown (and copied) to twice the file.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size) + READ_CHUNK);
  bool ok = true;
  for (;;) {
    const std::size_t at = out.size();
    out.resize(at + READ_CHUNK);
    ssize_t got = read_some(fd, out.data() + at, READ_CHUNK);
    if (got <= 0) {
      out.resize(at);
      ok = got == 0;
      break;
    }
    out.resize(at + static_cast<std::size_t>(got));
  }
  ::close(fd);
  return ok;
}

bool FileBytes::load(const fs::path& file, unsigned threads) {
  data_.reset();
  size_ = 0;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  const std::size_t n = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  data_.reset(new char[std::max<std::size_t>(n, 1)]);
  const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(threads, n / READ_CHUNK));
  std::atomic<bool> whole{true};
  parallel_for(parts, static_cast<unsigned>(parts), [&](std::size_t i) {
    std::size_t at = n * i / parts;
    const std::size_t end = n * (i + 1) / parts;
    while (at < end) {
      ssize_t got = ::pread(fd, data_.get() + at, std::min(end - at, READ_CHUNK), static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        whole = false;  // shrunk, or a read failure
        return;
      }
      at += static_cast<std::size_t>(got);
    }
  });
  char probe;
  ssize_t more = whole ? ::pread(fd, &probe, 1, static_cast<off_t>(n)) : 0;
  ::close(fd);
  if (whole && more == 0) {
    size_ = n;
    return true;
  }
  // The file changed while it was read: read it again as one stream.
  std::string all;
  if (!read_file(file, all)) {
    data_.reset();
    return false;
  }
  data_.reset(new char[std::max<std::size_t>(all.size(), 1)]);
  std::memcpy(data_.get(), all.data(), all.size());
  size_ = all.size();
  return true;
}

namespace {

//! True when the entry is a folder itself (a link to one is not).
bool real_dir(int dirfd, const dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

//! True when the entry is a regular file, following a link.
bool regular_file(int dirfd, const dirent* e) {
  if (e->d_type == DT_REG) return true;
  if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(dirfd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

bool dot_entry(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

//! The matches inside the open folder `fd` (which it closes), whose path is `prefix`.
void walk(int fd, const std::string& prefix, const std::string& name, std::vector<fs::path>& out) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(dir)) {
    if (dot_entry(e->d_name)) continue;
    if (name == e->d_name && regular_file(::dirfd(dir), e)) out.emplace_back(prefix + "/" + e->d_name);
    if (!real_dir(::dirfd(dir), e)) continue;
    int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) walk(sub, prefix + "/" + e->d_name, name, out);
  }
  ::closedir(dir);
}

}  // namespace

namespace {

//! One entry of a folder as the walk sees it.
struct Entry {
  std::string name;
  bool match = false;  //!< a regular file with the name looked for
  bool dir = false;    //!< a folder (not a link to one)
};

//! The entries of folder `path` that match or are folders, in directory order.
std::vector<Entry> entries_of(const std::string& path, const std::string& name) {
  std::vector<Entry> out;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    if (dot_entry(e->d_name)) continue;
    Entry en{e->d_name, name == e->d_name && regular_file(::dirfd(dir), e), real_dir(::dirfd(dir), e)};
    if (en.match || en.dir) out.push_back(std::move(en));
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::vector<fs::path> find_named(const fs::path& root, const std::string& name, unsigned threads) {
  std::string base = root.string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Two levels are listed first, so that the walks below them (a project's sessions)
  // keep many folder reads in flight at once.
  const std::vector<Entry> tops = entries_of(base, name);
  std::vector<std::vector<Entry>> seconds(tops.size());
  parallel_for(tops.size(), threads, [&](std::size_t i) {
    if (tops[i].dir) seconds[i] = entries_of(base + "/" + tops[i].name, name);
  });
  std::vector<std::pair<std::size_t, std::size_t>> below;  // (top, second) folders to walk
  for (std::size_t i = 0; i < tops.size(); ++i)
    for (std::size_t j = 0; j < seconds[i].size(); ++j)
      if (seconds[i][j].dir) below.emplace_back(i, j);
  std::vector<std::vector<fs::path>> found(below.size());
  parallel_for(below.size(), threads, [&](std::size_t k) {
    const auto [i, j] = below[k];
    const std::string path = base + "/" + tops[i].name + "/" + seconds[i][j].name;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) walk(fd, path, name, found[k]);
  });
  std::vector<fs::path> out;
  std::size_t k = 0;
  for (std::size_t i = 0; i < tops.size(); ++i) {
    const std::string top = base + "/" + tops[i].name;
    if (tops[i].match) out.emplace_back(top);
    for (std::size_t j = 0; j < seconds[i].size(); ++j) {
      if (seconds[i][j].match) out.emplace_back(top + "/" + seconds[i][j].name);
      if (!seconds[i][j].dir) continue;
      for (auto& p : found[k]) out.push_back(std::move(p));
      ++k;
    }
  }
  return out;
}

bool blank_line(std::string_view s) {
  for (unsigned char c : s) {
    if (ascii_space(c)) continue;
    if (c < 0x80) return false;
    return text::is_blank(s);  // a non-ASCII character: the Unicode rule decides
  }
  return true;
}

std::string_view valid_view(std::string_view s, std::string& scratch) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    std::size_t k = decode(p + i, n - i, cp);
    if (k == 0) {
      scratch = text::valid_utf8(s);
      return scratch;
    }
    i += k;
  }
  return s;
}

bool contains(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

bool head_contains(const fs::path& file, std::string_view needle, std::size_t chars) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The plain form looks at the first 4 bytes per character and decodes within them, so
  // a sequence cut by that limit is dropped there too.
  const std::size_t byte_cap = chars * MAX_SEQUENCE;
  std::string raw(std::min(byte_cap, READ_CHUNK), '\0');
  std::string low;
  low.reserve(std::min(byte_cap, 2 * READ_CHUNK));
  std::size_t raw_len = 0, pos = 0, total = 0, count = 0, searched = 0;
  bool final = false, found = false;
  while (!found && count < chars) {
    if (!final) {
      if (pos > 0) {  // keep only the undecoded tail
        std::memmove(raw.data(), raw.data() + pos, raw_len - pos);
        raw_len -= pos;
        pos = 0;
      }
      const std::size_t want = std::min(raw.size() - raw_len, byte_cap - total);
      ssize_t got = want ? read_some(fd, raw.data() + raw_len, want) : 0;
      if (got <= 0) {
        final = true;
      } else {
        raw_len += static_cast<std::size_t>(got);
        total += static_cast<std::size_t>(got);
        if (total == byte_cap) final = true;
      }
    }
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    // Decode only where a whole sequence is in the buffer, unless nothing more comes.
    const std::size_t stop = final ? raw_len : (raw_len >= MAX_SEQUENCE ? raw_len - (MAX_SEQUENCE - 1) : 0);
    while (pos < stop && count < chars) {
      unsigned char c = p[pos];
      if (c < 0x80) {
        low.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        ++pos;
        ++count;
        continue;
      }
      utf8proc_int32_t cp;
      std::size_t k = decode(p + pos, raw_len - pos, cp);
      if (k == 0) {
        ++pos;  // an invalid byte is dropped and is no character
        continue;
      }
      append_cp(low, utf8proc_tolower(cp));
      pos += k;
      ++count;
    }
    // Search what is new, with room for a match that began before it.
    std::size_t from = searched >= needle.size() ? searched - (needle.size() - 1) : 0;
    found = contains(std::string_view(low).substr(from), needle);
    searched = low.size();
    if (final && pos >= raw_len) break;
    if (searched > READ_CHUNK * 4) {  // keep the output short: only the overlap matters
      low.erase(0, searched - needle.size());
      searched = low.size();
    }
  }
  ::close(fd);
  return found;
}

}  // namespace mossdeck::sessions::scan
