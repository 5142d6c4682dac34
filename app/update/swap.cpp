#include "update/swap.hpp"

#include "update/archive.hpp"

#include <system_error>
#include <vector>

namespace mossdeck::update {

namespace {

constexpr const char* NEW_SUFFIX = ".new";
constexpr const char* OLD_SUFFIX = ".old";

fs::path with_suffix(const fs::path& p, const char* suffix) { return p.string() + suffix; }

//! Copy a file or a folder tree with the modes it has (the process's private mask would
//! otherwise make the installed files unreadable to others).
bool copy_tree(const fs::path& from, const fs::path& to, std::error_code& ec) {
  if (!fs::is_directory(fs::symlink_status(from, ec))) {
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) return false;
    fs::permissions(to, fs::status(from, ec).permissions(), ec);
    return !ec;
  }
  fs::create_directory(to, ec);
  if (ec) return false;
  fs::permissions(to, fs::status(from, ec).permissions(), ec);
  for (const auto& e : fs::directory_iterator(from, ec)) {
    if (!copy_tree(e.path(), to / e.path().filename(), ec)) return false;
  }
  return !ec;
}

//! One installed item being replaced.
struct Item {
  fs::path target, staged;
  bool copied = false, moved_aside = false, moved_in = false;
};

std::string fail(const std::string& what, const std::error_code& ec) { return what + ": " + ec.message(); }

//! Undo every step of `items` taken so far, last first.
void roll_back(std::vector<Item>& items, const Rename& rename) {
  std::error_code ec;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->moved_in) rename(it->target, with_suffix(it->target, NEW_SUFFIX), ec);
    if (it->moved_aside) rename(with_suffix(it->target, OLD_SUFFIX), it->target, ec);
    if (it->copied) fs::remove_all(with_suffix(it->target, NEW_SUFFIX), ec);  // the new copy, wherever it stood
  }
}

}  // namespace

std::optional<fs::path> installed_prefix(const fs::path& program, bool packaged, const fs::path& install_dir) {
  if (!packaged || program.empty()) return std::nullopt;
  const fs::path prefix = program.parent_path().parent_path();
  if (program != prefix / TREE_PROGRAM) return std::nullopt;
  std::error_code ec;
  if (!fs::equivalent(install_dir, prefix / TREE_SHARE, ec)) return std::nullopt;
  return prefix;
}

std::string swap_install(const fs::path& staging, const fs::path& prefix, const Rename& given) {
  const Rename rename = given ? given : Rename([](const fs::path& from, const fs::path& to, std::error_code& ec) {
    fs::rename(from, to, ec);
  });
  std::vector<Item> items = {{prefix / TREE_PROGRAM, staging / TREE_PROGRAM},
                             {prefix / TREE_SHARE, staging / TREE_SHARE}};
  std::error_code ec;
  // Leftovers of an interrupted attempt would block the copies.
  for (const auto& i : items) {
    fs::remove_all(with_suffix(i.target, NEW_SUFFIX), ec);
    fs::remove_all(with_suffix(i.target, OLD_SUFFIX), ec);
  }
  for (auto& i : items) {
    i.copied = true;
    if (!copy_tree(i.staged, with_suffix(i.target, NEW_SUFFIX), ec)) {
      roll_back(items, rename);
      return fail("cannot copy " + i.staged.string(), ec);
    }
  }
  for (auto& i : items) {
    rename(i.target, with_suffix(i.target, OLD_SUFFIX), ec);
    if (ec) {
      roll_back(items, rename);
      return fail("cannot move " + i.target.string() + " aside", ec);
    }
    i.moved_aside = true;
    rename(with_suffix(i.target, NEW_SUFFIX), i.target, ec);
    if (ec) {
      roll_back(items, rename);
      return fail("cannot put the new " + i.target.string() + " in place", ec);
    }
    i.moved_in = true;
  }
  // Both are in place: the old copies can go.
  for (const auto& i : items) fs::remove_all(with_suffix(i.target, OLD_SUFFIX), ec);
  return "";
}

}  // namespace mossdeck::update
