#include "http/start_secret.hpp"

#include "foundation/settings.hpp"

#include <fstream>
#include <sstream>

namespace mossdeck::http {

namespace {

//! A secret of ours: lower-case hexadecimal (it goes into a URL and a cookie as it is).
bool well_formed(const std::string& s) {
  return !s.empty() && s.size() <= 128 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::string launch_url(int port, const std::string& secret) {
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  if (!secret.empty()) url += "/?k=" + secret;
  return url;
}

bool keep_start_secret(const fs::path& data_dir, const std::string& secret) {
  const fs::path file = data_dir / START_SECRET_FILE;
  if (secret.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    return !ec;
  }
  return write_file_atomic(file, secret + "\n", 0600);
}

std::string kept_start_secret(const fs::path& data_dir) {
  std::ifstream in(data_dir / START_SECRET_FILE);
  std::string s;
  if (!in || !std::getline(in, s) || !well_formed(s)) return "";
  return s;
}

}  // namespace mossdeck::http
