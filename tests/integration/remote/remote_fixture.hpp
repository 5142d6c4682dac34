// The fake tunnel client in a folder of the test's own, what it recorded, and small HTTP
// servers on loopback that stand in for the broker and the public address.
#pragma once

#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testlib.hpp"

namespace mossdeck::testkit {

//! Wait until `pred` holds, at most `seconds`.
inline bool wait_until(const std::function<bool()>& pred, double seconds = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

//! True while the process runs (a zombie no longer does).
inline bool process_runs(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

//! A folder holding the fake tunnel client (and, when asked, the fake Homebrew and
//! downloaders), with the record the fakes keep in its `log/`.
struct FakeTools {
  fs::path bin;
  explicit FakeTools(const fs::path& where, bool brew = false, bool downloaders = false) : bin(where) {
    const fs::path src = source_dir() / "tests/fake_tunnel";
    fs::create_directories(bin / "log");
    fs::create_symlink(src / "cloudflared", bin / "cloudflared");
    if (brew) fs::create_symlink(src / "brew", bin / "brew");
    if (downloaders)
      for (const char* name : {"curl", "wget"}) fs::create_symlink(src / "fetch", bin / name);
  }
  fs::path log() const { return bin / "log"; }
  void mode(const std::string& m) const { write_file(log() / "mode", m); }
  //! Pids of the client's starts, in order.
  std::vector<int> starts() const {
    std::vector<int> out;
    std::istringstream in(read_file(log() / "starts"));
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
  }
  std::vector<std::string> argv(int pid) const { return lines(log() / (std::to_string(pid) + ".argv")); }
  std::map<std::string, std::string> env(int pid) const {
    std::map<std::string, std::string> out;
    for (const auto& l : lines(log() / (std::to_string(pid) + ".env"))) {
      auto eq = l.find('=');
      if (eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return out;
  }
  //! How many recorded clients run now.
  int running() const {
    int n = 0;
    for (int pid : starts()) n += process_runs(pid);
    return n;
  }
  static std::vector<std::string> lines(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(read_file(p));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

//! An HTTP server on 127.0.0.1 in a thread of its own; requests are recorded.
struct MockServer {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex mu;
  std::vector<httplib::Request> seen;

  MockServer() = default;
  void start() {
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void stop() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  ~MockServer() { stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  void record(const httplib::Request& rq) {
    std::lock_guard<std::mutex> hold(mu);
    seen.push_back(rq);
  }
  std::vector<httplib::Request> requests() {
    std::lock_guard<std::mutex> hold(mu);
    return seen;
  }
};

//! A broker whose next answers are set by the test.
struct MockBroker : MockServer {
  int status = 200;
  std::string body;
  MockBroker() {
    server.Post(R"(/.*)", [this](const httplib::Request& rq, httplib::Response& res) {
      record(rq);
      std::lock_guard<std::mutex> hold(mu);
      res.status = status;
      res.set_content(body, "application/json");
    });
    start();
  }
  void answer(int s, std::string b) {
    std::lock_guard<std::mutex> hold(mu);
    status = s;
    body = std::move(b);
  }
};

//! A public address that answers HEAD / with a set status (the library answers HEAD
//! through its GET handlers).
struct MockSite : MockServer {
  explicit MockSite(int status) {
    server.Get("/", [this, status](const httplib::Request& rq, httplib::Response& res) {
      record(rq);
      res.status = status;
    });
    start();
  }
};

}  // namespace mossdeck::testkit
