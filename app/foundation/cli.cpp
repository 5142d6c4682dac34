/*
 * Finds the claude executable, widens the search path, turns run choices into command-line
 * arguments and reports the version of the installed build. The free functions work only from
 * their arguments and the file system. `Cli` holds the chosen binary, which may change while other
 * threads read it, and the last version probe; each has its own mutex, so a slow probe does not
 * block `bin` or `set_bin`.
 */
#include "foundation/cli.hpp"

#include "foundation/platform.hpp"
#include "foundation/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

namespace mossdeck {

namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<fs::path> claude_candidates(const fs::path& home) {
  return {home / ".claude/local/claude", home / ".local/bin/claude", "/opt/homebrew/bin/claude",
          "/usr/local/bin/claude",       home / ".npm-global/bin/claude", home / ".volta/bin/claude",
          "/usr/local/lib/node_modules/.bin/claude"};
}

// The search path wins over the fixed candidates, which are tried in list order. The bare name is
// the answer when nothing was found, and `installed` relies on that.
std::string find_claude(const fs::path& home, const std::string& path_value) {
  std::string hit = which("claude", path_value);
  if (!hit.empty()) return hit;
  for (const auto& c : claude_candidates(home))
    if (executable_file(c)) return c.string();
  return "claude";
}

std::string extend_search_path(const fs::path& home, const std::string& path_value) {
  std::vector<fs::path> cands = {home / ".claude/local", home / ".local/bin", "/opt/homebrew/bin",
                                 "/opt/homebrew/sbin",   "/usr/local/bin",   "/usr/local/sbin",
                                 home / ".npm-global/bin", home / ".volta/bin"};
  // Of the nvm node versions only the greatest path as text (not a version order).
  std::error_code ec;
  fs::path nvm = home / ".nvm/versions/node";
  std::string best;
  if (is_dir(nvm))
    for (const auto& e : fs::directory_iterator(nvm, ec)) {
      std::string bin = (e.path() / "bin").string();
      // Compared as text, so v9.11.0 beats v20.1.0.
      if (is_dir(bin) && bin > best) best = bin;
    }
  if (!best.empty()) cands.emplace_back(best);
  std::string path = path_value;
  for (const auto& c : cands) {
    std::string s = c.string();
    if (!is_dir(c) || path.find(s) != std::string::npos) continue;
    // Each directory goes in front of the earlier ones, so the last candidate is searched first:
    // adding A and then B to P gives B:A:P.
    path = s + ":" + path;
  }
  return path;
}

std::vector<std::string> perm_args(const Runtime& rt, const std::string& mode) {
  // An unknown or empty mode takes the runtime's default; if that is neither full nor std, the
  // last return applies, which only accepts edits.
  std::string m = (mode == "edits" || mode == "std" || mode == "full") ? mode : rt.permmode;
  if (m == "full") return {"--permission-mode", "bypassPermissions"};
  if (m == "std") return {"--permission-mode", "acceptEdits", "--allowedTools", PERM_ALLOWED_STD};
  return {"--permission-mode", "acceptEdits"};
}

std::string model_arg(const Runtime& rt, const std::string& model) {
  // A model outside the configured list is replaced by the default, and the result is then mapped
  // to its argument; a name without a mapping is passed as it is.
  std::string m = std::find(rt.models.begin(), rt.models.end(), model) != rt.models.end() ? model : rt.default_model;
  auto it = rt.model_args.find(m);
  return it == rt.model_args.end() ? m : it->second;
}

std::vector<std::string> effort_args(const Runtime& rt, const std::string& effort) {
  const auto& all = efforts();
  bool known = std::find(all.begin(), all.end(), effort) != all.end();
  return {"--effort", known ? effort : rt.default_effort};
}

Cli::Cli(std::string bin, std::string path_value, Platform& platform)
    : bin_(std::move(bin)), path_(std::move(path_value)), platform_(platform) {}

std::string Cli::bin() const {
  std::lock_guard<std::mutex> hold(mu_);
  return bin_;
}

void Cli::set_bin(std::string bin) {
  std::lock_guard<std::mutex> hold(mu_);
  bin_ = std::move(bin);
}

bool Cli::installed() const {
  if (!which("claude", path_).empty()) return true;
  std::string b = bin();
  std::error_code ec;
  // The bare name is excluded because it is the not-found fallback, and testing it as a file would
  // look in the working directory.
  return b != "claude" && fs::is_regular_file(b, ec);
}

std::string Cli::version() const {
  const std::string b = bin();
  const std::string found = which(b, path_);
  if (found.empty()) return "";  // nothing to start
  std::error_code ec;
  // Links are resolved so that pointing the same link at another build changes the cache key.
  fs::path real = fs::canonical(found, ec);
  struct stat st {};
  if (ec || ::stat(real.c_str(), &st) != 0) return "";
  Build build{real.string(),
              static_cast<long long>(st.st_mtim.tv_sec),
              static_cast<long long>(st.st_mtim.tv_nsec),
              static_cast<long long>(st.st_size),
              static_cast<unsigned long long>(st.st_ino),
              static_cast<unsigned long long>(st.st_dev)};
  // Held while the process runs, so concurrent callers wait for one probe and then share its
  // result instead of each starting their own.
  std::lock_guard<std::mutex> hold(probe_mu_);
  if (probe_ && probe_->build == build) return probe_->version;
  SpawnOptions o;
  o.argv = {b, "--version"};
  o.env_set = {{"PATH", path_}};
  auto r = run_capture(o, 10.0);
  if (!r.started) return "";  // not an answer of this build: asked again next time
  static const std::regex three(R"((\d+)\.(\d+)\.(\d+))");
  std::smatch m;
  // Takes the first three-part number anywhere in the output, so "2.1.30 (abc)" gives "2.1.30";
  // without one the version is empty.
  std::string v = std::regex_search(r.out, m, three) ? m.str(0) : "";
  probe_ = Probe{std::move(build), v};
  return v;
}

}  // namespace mossdeck
