/*
 * Builds the argument list for one engine run, then moves oversized arguments out of it.
 * build_command fixes the order that prepare_launch relies on: the prompt right after `-p`, the
 * roster option at the very end. The resulting Launch owns the temporary roster file and deletes
 * it when destroyed, so it must live as long as the file is needed.
 */
#include "engine/command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace mossdeck::engine {

std::vector<std::string> build_command(const CommandSpec& s) {
  std::vector<std::string> a = {s.bin, "-p", s.prompt, "--output-format", "stream-json", "--verbose",
                                "--add-dir", s.workdir.string(), "--add-dir", s.uploads.string(),
                                "--add-dir", s.claude_dir.string()};
  a.insert(a.end(), s.perm_args.begin(), s.perm_args.end());
  a.insert(a.end(), s.effort_args.begin(), s.effort_args.end());
  if (s.selfdev) {
    a.push_back("--add-dir");
    a.push_back(s.install_dir.string());
  }
  if (!s.resume_sid.empty()) {
    a.push_back("--resume");
    a.push_back(s.resume_sid);
  }
  // An agent replaces the model option: when both are set, `model` is not passed.
  if (!s.agent.empty()) {
    a.push_back("--agent");
    a.push_back(s.agent);
  } else {
    a.push_back("--model");
    a.push_back(s.model);
  }
  // Must stay last, because prepare_launch looks for `--agents` only in the last two places.
  a.insert(a.end(), s.agents_args.begin(), s.agents_args.end());
  return a;
}

Launch::~Launch() { remove_file(); }

Launch::Launch(Launch&& o) noexcept
    : argv(std::move(o.argv)), stdin_data(std::move(o.stdin_data)), agents_file(std::move(o.agents_file)) {
  // A moved-from path may keep its text; clearing it stops the source's destructor from deleting
  // the file now owned here.
  o.agents_file.clear();
}

Launch& Launch::operator=(Launch&& o) noexcept {
  if (this != &o) {
    // Deletes the file held so far before its path is overwritten and lost.
    remove_file();
    argv = std::move(o.argv);
    stdin_data = std::move(o.stdin_data);
    agents_file = std::move(o.agents_file);
    o.agents_file.clear();
  }
  return *this;
}

void Launch::remove_file() {
  if (agents_file.empty()) return;
  // The error_code form does not throw on a failed removal, which matters as the destructor runs
  // this.
  std::error_code ec;
  fs::remove(agents_file, ec);
  agents_file.clear();
}

namespace {

//! A new file only we can read, holding `content`; its path.
fs::path write_private_file(const fs::path& dir, const std::string& content) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string tmpl = (dir / "agents-XXXXXX.json").string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // The 5 is the length of ".json", the suffix after the X's, which are replaced in place in the
  // buffer.
  int fd = ::mkstemps(name.data(), 5);  // mkstemp creates the file 0600
  if (fd < 0) throw std::runtime_error(std::string("agents file: ") + std::strerror(errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fchmod(fd, 0600);
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since close and unlink may change errno.
      int e = errno;
      ::close(fd);
      ::unlink(name.data());
      throw std::runtime_error(std::string("agents file: ") + std::strerror(e));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return fs::path(name.data());
}

}  // namespace

Launch prepare_launch(std::vector<std::string> argv, const fs::path& temp_dir, std::size_t limit) {
  Launch l;
  // The prompt follows `-p` directly (argv[1], argv[2]).
  if (argv.size() > 2 && argv[1] == "-p" && argv[2].size() > limit) {
    l.stdin_data = std::move(argv[2]);
    // `-p` stays without a value: {bin, -p, prompt, --output-format} becomes {bin, -p,
    // --output-format}.
    argv.erase(argv.begin() + 2);
  }
  // The roster is the last option.
  std::size_t n = argv.size();
  // The size is taken per argument in bytes, and one of exactly `limit` stays inline.
  if (n >= 2 && argv[n - 2] == "--agents" && argv[n - 1].size() > limit) {
    l.agents_file = write_private_file(temp_dir, argv[n - 1]);
    argv[n - 1] = l.agents_file.string();
  }
  l.argv = std::move(argv);
  return l;
}

}  // namespace mossdeck::engine
