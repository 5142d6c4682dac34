// Uploads from untrusted bytes: the input's first line is the file name, the rest the data
// URL. A stored file is always one new component of the uploads folder holding exactly the
// decoded bytes; a refusal leaves the folder as it was.
#include "assets/assets.hpp"

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>

using namespace mossdeck;
namespace fs = std::filesystem;

namespace {

std::size_t count(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fs::path dir = [] {
    char tmpl[] = "/tmp/mossdeck-fuzz-uploads-XXXXXX";
    return fs::path(::mkdtemp(tmpl)) / "uploads";
  }();
  std::string in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  std::string name = nl == std::string::npos ? "" : in.substr(0, nl);
  std::string url = nl == std::string::npos ? in : in.substr(nl + 1);
  std::size_t before = count(dir);
  int n = 0;
  auto random = [&n](std::size_t) { return std::string(n++ % 2 ? "abcdef" : "012345"); };
  assets::Upload up = assets::save_upload(dir, url, name, random);
  if (!up.path) {
    if (count(dir) != before) __builtin_trap();
    return 0;
  }
  if (up.path->parent_path() != dir || up.path->filename().string().find('/') != std::string::npos) __builtin_trap();
  auto parsed = assets::parse_data_url(url);
  auto bytes = parsed ? assets::decode_base64(parsed->base64) : std::nullopt;
  std::ifstream f(*up.path, std::ios::binary);
  std::stringstream got;
  got << f.rdbuf();
  if (!bytes || got.str() != *bytes) __builtin_trap();
  fs::remove(*up.path);
  return 0;
}
