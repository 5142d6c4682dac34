/*
 * Computes a file's SHA-256 and unpacks a gzip-compressed tar release into a staging folder.
 * Unpacking clears the folder, then takes entries one at a time: each name is reduced to a plain
 * relative path, its type checked, and its data written against a byte budget shared by the whole
 * archive. Errors travel upward as text, with an empty string meaning success, and the outermost
 * call removes the staging folder on any of them. The two jobs are independent: unpacking compares
 * no digest.
 */
#include "update/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace mossdeck::update {

namespace {

//! The digest reads the file in pieces of this size, so a large release is never held.
constexpr std::size_t DIGEST_PIECE = 1024 * 1024;
//! libarchive's read block.
constexpr std::size_t READ_BLOCK = 64 * 1024;
//! Modes given to what is unpacked: the execute bits of a file are kept, nothing else of
//! the archive's (no set-id bits, no write for others).
constexpr mode_t DIR_MODE = 0755;
constexpr mode_t FILE_MODE = 0644;
constexpr mode_t EXEC_MODE = 0755;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

//! An entry's name as a relative path of plain components, or "" when it is absolute,
//! empty or holds `..`. A leading "./" is dropped.
std::string safe_name(const char* raw) {
  if (!raw || !*raw || raw[0] == '/') return "";
  std::string name(raw);
  std::vector<std::string> parts;
  std::size_t i = 0;
  // `<=` allows one last, empty piece after a trailing slash, which is skipped; `i` then passes
  // the size and ends the loop. So "./a//b/" gives "a/b", while "a/../b" gives "" although it
  // would stay inside.
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string part = name.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return "";
    parts.push_back(part);
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

std::string archive_error(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unreadable archive";
}

//! Write the current entry's data into a new file `dest`, taking its bytes from `budget`.
std::string write_entry(archive* a, const fs::path& dest, mode_t mode, std::uint64_t& budget) {
  // O_EXCL and O_NOFOLLOW make the open fail if anything, even a link, already stands at `dest`.
  // The file stays private to its owner until its data is complete.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot write " + dest.string() + ": " + std::strerror(errno);
  std::string err;
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t written = 0;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      err = archive_error(a);
      break;
    }
    // The end of the block is what counts, not the bytes stored, so holes use up budget too: with
    // 100 left, a block of 30 at offset 80 ends at 110 and is refused before anything of it is
    // written.
    if (offset < 0 || static_cast<std::uint64_t>(offset) + size > budget) {
      err = "the archive unpacks to more than allowed";
      break;
    }
    // Sparse entries leave holes: seek to where the block belongs.
    if (offset != written && ::lseek(fd, offset, SEEK_SET) < 0) {
      err = std::strerror(errno);
      break;
    }
    const char* p = static_cast<const char*>(buf);
    // `write` may take only part of a block, so the loop goes on from `off`; an interrupted call
    // is tried again.
    for (size_t off = 0; off < size && err.empty();) {
      ssize_t n = ::write(fd, p + off, size - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) err = std::string("cannot write ") + dest.string() + ": " + std::strerror(errno);
      else off += static_cast<size_t>(n);
    }
    if (!err.empty()) break;
    written = offset + static_cast<la_int64_t>(size);
  }
  // `budget` is the caller's variable, so what this file used is gone for the entries after it.
  if (err.empty()) budget -= static_cast<std::uint64_t>(written);
  // Set through `fchmod` because the umask would cut down a mode given to `open`.
  if (err.empty() && ::fchmod(fd, mode) != 0) err = std::strerror(errno);
  ::close(fd);
  return err;
}

//! One entry: refused unless it is a plain folder or regular file with a safe name.
std::string take_entry(archive* a, archive_entry* e, const fs::path& staging, std::uint64_t& budget) {
  const char* raw = archive_entry_pathname(e);
  const std::string shown = raw ? raw : "";
  const std::string name = safe_name(raw);
  if (name.empty()) {
    // An entry for the archive's root has no components left, yet is harmless: the staging folder
    // already exists.
    if (raw && (std::string(raw) == "." || std::string(raw) == "./")) return "";
    return "unsafe name in the archive: " + shown;
  }
  // Asked before the type, since a hard link entry can carry the type of a regular file.
  if (archive_entry_hardlink(e)) return "link in the archive: " + shown;
  const mode_t type = archive_entry_filetype(e);
  if (type == AE_IFLNK) return "link in the archive: " + shown;
  if (type != AE_IFDIR && type != AE_IFREG) return "special file in the archive: " + shown;
  const fs::path dest = staging / name;
  std::error_code ec;
  if (type == AE_IFDIR) {
    fs::create_directories(dest, ec);
    if (ec) return "cannot create " + dest.string() + ": " + ec.message();
    fs::permissions(dest, static_cast<fs::perms>(DIR_MODE), ec);
    return "";
  }
  // An archive need not list a folder before the files in it, so missing parents are made here.
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return "cannot create " + dest.parent_path().string() + ": " + ec.message();
  // `symlink_status` does not follow links, so a dangling one would count as present too. Folders
  // may repeat; files may not.
  if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) return "entry twice in the archive: " + shown;
  // One execute bit for anyone is enough: 0700 becomes 0755, and 0640 becomes 0644.
  const mode_t mode = (archive_entry_perm(e) & 0111) ? EXEC_MODE : FILE_MODE;
  return write_entry(a, dest, mode, budget);
}

// Expects `staging` to be empty, as a leftover file would be reported as an entry listed twice. On
// an error it leaves behind what was unpacked so far; the caller removes it.
std::string unpack_into(const fs::path& archive_file, const fs::path& staging, const UnpackLimits& limits) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return "cannot read the archive";
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_file.c_str(), READ_BLOCK) != ARCHIVE_OK)
    return archive_error(a.get());
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return "cannot create " + staging.string() + ": " + ec.message();
  archive_entry* e = nullptr;
  std::uint64_t budget = limits.bytes;
  for (std::size_t n = 0;; ++n) {
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // A warning on a header still leaves a usable entry; `write_entry` is stricter and accepts no
    // warning while reading data.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archive_error(a.get());
    // Checked once a further header has been read, so an archive with exactly `limits.entries`
    // entries passes. Folders and the root entry count as well.
    if (n >= limits.entries) return "the archive holds more entries than allowed";
    std::string err = take_entry(a.get(), e, staging, budget);
    if (!err.empty()) return err;
  }
  // Both checks look at the entry itself without following links, and run only after the last
  // entry because the order in an archive is free.
  if (!fs::is_regular_file(fs::symlink_status(staging / TREE_PROGRAM, ec)))
    return std::string("the archive holds no ") + TREE_PROGRAM;
  if (!fs::is_directory(fs::symlink_status(staging / TREE_SHARE, ec)))
    return std::string("the archive holds no ") + TREE_SHARE;
  return "";
}

}  // namespace

// Returns 64 lowercase hex digits, or "" when the file cannot be opened, read or hashed, so a
// caller must not take "" for a digest.
std::string file_sha256(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> piece(DIGEST_PIECE);
  while (ok) {
    ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1) return "";
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xa7 becomes "a7".
    out += HEX[md[i] >> 4];
    out += HEX[md[i] & 15];
  }
  return out;
}

// Whatever `staging` held before is lost, even when the archive then turns out to be unreadable.
std::string unpack_release(const fs::path& archive_file, const fs::path& staging, const UnpackLimits& limits) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  std::string err = unpack_into(archive_file, staging, limits);
  if (!err.empty()) fs::remove_all(staging, ec);
  return err;
}

}  // namespace mossdeck::update
