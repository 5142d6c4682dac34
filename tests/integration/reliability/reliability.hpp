// Helpers of the reliability suite: a board over the real server process that can be
// killed and started again on the same HOME, the database read directly while the server
// is down, processes looked up in /proc, and a poller that times GET /api/cards.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "testlib.hpp"

namespace reliability {

using namespace mossdeck::testkit;
namespace fs = std::filesystem;

inline constexpr const char* INTERRUPTED_TEXT = "[중단됨] 서버 재시작/끊김으로 작업이 중단됐습니다. 다시 시도하세요.";

//! Seconds as a double since `t`.
inline double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

//! Polls `pred` every 50 ms until it holds or `timeout_s` passed; returns whether it held.
inline bool eventually(const std::function<bool()>& pred, double timeout_s) {
  auto t0 = std::chrono::steady_clock::now();
  while (since(t0) < timeout_s) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

//! State letter of a process from /proc/<pid>/stat ('\0' when there is no such process).
inline char proc_state(int pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return '\0';
  return s[close + 2];
}
//! Running, sleeping or stopped: anything but gone or a zombie.
inline bool alive(int pid) {
  char st = proc_state(pid);
  return st != '\0' && st != 'Z' && st != 'X';
}

//! Status code of a raw HTTP answer (0 when it is none).
inline int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

//! What the server answers `bytes` on a connection made by a child running as `uid`
//! (everything it needs is made before the fork).
inline std::string raw_as(uid_t uid, int port, const std::string& bytes) {
  int out[2];
  if (::pipe(out) != 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(1);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (std::size_t off = 0; off < bytes.size();) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      if (::write(out[1], buf, static_cast<std::size_t>(n)) != n) break;
    _exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return got;
}

//! The board of one HOME: its own working folder and settings, the server started (and
//! killed, and started again) over it.
struct Board {
  TempDir home;
  fs::path work = home / "work";
  std::unique_ptr<ServerProcess> server;

  explicit Board(const Json& settings = Json::object(), std::vector<std::string> path_front = {},
                 bool fake_cli = true)
      : path_front_(std::move(path_front)), fake_cli_(fake_cli) {
    fs::create_directories(work);
    Json cfg = settings;
    cfg["workdir"] = work.string();
    write_file(config(), cfg.dump());
    start();
  }
  ~Board() { end_cli_runs(); }

  fs::path data() const { return home / "data"; }
  fs::path config() const { return data() / "console_config.json"; }
  fs::path db() const { return data() / "console.db"; }
  fs::path fake_log() const { return home / "fake_log"; }

  void start() {
    ServerProcess::Options o;
    o.home = home.path();
    o.fake_cli = fake_cli_;
    o.path_front = path_front_;
    server = std::make_unique<ServerProcess>(o);
  }
  Client client() const { return server->client(); }
  long long create(const std::string& prompt) {
    Response r = client().post_json("/api/cards", Json{{"prompt", prompt}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("id", 0LL);
  }
  Json card(long long id) const { return client().get("/api/cards/" + std::to_string(id)).json(); }
  Json cards() const { return client().get("/api/cards").json(); }
  //! Statuses of every card of the board by id (empty when the server did not answer).
  std::map<long long, std::string> statuses() const {
    std::map<long long, std::string> out;
    Json list = cards();
    if (!list.is_array()) return out;
    for (const auto& c : list) out[c.value("id", 0LL)] = c.value("status", "");
    return out;
  }

  //! Every CLI start logged by the fake, oldest first (`--version` of /api/config included).
  std::vector<Json> starts() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fake_log(), ec))
      if (e.path().extension() == ".json") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<Json> out;
    for (const auto& f : files) {
      Json j = Json::parse(read_file(f), nullptr, false);
      if (j.is_object()) out.push_back(j);
    }
    return out;
  }

  //! The starts that are card runs (`-p`), oldest first.
  std::vector<Json> runs() const {
    std::vector<Json> out;
    for (auto& s : starts()) {
      const Json& argv = s["argv"];
      if (argv.is_array() && std::find(argv.begin(), argv.end(), Json("-p")) != argv.end()) out.push_back(std::move(s));
    }
    return out;
  }

  //! The test's own clean-up: whatever the fake CLI of this board left running is killed,
  //! so that a failing test does not leave hung processes behind.
  void end_cli_runs() {
    for (const auto& s : starts()) {
      for (const char* key : {"grandchild_pid", "orphan_pid", "pid"}) {
        int pid = s.value(key, 0);
        if (pid > 1 && alive(pid) && read_file("/proc/" + std::to_string(pid) + "/environ").find(fake_log().string()) !=
                                         std::string::npos)
          ::kill(pid, SIGKILL);
      }
    }
  }

 private:
  std::vector<std::string> path_front_;
  bool fake_cli_;
};

//! The database opened directly (while the server is down).
class DbFile {
 public:
  explicit DbFile(const fs::path& p) {
    if (sqlite3_open_v2(p.c_str(), &h_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << p;
    }
  }
  ~DbFile() { sqlite3_close_v2(h_); }
  //! Every row of a query, each column as text.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(h_);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string integrity() {
    auto r = rows("PRAGMA integrity_check");
    std::string all;
    for (const auto& row : r) all += (all.empty() ? "" : "\n") + row.at(0);
    return all;
  }

 private:
  sqlite3* h_ = nullptr;
};

//! Times GET /api/cards on a new connection every `interval` until stopped.
class Poller {
 public:
  explicit Poller(int port, double interval_s = 0.01) : port_(port) {
    thread_ = std::thread([this, interval_s] {
      while (!stop_) {
        auto t0 = std::chrono::steady_clock::now();
        Response r = Client(port_).get("/api/cards");
        double dt = since(t0);
        {
          std::lock_guard<std::mutex> hold(mu_);
          ++count_;
          if (r.status != 200) ++failures_;
          worst_ = std::max(worst_, dt);
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(interval_s));
      }
    });
  }
  ~Poller() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  //! Slowest answer so far, in seconds; requests made; requests that failed.
  double worst() {
    std::lock_guard<std::mutex> hold(mu_);
    return worst_;
  }
  long count() {
    std::lock_guard<std::mutex> hold(mu_);
    return count_;
  }
  long failures() {
    std::lock_guard<std::mutex> hold(mu_);
    return failures_;
  }
  //! Starts a new measuring window.
  void reset() {
    std::lock_guard<std::mutex> hold(mu_);
    worst_ = 0;
    count_ = failures_ = 0;
  }

 private:
  int port_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  double worst_ = 0;
  long count_ = 0, failures_ = 0;
  std::thread thread_;
};

}  // namespace reliability
