// Path confinement of the files the page may read: a tree with links that stay inside
// and links that lead out, and a secret beside it. Whatever the path, an answer must be
// an existing regular file strictly inside the root, links resolved, and never the secret.
#include "http/pages.hpp"

#include <unistd.h>

#include <cstdint>
#include <fstream>

using namespace mossdeck;
namespace fs = std::filesystem;

namespace {

struct Tree {
  fs::path dir, root, secret;
  Tree() {
    char tmpl[] = "/tmp/mossdeck-fuzz-paths-XXXXXX";
    dir = ::mkdtemp(tmpl);
    root = dir / "static";
    secret = dir / "secret.txt";
    fs::create_directories(root / "assets" / "img");
    fs::create_directories(dir / "static-evil");
    for (const fs::path& f : {root / "index.html", root / "assets" / "app.js", root / "assets" / "img" / "a.png",
                              dir / "static-evil" / "x.txt", secret})
      std::ofstream(f) << "x";
    fs::create_symlink(secret, root / "out.txt");
    fs::create_symlink(dir, root / "up");
    fs::create_symlink("../static-evil", root / "sibling");
    fs::create_symlink("assets/app.js", root / "in.js");
    fs::create_symlink(root / "assets", root / "assets" / "img" / "loop");
    fs::create_symlink("missing", root / "dangling");
    fs::create_symlink("/etc/passwd", root / "passwd");
    root = fs::canonical(root);
  }
};

bool strictly_inside(const fs::path& root, const fs::path& p) {
  const std::string r = root.string() + "/";
  return p.string().size() > r.size() && p.string().compare(0, r.size(), r) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Tree* tree = new Tree();
  std::string rel(reinterpret_cast<const char*>(data), size);
  auto got = http::confined_file(tree->root, rel);
  if (!got) return 0;
  std::error_code ec;
  fs::path real = fs::canonical(*got, ec);
  if (ec || real != *got) __builtin_trap();
  if (!strictly_inside(tree->root, real)) __builtin_trap();
  if (!fs::is_regular_file(real, ec)) __builtin_trap();
  if (real == fs::canonical(tree->secret)) __builtin_trap();
  return 0;
}
