#include "http/server.hpp"

#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "http/body.hpp"
#include "http/pages.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>

namespace mossdeck::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

//! The request line and headers must have arrived this long after their first byte.
constexpr std::chrono::seconds HEAD_LIMIT{10};
//! How long an idle connection waits for its next request.
constexpr std::chrono::seconds IDLE_LIMIT{5};
//! A body must have arrived HEAD_LIMIT plus one second per this many bytes after its
//! headers: slow links get time in proportion, a client trickling bytes does not.
constexpr std::size_t BODY_MIN_RATE = 16 * 1024;
//! A closing connection reads what the client still sends for this long, so that the
//! answer is not lost to a reset.
constexpr std::chrono::milliseconds LINGER{2000};
//! Slice of the waits, so that a stop of the server is noticed.
constexpr std::chrono::milliseconds SLICE{100};

// Streams must never wait for a free worker, so every connection gets its own thread.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void shutdown() override {}
};

//! One connection's state, seen by the hooks of the request it is serving. Every
//! connection has a thread of its own, so a thread-local pointer finds it.
struct Connection {
  int fd = -1;
  SteadyClock::time_point deadline;  //!< reads fail after this
  bool close_after = false;          //!< close once the current answer is written
};
thread_local Connection* t_conn = nullptr;

void close_connection_after(httplib::Response& res) {
  if (t_conn) t_conn->close_after = true;
  if (!res.has_header("Connection")) res.set_header("Connection", "close");
}

int poll_one(int fd, short events, SteadyClock::duration wait) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  if (ms < 0) ms = 0;
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
  } while (r < 0 && errno == EINTR);
  return r;
}

std::string address_text(const sockaddr_storage& a, int& port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf);
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf);
    port = ntohs(v6.sin6_port);
  }
  return buf;
}

