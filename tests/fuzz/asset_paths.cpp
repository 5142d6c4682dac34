// The asset reader's confinement: a working folder and a skills folder with links that stay
// inside and links that lead out, and a secret beside them. Whatever the path, the answer
// is never the secret.
#include "assets/assets.hpp"

#include <unistd.h>

#include <cstdint>
#include <fstream>

using namespace mossdeck;
namespace fs = std::filesystem;

namespace {

constexpr const char* SECRET = "SECRET-BYTES";

struct Tree {
  fs::path home, work;
  Tree() {
    char tmpl[] = "/tmp/mossdeck-fuzz-assets-XXXXXX";
    home = ::mkdtemp(tmpl);
    work = home / "work";
    fs::create_directories(work / "knowledge");
    fs::create_directories(home / ".claude/skills/s");
    fs::create_directories(home / ".claude/skills/escape");
    fs::create_directories(home / ".claude/agents");
    std::ofstream(home / "secret.md") << SECRET;
    std::ofstream(home / ".claude/agents/a.md") << SECRET;
    std::ofstream(work / "knowledge/k.md") << "k";
    std::ofstream(home / ".claude/skills/s/SKILL.md") << "skill";
    fs::create_symlink(home / "secret.md", work / "knowledge/out.md");
    fs::create_symlink(home, work / "up");
    fs::create_symlink(home / "secret.md", home / ".claude/skills/escape/SKILL.md");
    fs::create_symlink("../../agents", home / ".claude/skills/s/agents");
    fs::create_symlink("knowledge/k.md", work / "in.md");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Tree* tree = new Tree();
  std::string path(reinterpret_cast<const char*>(data), size);
  auto got = assets::asset_content(tree->home, tree->work, path);
  if (got && got->find(SECRET) != std::string::npos) __builtin_trap();
  return 0;
}
