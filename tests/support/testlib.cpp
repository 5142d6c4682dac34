/*
 * Runs the server as a child process and talks HTTP to it over plain loopback sockets. Client
 * builds each request as text, sends it on a new connection, lets read_response parse the answer
 * and keeps the cookies for its next request. ServerProcess prepares the folders, port and
 * environment, forks, and by default polls with a Client until the server answers. The child's end
 * is collected with waitpid, and exited_ records that, because a collected pid must not be
 * signalled again.
 */
#include "testlib.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace mossdeck::testkit {

namespace {

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for a negative char, which a non-ASCII byte can be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns a connected socket that the caller must close, or -1. The timeout limits each later
// receive and send, not the connect itself.
int connect_to(int port, double timeout_s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // A timeout of 2.5 splits into 2 seconds and 500000 microseconds.
  timeval tv{static_cast<time_t>(timeout_s), static_cast<suseconds_t>((timeout_s - static_cast<long>(timeout_s)) * 1e6)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    // One call may take only part of the data, so the loop resumes at off. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one HTTP answer: headers, then Content-Length bytes, or to EOF when unsized.
Response read_response(int fd) {
  Response r;
  std::string buf;
  char tmp[65536];
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    // A closed connection, an error and a receive timeout all end here, leaving status 0 because
    // the headers never completed.
    if (n <= 0) return r;
    buf.append(tmp, static_cast<std::size_t>(n));
    header_end = buf.find("\r\n\r\n");
  }
  std::istringstream hs(buf.substr(0, header_end));
  std::string line;
  std::getline(hs, line);
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9.
  if (line.size() > 12) r.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(hs, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto c = line.find(':');
    if (c == std::string::npos) continue;
    std::string v = line.substr(c + 1);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    // Names are stored in lower case, which Response::header relies on. The multimap keeps
    // repeated headers, such as several Set-Cookie lines, as separate entries.
    r.headers.emplace(lower(line.substr(0, c)), v);
  }
  // The receive that completed the headers may already have brought the start of the body.
  std::string body = buf.substr(header_end + 4);
  std::string len = r.header("content-length");
  bool chunked = lower(r.header("transfer-encoding")) == "chunked";
  if (!len.empty()) {
    std::size_t want = std::stoull(len);
    while (body.size() < want) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      body.append(tmp, static_cast<std::size_t>(n));
    }
    // Bytes beyond Content-Length are dropped; a body that was cut short stays short.
    body.resize(std::min(body.size(), want));
  } else {
    while (true) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      body.append(tmp, static_cast<std::size_t>(n));
    }
    if (chunked) {
      std::string out;
      std::size_t pos = 0;
      while (pos < body.size()) {
        auto eol = body.find("\r\n", pos);
        if (eol == std::string::npos) break;
        std::size_t n = std::stoull(body.substr(pos, eol - pos), nullptr, 16);
        if (n == 0) break;
        out += body.substr(eol + 2, n);
        // Skips the size line, the data and the data's closing line break. For
        // "5\r\nhello\r\n0\r\n" eol is 1, the data starts at 3 and pos becomes 10, where the final
        // zero chunk stands.
        pos = eol + 2 + n + 2;
      }
      body = out;
    }
  }
  r.body = std::move(body);
  return r;
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "mossdeck-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in place, so tmpl holds the real path
  // afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away rights on the folder itself, which would block the removal. Both
  // calls report through ec, since a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path build_dir() {
  const char* b = std::getenv("MOSSDECK_BUILD_DIR");
  return b ? fs::path(b) : fs::path(MOSSDECK_TEST_BUILD_DIR);
}