//! The socket of one connection as the library reads and writes it: buffered reads that
//! fail once the connection's deadline has passed (however the bytes trickle in), and
//! writes that give up after the write timeout.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(Connection& conn, std::chrono::microseconds read_timeout, std::chrono::microseconds write_timeout)
      : conn_(conn), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  bool is_readable() const override {
    if (off_ < len_) return true;
    auto left = conn_.deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return false;
    return poll_one(conn_.fd, POLLIN, std::min<SteadyClock::duration>(left, read_timeout_)) > 0;
  }
  bool is_writable() const override { return poll_one(conn_.fd, POLLOUT, write_timeout_) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ < len_) {
      std::size_t n = std::min(size, len_ - off_);
      std::memcpy(ptr, buf_ + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) return -1;
    if (size >= sizeof buf_) return recv_some(ptr, size);
    ssize_t n = recv_some(buf_, sizeof buf_);
    if (n <= 0) return n;
    len_ = static_cast<std::size_t>(n);
    off_ = std::min(size, len_);
    std::memcpy(ptr, buf_, off_);
    return static_cast<ssize_t>(off_);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(conn_.fd, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(conn_.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) ip = address_text(a, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(conn_.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) ip = address_text(a, port);
  }
  socket_t socket() const override { return conn_.fd; }

  //! Bytes of a next request already read.
  bool has_buffered() const { return off_ < len_; }

 private:
  ssize_t recv_some(char* ptr, std::size_t size) {
    ssize_t n;
    do {
      n = ::recv(conn_.fd, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  Connection& conn_;
  std::chrono::microseconds read_timeout_, write_timeout_;
  char buf_[4096];
  std::size_t off_ = 0, len_ = 0;
};

//! A connection held in memory: reads come from the input, writes go to the output.
class MemoryStream final : public httplib::Stream {
 public:
  explicit MemoryStream(std::string_view input) : in_(input) {}
  bool is_readable() const override { return off_ < in_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    std::size_t n = std::min(size, in_.size() - off_);
    std::memcpy(ptr, in_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8787;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  bool has_input() const { return off_ < in_.size(); }
  std::string take_output() { return std::move(out_); }

 private:
  std::string_view in_;
  std::size_t off_ = 0;
  std::string out_;
};

}  // namespace

//! The library's server with our own connection loop: the library parses and answers
//! each request; the loop bounds how long a client may take and closes connections
//! whose request was refused.
class Listener : public httplib::Server {
 public:
  //! The library listens with a backlog of 5, so a burst of clients (a page opening its
  //! panels, a load test) would see refused or stalled connects; listening again on the
  //! bound socket raises it.
  bool widen_backlog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }

  //! One connection's worth of requests from memory, as `process_and_close_socket`
  //! serves them from a socket.
  std::string serve_memory(std::string_view input) {
    Connection conn;
    t_conn = &conn;
    MemoryStream strm(input);
    for (std::size_t left = keep_alive_max_count_; left > 0 && strm.has_input(); --left) {
      conn.deadline = SteadyClock::now() + HEAD_LIMIT;
      conn.close_after = false;
      bool closed = false;
      if (!process_request(strm, left == 1, closed, nullptr) || closed || conn.close_after) break;
    }
    t_conn = nullptr;
    return strm.take_output();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    Connection conn;
    conn.fd = sock;
    t_conn = &conn;
    using std::chrono::microseconds;
    using std::chrono::seconds;
    SocketStream strm(conn, seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                      seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
    bool ret = false;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!strm.has_buffered() && !wait_for_request(sock)) break;
      conn.deadline = SteadyClock::now() + HEAD_LIMIT;
      conn.close_after = false;
      bool closed = false;
      ret = process_request(strm, left == 1, closed, nullptr);
      if (!ret || closed || conn.close_after) break;
    }
    t_conn = nullptr;
    linger_and_close(sock);
    return ret;
  }

  //! Waits for the first byte of a next request; false when the client stays idle too
  //! long, has gone, or the server stops.
  bool wait_for_request(int fd) const {
    auto until = SteadyClock::now() + IDLE_LIMIT;
    while (svr_sock_ != INVALID_SOCKET) {
      auto left = until - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return false;
      int r = poll_one(fd, POLLIN, std::min<SteadyClock::duration>(left, SLICE));
      if (r < 0) return false;
      if (r > 0) return true;
    }
    return false;
  }

  //! Ends our side first and reads what still comes, so that the client receives the
  //! answer before the connection goes.
  static void linger_and_close(int fd) {
    ::shutdown(fd, SHUT_WR);
    auto until = SteadyClock::now() + LINGER;
    char sink[16384];
    while (true) {
      auto left = until - SteadyClock::now();
      if (left <= SteadyClock::duration::zero() || poll_one(fd, POLLIN, left) <= 0) break;
      ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    }
    ::close(fd);
  }
};

namespace {

//! Framing of a request, checked once its headers are in and before its body is read.
//! Answers the refusal, or nothing when the request may go on.
std::optional<std::pair<int, const char*>> framing_refusal(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return std::make_pair(411, "length required");
  auto n = req.get_header_value_count("Content-Length");
  if (n == 0) return std::nullopt;
  std::string first = req.get_header_value("Content-Length", 0);
  for (std::size_t i = 1; i < n; ++i)
    if (req.get_header_value("Content-Length", i) != first) return std::make_pair(400, "bad request");
  if (first.empty() || first.size() > 19 || !std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::make_pair(400, "bad request");
  if (std::stoull(first) > MAX_BODY) return std::make_pair(413, "payload too large");
  return std::nullopt;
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
  if (r.file) {
    // Read as the client takes it, a chunk at a time: a file costs one chunk of memory
    // whatever its size. A file that shrank or fails to read ends the connection short.
    constexpr std::size_t FILE_CHUNK = 64 * 1024;
    auto file = r.file;
    if (file->length() == 0) {
      res.set_content("", r.content_type);
      return;
    }
    auto provide = [file, chunk = std::string(FILE_CHUNK, '\0')](size_t offset, size_t length,
                                                                 httplib::DataSink& sink) mutable {
      ssize_t got;
      do {
        got = ::pread(file->fd(), chunk.data(), std::min(length, chunk.size()), static_cast<off_t>(offset));
      } while (got < 0 && errno == EINTR);
      return got > 0 && sink.write(chunk.data(), static_cast<std::size_t>(got));
    };
    res.set_content_provider(static_cast<std::size_t>(file->length()), r.content_type, std::move(provide));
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

Server::Server(Service& service) : service_(service), svr_(std::make_unique<Listener>()) {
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
  // Framing, before any body is read: a length the body cannot be trusted to have is
  // refused here rather than read (or skipped) for minutes.
  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (auto refusal = framing_refusal(req)) {
      res.status = refusal->first;
      res.set_content(text::dump(Json{{"error", refusal->second}}), "application/json; charset=utf-8");
      res.set_header("Cache-Control", "no-store");
      close_connection_after(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "POST" && !req.has_header("Content-Length")) {
      // A POST without a length has no body; the library would otherwise read one until
      // the client closes. The request is ours to complete before it is read.
      const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
    }
    std::size_t length = req.has_header("Content-Length") ? std::stoull(req.get_header_value("Content-Length")) : 0;
    // Only POST bodies are read; any other body would be taken for the next request.
    if (length > 0 && req.method != "POST") close_connection_after(res);
    if (t_conn) t_conn->deadline = SteadyClock::now() + HEAD_LIMIT + std::chrono::seconds(length / BODY_MIN_RATE);
    return httplib::Server::HandlerResponse::Unhandled;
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
    } catch (...) {
      r.close = true;
    }
    if (r.close) r = error_reply("internal error", 500);
    write_reply(r, res);
    // A failed request, and every stream, ends its connection.
    if (r.status >= 500 || r.stream) close_connection_after(res);
  };
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // The library's own refusals (413 oversized body, 400 malformed or too slow request,
    // 414 long target) in our shape; what is left of such a request is not read.
    if (!res.body.empty()) return;
    const char* msg = res.status == 413 ? "payload too large" : res.status == 404 ? "not found" : "bad request";
    res.set_content(text::dump(Json{{"error", msg}}), "application/json; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
    close_connection_after(res);
  });
}

Server::~Server() = default;

bool Server::bind() {
  if (!svr_->bind_to_port("127.0.0.1", service_.port())) return false;
  svr_->widen_backlog();
  return true;
}

void Server::serve() { svr_->listen_after_bind(); }

void Server::stop() { svr_->stop(); }

std::string Server::serve_bytes(std::string_view input) { return svr_->serve_memory(input); }

}  // namespace mossdeck::http
