// A mock of the CLI vendor's services on loopback: answers each path with what the test
// set, and records every request (method, path, headers, body) in arrival order.
// Header-only; its users link the HTTP library.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mossdeck::testkit {

class MockVendor {
 public:
  //! One request as the mock received it.
  struct Seen {
    std::string method, path, body;
    std::multimap<std::string, std::string> headers;
    std::string header(const std::string& name) const {
      for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
      return "";
    }
  };
  //! A canned answer.
  struct Answer {
    int status = 200;
    std::string body;
    std::string type = "application/json";
    //! Send a Content-Length of the body's size plus this, then close: a cut-off body.
    std::size_t cut_short = 0;
  };
  using Route = std::function<Answer(const Seen&)>;

  MockVendor() {
    auto handle = [this](const httplib::Request& rq, httplib::Response& res) {
      Seen s{rq.method, rq.path, rq.body, {}};
      for (const auto& [k, v] : rq.headers) s.headers.emplace(k, v);
      if (rq.method == "GET" && !rq.params.empty()) {  // a POST form is parsed into params too
        std::string q;
        for (const auto& [k, v] : rq.params) q += (q.empty() ? "?" : "&") + k + "=" + v;
        s.path += q;
      }
      Route route;
      {
        std::lock_guard<std::mutex> hold(mu_);
        seen_.push_back(s);
        auto it = routes_.find(s.path);
        if (it != routes_.end()) route = it->second;
      }
      Answer a = route ? route(s) : Answer{404, R"({"error":"no such path"})"};
      res.status = a.status;
      if (a.cut_short == 0) {
        res.set_content(a.body, a.type);
        return;
      }
      const std::string body = a.body;
      const std::size_t claimed = body.size() + a.cut_short;
      res.set_content_provider(claimed, a.type, [body](size_t off, size_t, httplib::DataSink& sink) {
        if (off < body.size()) {
          sink.write(body.data() + off, body.size() - off);
          return true;
        }
        return false;  // ends the connection before the promised length
      });
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~MockVendor() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  MockVendor(const MockVendor&) = delete;
  MockVendor& operator=(const MockVendor&) = delete;

  //! The base URL (no trailing slash).
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  //! Answer `path` (with its query, as sent) through `route`.
  void on(const std::string& path, Route route) {
    std::lock_guard<std::mutex> hold(mu_);
    routes_[path] = std::move(route);
  }
  //! Answer `path` always with `a`.
  void always(const std::string& path, Answer a) {
    on(path, [a](const Seen&) { return a; });
  }
  //! Every request so far.
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> hold(mu_);
    return seen_;
  }
  //! The requests so far to `path`.
  std::vector<Seen> seen(const std::string& path) const {
    std::vector<Seen> out;
    for (const auto& s : seen())
      if (s.path == path) out.push_back(s);
    return out;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<Seen> seen_;
};

}  // namespace mossdeck::testkit