fs::path source_dir() {
  const char* s = std::getenv("MOSSDECK_SOURCE_DIR");
  return s ? fs::path(s) : fs::path(MOSSDECK_TEST_SOURCE_DIR);
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string Response::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

Json Response::json() const { return Json::parse(body, nullptr, false); }

// Defaults go out before the call's own headers, and a name present in both is sent twice. An
// answer with status 0 means that connecting, sending or reading the headers failed.
Response Client::send(const std::string& method, const std::string& path, const std::string* body,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  int fd = connect_to(port_, 30);
  if (fd < 0) return {};
  std::string req = method + " " + path + " HTTP/1.1\r\n";
  bool has_host = false;
  auto add = [&](const std::string& k, const std::string& v) {
    if (lower(k) == "host") has_host = true;
    req += k + ": " + v + "\r\n";
  };
  for (const auto& [k, v] : defaults) add(k, v);
  for (const auto& [k, v] : headers) add(k, v);
  // A caller's own Host header, in whatever case, replaces this one, so tests can pose as another
  // host.
  if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  if (!cookies.empty()) {
    std::string c;
    for (const auto& [k, v] : cookies) c += (c.empty() ? "" : "; ") + k + "=" + v;
    req += "Cookie: " + c + "\r\n";
  }
  // Asks the server to close after answering, which is what ends the read of a body without
  // Content-Length.
  req += "Connection: close\r\n";
  if (body) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  req += "\r\n";
  if (body) req += *body;
  Response r;
  if (send_all(fd, req)) r = read_response(fd);
  ::close(fd);
  for (auto [it, end] = r.headers.equal_range("set-cookie"); it != end; ++it) {
    // Only the pair before the first semicolon is kept: "sid=abc; Path=/" stores abc under sid.
    // Attributes such as expiry are ignored, so a cookie stays until it is overwritten or the test
    // removes it.
    std::string kv = it->second.substr(0, it->second.find(';'));
    auto eq = kv.find('=');
    if (eq != std::string::npos) cookies[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return r;
}

Response Client::get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers) {
  return send("GET", path, nullptr, headers);
}

Response Client::post(const std::string& path, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  return send("POST", path, &body, headers);
}

// Collects bytes until the peer closes or a receive waits longer than timeout_s. A connection that
// the server keeps open therefore costs that full wait, but what arrived before is still returned.
std::string Client::raw(const std::string& bytes, double timeout_s) {
  int fd = connect_to(port_, timeout_s);
  if (fd < 0) return "";
  send_all(fd, bytes);
  std::string out;
  char tmp[65536];
  while (true) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    out.append(tmp, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

ServerProcess::ServerProcess(Options opts) {
  if (opts.home.empty()) {
    own_home_ = std::make_unique<TempDir>();
    home_ = own_home_->path();
  } else {
    home_ = opts.home;
  }
  // Three cases: unset gives <home>/data, a path is used as it is, and an empty value reaches the
  // server as an empty variable while data_ points to <home>/.mossdeck.
  data_ = opts.data_env ? fs::path(*opts.data_env) : home_ / "data";
  if (opts.data_env && opts.data_env->empty()) data_ = home_ / ".mossdeck";
  port_ = opts.port ? opts.port : free_port();
  out_file_ = home_ / "server.out";
  fs::create_directories(home_ / "fake_log");
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Values inherited from the machine running the tests must not steer the server. opts.env is
  // applied last, so it can set these again and override the variables below.
  for (const char* k : {"MOSSDECK_DATA", "CLAUDE_HOME", "MOSSDECK_BROKER_URL", "CLAUDE_CONFIG_DIR"}) env.erase(k);
  env["HOME"] = home_.string();
  env["MOSSDECK_PORT"] = std::to_string(port_);
  if (!opts.data_env || !opts.data_env->empty()) env["MOSSDECK_DATA"] = data_.string();
  if (opts.data_env && opts.data_env->empty()) env["MOSSDECK_DATA"] = "";
  env["FAKE_CLAUDE_LOG"] = (home_ / "fake_log").string();
  // Only the fake CLI (or nothing) answers to "claude": never a real one of the machine.
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  if (opts.fake_cli) path = (build_dir() / "fake_bin").string() + ":" + path;
  // Walking backwards keeps the given order: folders a and b end up as a:b: before the rest.
  for (auto it = opts.path_front.rbegin(); it != opts.path_front.rend(); ++it) path = *it + ":" + path;
  env["PATH"] = path;
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> kvs;
  for (const auto& [k, v] : env) kvs.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into kvs, so it must be complete before this loop and stay unchanged until
  // execve.
  for (auto& s : kvs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = (opts.program.empty() ? build_dir() / "mossdeck" : opts.program).string();
  char* argv[] = {bin.data(), nullptr};
  // The copies that dup2 makes lack the close-on-exec flag, so the server keeps descriptors 1 and
  // 2 while the original closes at execve.
  int out = ::open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (::chdir(home_.c_str()) != 0) _exit(126);
    ::execve(bin.c_str(), argv, envp.data());
    // _exit leaves the forked copy without running the test program's exit handlers or flushing
    // its buffers a second time.
    _exit(127);
  }
  ::close(out);
  if (!opts.wait_ready) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    Client c(port_);
    if (c.get("/api/config").status == 200) return;
    int st = 0;
    // Noticing an early end here reports the server's output at once instead of polling until the
    // deadline.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      throw std::runtime_error("server exited early: " + output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  throw std::runtime_error("server did not answer: " + output());
}

ServerProcess::~ServerProcess() { stop(); }

std::string ServerProcess::output() const { return read_file(out_file_); }

std::vector<Json> ServerProcess::card_runs() const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fake_log(), ec))
    if (e.path().extension() == ".json") files.push_back(e.path());
  // Directory iteration has no defined order, so the file names decide the order of the runs.
  std::sort(files.begin(), files.end());
  std::vector<Json> out;
  for (const auto& f : files) {
    Json j = Json::parse(read_file(f), nullptr, false);
    // On this non-const value a missing env or FRW_CARD is created as null, which is not a string,
    // so such a start is skipped.
    if (j.is_discarded() || !j.contains("argv") || !j["env"]["FRW_CARD"].is_string()) continue;
    out.push_back(j);
  }
  return out;
}

std::string arg_after(const Json& start, const std::string& flag) {
  // The start must contain argv, as the entries from card_runs do. The loop stops one short, so a
  // flag in last place gives "".
  const Json& argv = start["argv"];
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == flag) return argv[i + 1].get<std::string>();
  return "";
}

std::optional<int> ServerProcess::wait_exit(double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      // A child ended by a signal has no exit code and yields -1, unlike a timeout, which yields
      // nothing.
      return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

void ServerProcess::kill_hard() {
  // Makes repeated calls harmless and keeps a signal from reaching an unrelated process that got
  // the same pid.
  if (exited_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  exited_ = true;
}

void ServerProcess::stop() {
  if (exited_ || pid_ <= 0) return;
  ::kill(pid_, SIGINT);
  // Tests whether a result exists, not its value, so exit code 0 also counts as ended.
  if (!wait_exit(5)) kill_hard();
}

}  // namespace mossdeck::testkit
