#include "http/server.hpp"

#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "http/pages.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <iostream>
#include <thread>

namespace mossdeck::http {

namespace {

// Streams must never wait for a free worker, so every connection gets its own thread.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void shutdown() override {}
};

Json parse_body(const std::string& raw) {
  if (raw.empty()) return Json::object();
  auto j = text::parse(text::valid_utf8(raw));
  if (!j || !j->is_object()) return Json::object();
  return *j;
}

void write_reply(const Reply& r, httplib::Response& res) {
  res.status = r.status;
  res.set_header("Cache-Control", "no-store");
  for (const auto& [k, v] : r.headers) res.set_header(k, v);
  if (r.stream) {
    auto fn = r.stream;
    res.set_content_provider(r.content_type, [fn](size_t, httplib::DataSink& sink) {
      StreamWrite write = [&sink](const std::string& chunk) {
        if (!sink.is_writable()) return false;
        return sink.write(chunk.data(), chunk.size());
      };
      try {
        fn(write);
      } catch (...) {
        // A failed stream just ends; the client sees the connection close.
      }
      sink.done();
      return true;
    });
    return;
  }
  res.set_content(r.body, r.content_type);
}

}  // namespace

Reply Service::handle(Request& rq) const {
  rq.local = is_local(rq.peer, rq);
  if (rq.local && !same_origin(rq, port_)) return error_reply("forbidden origin", 403);
  if (rq.method == "POST") {
    rq.body = parse_body(rq.raw_body);
    if (rq.path == "/api/login") return access_.login(rq);
    if (!access_.authed(rq)) return error_reply("auth required", 401);
  } else if (!access_.authed(rq)) {
    return login_page(access_.has_password());
  }
  const Route* route = router_.match(rq.method, rq.path, rq.params);
  if (!route) return error_reply("not found", 404);
  if (route->local_only && !rq.local) return error_reply("local only", 403);
  return route->handler(rq);
}

Server::Server(Service& service) : service_(service), svr_(std::make_unique<httplib::Server>()) {
  auto& s = *svr_;
  s.new_task_queue = [] { return new ThreadPerConnection(); };
  s.set_payload_max_length(MAX_BODY);
  s.set_keep_alive_max_count(1000);
  s.set_read_timeout(10, 0);
  s.set_write_timeout(30, 0);
  s.set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which would let a second instance bind
  // the same port and split the requests; a taken port must stay taken.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // No access log: requests are not written anywhere.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Request rq;
    rq.method = req.method;
    rq.path = req.path;
    for (const auto& [k, v] : req.params) rq.query.emplace(k, v);
    for (const auto& [k, v] : req.headers) rq.headers.emplace_back(k, v);
    rq.raw_body = req.body;
    rq.peer = req.remote_addr;
    Reply r;
    try {
      r = service_.handle(rq);
    } catch (const std::exception& e) {
      r = error_reply("internal error", 500);
      r.headers.emplace_back("Connection", "close");
    }
    if (r.close) {
      r = error_reply("internal error", 500);
      r.headers.emplace_back("Connection", "close");
    }
    write_reply(r, res);
  };
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // The library's own refusals (413 oversized body, 400 malformed request) in our shape.
    if (!res.body.empty()) return;
    const char* msg = res.status == 413 ? "payload too large" : res.status == 404 ? "not found" : "bad request";
    res.set_content(text::dump(Json{{"error", msg}}), "application/json; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
  });
}

Server::~Server() = default;

bool Server::bind() { return svr_->bind_to_port("127.0.0.1", service_.port()); }

void Server::serve() { svr_->listen_after_bind(); }

void Server::stop() { svr_->stop(); }

}  // namespace mossdeck::http
