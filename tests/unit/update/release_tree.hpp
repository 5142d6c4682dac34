// Tiny release archives for the tests, written with libarchive: each entry a name, a kind
// and what it holds.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mossdeck::testkit {

// Describes archive entries and writes them to a gzip-compressed tar file, including kinds that a
// good release must not contain. A test takes the entries of good_tree, adds or drops some, and
// passes the list to write_tar_gz, which stores them in the given order. Names are written as they
// are, so a test can put ".." or an absolute path into an archive.
struct TarEntry {
  enum Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo };
  TarEntry(std::string n, Kind k = File, std::string c = "", unsigned m = 0644)
      : name(std::move(n)), kind(k), content(std::move(c)), mode(m) {}
  std::string name;
  Kind kind;
  std::string content;  //!< a file's bytes, or a link's target
  unsigned mode;
};

//! The install tree every good release holds.
inline std::vector<TarEntry> good_tree(const std::string& marker = "new") {
  // "static" has no entry of its own, so unpacking must create it. The folders carry the default
  // mode 0644, which lacks search permission. The limits test counts on 4 entries and, with the
  // marker "new", 19 + 10 bytes.
  return {{"bin/", TarEntry::Dir},
          {"bin/mossdeck", TarEntry::File, "#!/bin/sh\necho " + marker + "\n", 0755},
          {"share/mossdeck/", TarEntry::Dir},
          {"share/mossdeck/static/index.html", TarEntry::File, "<p>" + marker + "</p>"}};
}

//! Write `entries` as a .tar.gz at `file`.
inline void write_tar_gz(const std::filesystem::path& file, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, file.c_str());
  for (const auto& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_perm(e, t.mode);
    switch (t.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(e, AE_IFREG);
        // The size goes into the header, which is written before the data, so it has to be set
        // here.
        archive_entry_set_size(e, static_cast<la_int64_t>(t.content.size()));
        break;
      case TarEntry::Dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, t.content.c_str());
        break;
      case TarEntry::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        // A hard link is a regular-file entry with a target, and no data follows it.
        archive_entry_set_hardlink(e, t.content.c_str());
        break;
      case TarEntry::CharDevice:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
      case TarEntry::Fifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
    }
    archive_write_header(a, e);
    // For links the content is the target, already stored in the header, so it must not be written
    // as data.
    if (t.kind == TarEntry::File && !t.content.empty()) archive_write_data(a, t.content.data(), t.content.size());
    archive_entry_free(e);
  }
  // Closing writes out what is still buffered and the end of the archive; the file is complete
  // only after that.
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace mossdeck::testkit
