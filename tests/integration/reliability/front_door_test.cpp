// The front door: who may connect and what a connection may cost. The real server as
// another user under a process limit, and with [::1] held or not; the HTTP service
// in-process on a real port with short limits, for slow readers, the connection cap and
// connections whose owner cannot be looked up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "foundation/settings.hpp"
#include "http/server.hpp"
#include "reliability.hpp"

using namespace reliability;
namespace http = mossdeck::http;

namespace {

constexpr uid_t NOBODY = 65534;

//! A connected TCP socket to 127.0.0.1 or ::1, closed with the object.
struct Conn {
  int fd = -1;
  explicit Conn(int port, bool v6 = false, int rcvbuf = 0) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  bool send(const std::string& s) const { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  //! Reads until `until` is in what came, the peer closes (`ended`), or `timeout_s` passes.
  std::string read(double timeout_s, const std::string& until = "", bool* ended = nullptr) const {
    std::string got;
    auto t0 = std::chrono::steady_clock::now();
    if (ended) *ended = false;
    while (since(t0) < timeout_s && (until.empty() || got.find(until) == std::string::npos)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (ended) *ended = true;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  //! Whether the server ends the connection (closes or resets it) within `timeout_s`,
  //! whatever it still sends until then.
  bool ended_within(double timeout_s) const {
    bool ended = false;
    read(timeout_s, "", &ended);
    return ended;
  }
};

//! The TCP state of a socket (TCP_ESTABLISHED until the other end closes or resets it).
int tcp_state(int fd) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 ? ti.tcpi_state : -1;
}

std::string get(const std::string& path, const std::string& host, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}


//! Sets the soft limit of processes (threads included) of `pid`, a process of `uid`, from
//! a child running as that user (which needs no privilege to do so); at most the hard
//! limit.
bool limit_processes(uid_t uid, int pid, rlim_t soft) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(1);
    rlimit now{};
    if (::prlimit(pid, RLIMIT_NPROC, nullptr, &now) != 0) _exit(2);
    rlimit want{std::min(soft, now.rlim_max), now.rlim_max};
    _exit(::prlimit(pid, RLIMIT_NPROC, &want, nullptr) == 0 ? 0 : 3);
  }
  int st = 0;
  ::waitpid(child, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

//! Threads of a process, from /proc.
int threads_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

//! The real server started as another user, in a HOME of that user's.
class ServerAs {
 public:
  ServerAs(uid_t uid, const fs::path& home, int port) : port_(port), out_(home / "server.out") {
    fs::create_directories(home / "data");
    fs::create_directories(home / "fake_log");
    for (const auto& e : fs::recursive_directory_iterator(home)) {
      if (::lchown(e.path().c_str(), uid, uid) != 0) ADD_FAILURE() << "chown " << e.path();
    }
    if (::chown(home.c_str(), uid, uid) != 0) ADD_FAILURE() << "chown " << home;
    std::vector<std::string> env = {"HOME=" + home.string(), "MOSSDECK_PORT=" + std::to_string(port),
                                    "MOSSDECK_DATA=" + (home / "data").string(),
                                    "FAKE_CLAUDE_LOG=" + (home / "fake_log").string(),
                                    "PATH=" + (build_dir() / "fake_bin").string() + ":/usr/local/bin:/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = (build_dir() / "mossdeck").string();
    char* argv[] = {bin.data(), nullptr};
    int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0 || ::chdir(home.c_str()) != 0) _exit(126);
      ::execve(bin.c_str(), argv, envp.data());
      _exit(127);
    }
    ::close(out);
  }
  ~ServerAs() {
    if (pid_ > 0 && running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int pid() const { return pid_; }
  std::string output() const { return read_file(out_); }
  //! Still running (not ended, not a zombie).
  bool running() {
    if (ended_) return false;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }

 private:
  int port_;
  fs::path out_;
  int pid_ = -1;
  bool ended_ = false;
};

//! The HTTP service in-process on a free port, with limits the test chooses.
struct InProcess {
  TempDir dir;
  mossdeck::Environment env;
  mossdeck::Paths paths;
  mossdeck::ManualClock clock;
  std::unique_ptr<mossdeck::Settings> settings;
  std::unique_ptr<http::Access> access;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Service> service;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  int port = free_port();
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::atomic<int> stream_ended{0};

  explicit InProcess(http::ServerOptions options) {
    env.home = dir.path().string();
    env.mossdeck_data = (dir / "data").string();
    env.install_dir = dir / "base";
    paths = mossdeck::Paths::resolve(env);
    settings = std::make_unique<mossdeck::Settings>(paths, env);
    access = std::make_unique<http::Access>(*settings, clock);
    router = std::make_unique<http::Router>(std::vector<http::Route>{
        {"GET", "/a", false, [](const http::Request&) { return http::json_reply(Json{{"a", 1}}); }},
        {"GET", "/big", false,
         [](const http::Request&) { return http::text_reply(std::string(2 << 20, 'x'), "text/plain"); }},
        {"GET", "/endless", false,
         [this](const http::Request&) {
           http::Reply r;
           r.stream = [this](const http::StreamWrite& write) {
             const std::string chunk(64 * 1024, 'y');
             while (write(chunk)) {
             }
             ++stream_ended;
           };
           return r;
         }},
    });
    service = std::make_unique<http::Service>(*router, *access, paths, port);
    server = std::make_unique<http::Server>(*service, std::move(options));
    if (!server->bind()) throw std::runtime_error("port taken");
    serving = std::thread([this] { server->serve(); });
  }
  ~InProcess() {
    server->stop();
    serving.join();
    // Connection threads still winding down use the server: let them end first.
    eventually([this] { return server->connections() == 0; }, 10);
  }
};

//! A lookup that cannot answer, and counts how often it was asked.
struct CountingLookup : http::PeerLookup {
  std::optional<uid_t> uid;
  mutable std::atomic<int> asked{0};
  std::optional<uid_t> owner_of(int) const override {
    ++asked;
    return uid;
  }
};

}  // namespace

// A connection whose thread cannot start is dropped; the server serves on. Run as
// another user (root is not held to a process limit) with that user's process limit set
// a few threads above what the server runs at rest.
TEST(FrontDoor, AThreadThatCannotStartDropsOnlyItsConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the server as another user needs root";
  TempDir home;
  const int port = free_port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  ServerAs srv(NOBODY, home.path(), port);
  ASSERT_TRUE(eventually([&] { return status_of(raw_as(NOBODY, port, get("/api/config", host))) == 200; }, 20))
      << srv.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the start's own threads settle
  const int at_rest = threads_of(srv.pid());
  ASSERT_TRUE(limit_processes(NOBODY, srv.pid(), at_rest + 3));
  // Idle connections, each wanting a thread of its own.
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<Conn>(port));
  int dropped = 0;
  for (const auto& c : idle) dropped += c->fd >= 0 && c->ended_within(1);
  EXPECT_TRUE(srv.running()) << srv.output();
  EXPECT_GT(dropped, 30) << "the limit left no thread for most of them";
  idle.clear();
  // Once the limit is lifted, the server answers its owner as ever.
  ASSERT_TRUE(limit_processes(NOBODY, srv.pid(), RLIM_INFINITY));
  EXPECT_EQ(status_of(raw_as(NOBODY, port, get("/api/config", host, "Connection: close\r\n"))), 200) << srv.output();
  EXPECT_TRUE(srv.running());
  EXPECT_EQ(srv.output().find("start failed"), std::string::npos) << srv.output();
  std::cout << "[ figures ] " << at_rest << " threads at rest, limit " << at_rest + 3 << ": " << dropped
            << " of 40 connections dropped, the server serving on" << std::endl;
}

// Held by us, [::1]:PORT serves like 127.0.0.1, and localhost names us.
TEST(FrontDoor, Ipv6LoopbackIsServedWhenHeld) {
  ServerProcess srv;
  const std::string p = std::to_string(srv.port());
  Conn v6(srv.port(), true);
  ASSERT_GE(v6.fd, 0) << "[::1]:" << p << " is not served";
  ASSERT_TRUE(v6.send(get("/api/config", "[::1]:" + p, "Connection: close\r\n")));
  std::string answer = v6.read(10);
  EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 300);
  EXPECT_NE(answer.find("\"workdir\""), std::string::npos);
  EXPECT_EQ(srv.client().get("/api/config", {{"Host", "localhost:" + p}}).status, 200);
}

// Held by another program first, [::1]:PORT is what a browser may reach at
// localhost:PORT: those names are no longer ours. 127.0.0.1:PORT serves on.
TEST(FrontDoor, Ipv6LoopbackHeldElsewhereIsNotTrusted) {
  const int port = free_port();
  int squatter = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_loopback;
  int one = 1;
  ::setsockopt(squatter, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(squatter, 4) != 0) {
    ::close(squatter);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ServerProcess::Options o;
  o.port = port;
  ServerProcess srv(o);
  Client c = srv.client();
  const std::string p = std::to_string(port);
  for (const std::string& h : {"localhost:" + p, "[::1]:" + p}) {
    Response r = c.get("/api/config", {{"Host", h}});
    EXPECT_EQ(r.status, 403) << h;
    EXPECT_EQ(r.json(), Json::parse(R"({"error":"forbidden origin"})")) << h;
    EXPECT_EQ(c.post("/api/selfdev", R"({"on":true})", {{"Origin", "http://" + h}}).status, 403) << h;
  }
  EXPECT_EQ(c.get("/api/config").status, 200);
  EXPECT_EQ(c.get("/api/config").json()["selfdev"], false);
  ::close(squatter);
}

// An answer must be taken within its deadline (the write time plus a second per
// `min_rate` bytes), a stream's every chunk within the write time; a reader too slow for
// that is cut off, and other clients are served meanwhile.
TEST(FrontDoor, SlowReadersAreCutOffAtTheDeadline) {
  http::ServerOptions o;
  o.write_time = std::chrono::seconds(1);
  o.min_rate = 1 << 20;  // the 2 MiB answer: 1 s + 2 s
  InProcess s(std::move(o));
  // A reader that keeps up gets the whole answer.
  Conn fast(s.port);
  ASSERT_TRUE(fast.send(get("/big", s.host, "Connection: close\r\n")));
  EXPECT_NE(fast.read(10).find(std::string(2 << 20, 'x')), std::string::npos);
  // One that takes 64 bytes every 100 ms would need an hour; it is cut off near the 3 s
  // (the bytes it was sent before may still be read after).
  Conn slow(s.port, false, 4096);
  ASSERT_TRUE(slow.send(get("/big", s.host)));
  auto t0 = std::chrono::steady_clock::now();
  std::size_t got = 0;
  while (since(t0) < 20 && tcp_state(slow.fd) == TCP_ESTABLISHED) {
    char buf[64];
    ssize_t n = ::recv(slow.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double held = since(t0);
  EXPECT_LT(held, 6) << "the answer's deadline is 3 s";
  EXPECT_GT(held, 2.5);
  EXPECT_LT(got, std::size_t(1) << 20);
  // A stream whose client reads nothing ends once one chunk could not go within 1 s.
  Conn deaf(s.port, false, 4096);
  ASSERT_TRUE(deaf.send(get("/endless", s.host)));
  EXPECT_TRUE(eventually([&] { return s.stream_ended == 1; }, 5)) << "the stream writes on";
  EXPECT_TRUE(deaf.ended_within(5)) << "the stream's connection is held";
  Conn other(s.port);
  ASSERT_TRUE(other.send(get("/a", s.host)));
  EXPECT_EQ(status_of(other.read(5, "}")), 200);
}

// Beyond the cap a connection waits in the accept loop until one ends.
TEST(FrontDoor, ConnectionsBeyondTheCapWaitForOneToEnd) {
  http::ServerOptions o;
  o.max_connections = 2;
  o.idle_time = std::chrono::seconds(30);
  InProcess s(std::move(o));
  auto first = std::make_unique<Conn>(s.port);
  Conn second(s.port);
  ASSERT_TRUE(eventually([&] { return s.server->connections() == 2; }, 5));
  Conn third(s.port);  // the kernel accepts it; the server does not take it up yet
  ASSERT_TRUE(third.send(get("/a", s.host)));
  EXPECT_EQ(third.read(1), "") << "served beyond the cap";
  EXPECT_EQ(s.server->connections(), 2u);
  first.reset();
  std::string answer = third.read(5, "}");
  EXPECT_EQ(status_of(answer), 200) << answer;
}

// Where no socket table answers, a local connection is trusted with the start-up secret:
// from the launch URL once, then from the cookie the page keeps. The owner is looked up
// once per connection, however many requests it carries.
TEST(FrontDoor, AnUnknownOwnerNeedsTheStartSecret) {
  auto lookup = std::make_shared<CountingLookup>();
  http::ServerOptions o;
  o.lookup = lookup;
  InProcess s(std::move(o));
  EXPECT_FALSE(s.server->peers_known());
  const std::string secret = "00112233445566778899aabbccddeeff";
  s.service->set_start_secret(secret);
  lookup->asked = 0;
  Conn c(s.port);
  ASSERT_TRUE(c.send(get("/a", s.host)));
  std::string refused = c.read(5, "</html>");
  EXPECT_EQ(status_of(refused), 200);
  EXPECT_NE(refused.find("<title>Mossdeck</title>"), std::string::npos) << "the login page, not the data";
  ASSERT_TRUE(c.send(get("/a?k=" + secret, s.host)));
  std::string launched = c.read(5, "}");
  EXPECT_NE(launched.find("\r\nSet-Cookie: mossdeck_local=" + secret + "; Path=/; HttpOnly; SameSite=Strict\r\n"),
            std::string::npos)
      << launched;
  EXPECT_NE(launched.find("{\"a\":1}"), std::string::npos);
  ASSERT_TRUE(c.send(get("/a", s.host, "Cookie: mossdeck_local=" + secret + "\r\n")));
  EXPECT_NE(c.read(5, "}").find("{\"a\":1}"), std::string::npos);
  EXPECT_EQ(lookup->asked, 1) << "three requests, one connection";
  Conn again(s.port);
  ASSERT_TRUE(again.send(get("/a", s.host, "Cookie: mossdeck_local=" + secret + "\r\nConnection: close\r\n")));
  EXPECT_NE(again.read(5).find("{\"a\":1}"), std::string::npos);
  EXPECT_EQ(lookup->asked, 2);
}
