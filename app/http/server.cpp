#include "http/server.hpp"

#include "foundation/crypto.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "http/body.hpp"
#include "http/pages.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace mossdeck::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

//! A closing connection reads what the client still sends for this long, so that the
//! answer is not lost to a reset.
constexpr std::chrono::milliseconds LINGER{2000};
//! Slice of the waits, so that a stop of the server is noticed.
constexpr std::chrono::milliseconds SLICE{100};
//! How often a closing connection looks whether the client has taken the answer.
constexpr std::chrono::milliseconds DELIVERY_CHECK{5};
//! What a connection reads from its socket at a time.
constexpr std::size_t CHUNK = 16 * 1024;
//! The file viewer, which our own page shows in a frame.
constexpr const char* VIEWER_PATH = "/view";
constexpr const char* NO_FRAMES = "frame-ancestors 'none'";
constexpr const char* OWN_FRAMES = "frame-ancestors 'self'";
constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

class ConnStream;

//! One connection's state, seen by the hooks of the request it is serving. Every
//! connection has a thread of its own, so a thread-local pointer finds it.
struct Connection {
  int fd = -1;
  Peer peer = Peer::Owner;           //!< owner of the client socket, looked up once
  SteadyClock::time_point deadline;  //!< reads fail after this
  //! The answer being written must be out by then; none: each write within the write time.
  std::optional<SteadyClock::time_point> answer_deadline;
  bool close_after = false;  //!< close once the current answer is written
  bool aborted = false;      //!< a write failed or ran out of time: reset, do not linger
  ConnStream* stream = nullptr;
};
thread_local Connection* t_conn = nullptr;
//! Set while the accept loop runs a connection's task itself because no thread could be
//! started for it: the connection is closed at once.
thread_local bool t_drop = false;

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

//! The frame rules of an answer: no page of ours inside another's frame; the file viewer
//! only inside our own.
void add_frame_rules(const std::string& path, httplib::Response& res) {
  const bool viewer = path == VIEWER_PATH;
  res.headers.erase("X-Frame-Options");
  res.set_header("X-Frame-Options", viewer ? "SAMEORIGIN" : "DENY");
  std::string csp = res.get_header_value("Content-Security-Policy");
  res.headers.erase("Content-Security-Policy");
  const std::string ancestors = viewer ? OWN_FRAMES : NO_FRAMES;
  res.set_header("Content-Security-Policy", csp.empty() ? ancestors : csp + "; " + ancestors);
}

//! A whole answer for a request the library never sees, in the shape of all others.
std::string refusal_bytes(int status, const char* reason, const char* message) {
  std::string body = error_reply(message, status).body;
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: " + JSON_TYPE + "\r\nContent-Security-Policy: " + NO_FRAMES +
         "\r\nX-Frame-Options: DENY\r\n\r\n" + body;
}

//! The bytes of one connection as the library reads them. The next request's head is
//! read into the buffer and checked first (head.hpp); until the head has passed the
//! checks of the pre-routing hook the library reads the head alone, never past it, so
//! nothing it parses has not been checked, and no body is read before it is admitted.
class ConnStream : public httplib::Stream {
 public:
  explicit ConnStream(Connection& conn) : conn_(conn) { conn.stream = this; }

  bool is_readable() const override {
    if (off_ < std::min(buf_.size(), limit_)) return true;
    return limit_ == NO_LIMIT && ready();
  }

  ssize_t read(char* ptr, size_t size) override {
    std::size_t end = std::min(buf_.size(), limit_);
    if (off_ < end) {
      std::size_t n = std::min(size, end - off_);
      std::memcpy(ptr, buf_.data() + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (limit_ != NO_LIMIT) return 0;  // the head ends here
    buf_.clear();
    off_ = 0;
    if (size >= CHUNK) return pull(ptr, size);
    buf_.resize(CHUNK);
    ssize_t n = pull(buf_.data(), CHUNK);
    buf_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n <= 0) return n;
    off_ = std::min(size, buf_.size());
    std::memcpy(ptr, buf_.data(), off_);
    return static_cast<ssize_t>(off_);
  }

  //! Reads the next request's head into the buffer. Complete: the library may read it.
  //! More: the client stopped or went quiet before the head ended; what came is left to
  //! the library, which finds it cut short. LongLine: the same with a request line too
  //! long for the library. Malformed and TooLarge: for the caller to refuse.
  HeadVerdict take_head(const HeadLimits& limits) {
    buf_.erase(0, off_);
    off_ = 0;
    limit_ = NO_LIMIT;
    HeadScanner scanner(limits);
    while (true) {
      HeadVerdict v = scanner.scan(buf_);
      if (v == HeadVerdict::Complete) limit_ = scanner.end();
      if (v == HeadVerdict::LongLine) limit_ = buf_.size();
      if (v != HeadVerdict::More) return v;
      std::size_t had = buf_.size();
      buf_.resize(had + CHUNK);
      ssize_t n = pull(buf_.data() + had, CHUNK);
      buf_.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n <= 0) {
        limit_ = had;
        return HeadVerdict::More;
      }
    }
  }
  //! The head is admitted: the library may read the body after it.
  void open_body() { limit_ = NO_LIMIT; }
  //! Bytes of a next request already read.
  bool has_buffered() const { return off_ < buf_.size(); }

 protected:
  static constexpr std::size_t NO_LIMIT = static_cast<std::size_t>(-1);
  //! Bytes from the connection, waiting at most until the read deadline: 0 at the end of
  //! the input, -1 on a timeout or an error.
  virtual ssize_t pull(char* ptr, std::size_t size) = 0;
  //! Whether bytes can be pulled without waiting past the read deadline.
  virtual bool ready() const = 0;

  Connection& conn_;

 private:
  std::string buf_;
  std::size_t off_ = 0;
  std::size_t limit_ = NO_LIMIT;
};

//! The socket of one connection: reads that fail once the connection's deadline has
//! passed (however the bytes trickle in), and writes that fail once the answer's deadline
//! has passed (however slowly the client reads).
class SocketStream final : public ConnStream {
 public:
  SocketStream(Connection& conn, std::chrono::microseconds read_timeout, std::chrono::microseconds write_timeout)
      : ConnStream(conn), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  bool is_writable() const override { return poll_one(conn_.fd, POLLOUT, write_timeout_) > 0; }

  ssize_t write(const char* ptr, size_t size) override {
    auto until = conn_.answer_deadline.value_or(SteadyClock::now() + write_timeout_);
    std::size_t done = 0;
    while (done < size) {
      auto left = until - SteadyClock::now();
      if (left <= SteadyClock::duration::zero() ||
          poll_one(conn_.fd, POLLOUT, std::min<SteadyClock::duration>(left, write_timeout_)) <= 0) {
        conn_.aborted = true;
        return -1;
      }
      ssize_t n = ::send(conn_.fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        conn_.aborted = true;
        return -1;
      }
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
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

 private:
  bool ready() const override {
    auto left = conn_.deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return false;
    return poll_one(conn_.fd, POLLIN, std::min<SteadyClock::duration>(left, read_timeout_)) > 0;
  }
  ssize_t pull(char* ptr, std::size_t size) override {
    if (!ready()) return -1;
    ssize_t n;
    do {
      n = ::recv(conn_.fd, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  std::chrono::microseconds read_timeout_, write_timeout_;
};

//! A connection held in memory: reads come from the input, writes go to the output.
class MemoryStream final : public ConnStream {
 public:
  MemoryStream(Connection& conn, std::string_view input) : ConnStream(conn), in_(input) {}
  bool is_writable() const override { return true; }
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
  bool has_input() const { return off_ < in_.size() || has_buffered(); }
  std::string take_output() { return std::move(out_); }

 private:
  bool ready() const override { return off_ < in_.size(); }
  ssize_t pull(char* ptr, std::size_t size) override {
    std::size_t n = std::min(size, in_.size() - off_);
    std::memcpy(ptr, in_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  std::string_view in_;
  std::size_t off_ = 0;
  std::string out_;
};

}  // namespace

//! The connections open at once, bounded: a further connection waits in the accept loop
//! until one ends. A stop wakes the waiter (the flag alone, so that a signal handler may
//! set it).
class Slots {
 public:
  explicit Slots(std::size_t max) : max_(max) {}
  //! Waits for a free slot; false once the server stops.
  bool take() {
    std::unique_lock<std::mutex> hold(mu_);
    while (open_ >= max_ && !stopping_) cv_.wait_for(hold, SLICE);
    if (stopping_) return false;
    ++open_;
    return true;
  }
  void give_back() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      --open_;
    }
    cv_.notify_one();
  }
  void stop() { stopping_ = true; }
  std::size_t open() {
    std::lock_guard<std::mutex> hold(mu_);
    return open_;
  }

 private:
  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t open_ = 0;
  std::atomic<bool> stopping_{false};
};

namespace {

// Streams must never wait for a free worker, so every connection gets its own thread.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) {}
  void enqueue(std::function<void()> fn) override {
    if (!slots_->take()) return drop(fn);
    // Kept outside the thread, so that it can still be run when the thread cannot start.
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([task, slots = slots_] {
        try {
          (*task)();
        } catch (...) {
          // The connection ends; nothing crosses the thread's boundary.
        }
        slots->give_back();
      }).detach();
    } catch (const std::exception&) {
      // No thread (a process or memory limit): this connection alone is dropped.
      slots_->give_back();
      drop(*task);
    }
  }
  void shutdown() override {}

 private:
  //! Runs the connection's task so that it closes the socket at once.
  static void drop(const std::function<void()>& fn) {
    t_drop = true;
    try {
      fn();
    } catch (...) {
    }
    t_drop = false;
  }
  std::shared_ptr<Slots> slots_;
};

}  // namespace

//! The library's server with our own connection loop: the library parses and answers
//! each request; the loop checks each head before the library parses it, bounds how
//! long a client may take and closes connections whose request was refused.
class Listener : public httplib::Server {
 public:
  explicit Listener(const ServerOptions& options) : options_(options) {}

  //! The library listens with a backlog of 5, so a burst of clients (a page opening its
  //! panels, a load test) would see refused or stalled connects; listening again on the
  //! bound socket raises it.
  bool widen_backlog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }
  //! Not every build of the library opens its sockets close-on-exec; a child that kept one
  //! (a browser the opener started) would hold the port after we end, and the next start,
  //! a restart's included, could not bind it.
  void close_on_exec() { ::fcntl(svr_sock_, F_SETFD, FD_CLOEXEC); }

  //! One connection's worth of requests from memory, as `process_and_close_socket`
  //! serves them from a socket.
  std::string serve_memory(std::string_view input, Peer peer) {
    Connection conn;
    conn.peer = peer;
    t_conn = &conn;
    MemoryStream strm(conn, input);
    bool ret = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && strm.has_input(); --left)
      if (!serve_one(strm, conn, left == 1, ret)) break;
    t_conn = nullptr;
    return strm.take_output();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (t_drop) {
      ::close(sock);
      return false;
    }
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);  // accepted without it, like the listening socket
    Connection conn;
    conn.fd = sock;
    // Once per connection: its requests all come from the same client socket.
    conn.peer = peer_of(*options_.lookup, sock);
    t_conn = &conn;
    using std::chrono::microseconds;
    using std::chrono::seconds;
    SocketStream strm(conn, seconds(read_timeout_sec_) + microseconds(read_timeout_usec_), options_.write_time);
    bool ret = false;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!strm.has_buffered() && !wait_for_request(conn)) break;
      if (!serve_one(strm, conn, left == 1, ret)) break;
    }
    t_conn = nullptr;
    close_socket(conn);
    return ret;
  }

  //! One request of a connection; false when the connection ends after it.
  bool serve_one(ConnStream& strm, Connection& conn, bool last, bool& ret) {
    conn.deadline = SteadyClock::now() + options_.head_time;
    conn.close_after = false;
    conn.answer_deadline.reset();
    HeadVerdict head = strm.take_head(options_.head);
    if (head == HeadVerdict::Malformed || head == HeadVerdict::TooLarge) {
      std::string answer = head == HeadVerdict::Malformed
                               ? refusal_bytes(400, "Bad Request", MSG_BAD_REQUEST)
                               : refusal_bytes(431, "Request Header Fields Too Large", MSG_HEADERS_TOO_LARGE);
      conn.answer_deadline = SteadyClock::now() + options_.write_time;
      strm.write(answer.data(), answer.size());
      ret = false;
      return false;
    }
    bool closed = false;
    ret = process_request(strm, last, closed, nullptr);
    return ret && !closed && !conn.close_after;
  }

  //! Waits for the first byte of a next request; false when the client stays idle too
  //! long, has gone, or the server stops, and when the last answer, which the kernel
  //! still holds, has not been taken by its deadline (the connection is then reset).
  bool wait_for_request(Connection& conn) const {
    const int fd = conn.fd;
    auto until = SteadyClock::now() + options_.idle_time;
    while (svr_sock_ != INVALID_SOCKET) {
      auto now = SteadyClock::now();
      auto left = until - now;
      if (left <= SteadyClock::duration::zero()) return false;
      if (conn.answer_deadline && now >= *conn.answer_deadline && unsent(fd) > 0) {
        conn.aborted = true;
        return false;
      }
      int r = poll_one(fd, POLLIN, std::min<SteadyClock::duration>(left, SLICE));
      if (r < 0) return false;
      if (r > 0) return true;
    }
    return false;
  }

  //! Ends our side first and reads what still comes, so that the client receives the
  //! answer before the connection goes; an answer the client has not taken by its
  //! deadline, or one whose writing failed, is cut off with a reset instead, so that a
  //! slow reader holds neither the thread nor the socket's buffers for longer.
  void close_socket(const Connection& conn) const {
    const int fd = conn.fd;
    if (conn.aborted) return reset(fd);
    ::shutdown(fd, SHUT_WR);
    auto now = SteadyClock::now();
    const auto linger_end = now + LINGER;
    const auto deliver_end = conn.answer_deadline.value_or(now + options_.write_time);
    char sink[16384];
    bool reading = true;
    while (true) {
      now = SteadyClock::now();
      bool delivered = unsent(fd) == 0;
      if (delivered && (!reading || now >= linger_end)) break;
      if (!delivered && gone(fd)) break;
      if (!delivered && now >= deliver_end) return reset(fd);
      if (!reading) {
        std::this_thread::sleep_for(DELIVERY_CHECK);
        continue;
      }
      int r = poll_one(fd, POLLIN, std::min<SteadyClock::duration>(delivered ? linger_end - now : SLICE, SLICE));
      if (r < 0) break;
      if (r > 0) {
        ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n <= 0 && !(n < 0 && errno == EINTR)) reading = false;  // the client has closed its side
      }
    }
    ::close(fd);
  }

  //! Bytes written (and our end of the stream) not yet taken by the client; 0 where the
  //! system cannot tell.
  static int unsent(int fd) {
#ifdef SIOCOUTQ
    int n = 0;
    if (::ioctl(fd, SIOCOUTQ, &n) == 0) return n;
#else
    (void)fd;
#endif
    return 0;
  }

  //! The connection is closed (reset by the client): nothing more will be taken.
  static bool gone(int fd) {
#ifdef __linux__
    tcp_info ti{};
    socklen_t len = sizeof ti;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 || ti.tcpi_state == TCP_CLOSE;
#else
    (void)fd;
    return true;
#endif
  }

  static void reset(int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }

  const ServerOptions& options_;
};

namespace {

//! Framing of a request, checked once its headers are in and before its body is read.
//! Answers the refusal, or nothing when the request may go on.
std::optional<std::pair<int, const char*>> framing_refusal(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return std::make_pair(411, MSG_LENGTH_REQUIRED);
  auto n = req.get_header_value_count("Content-Length");
  if (n == 0) return std::nullopt;
  std::string first = req.get_header_value("Content-Length", 0);
  for (std::size_t i = 1; i < n; ++i)
    if (req.get_header_value("Content-Length", i) != first) return std::make_pair(400, MSG_BAD_REQUEST);
  if (first.empty() || first.size() > 19 || !std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::make_pair(400, MSG_BAD_REQUEST);
  if (std::stoull(first) > MAX_BODY) return std::make_pair(413, MSG_TOO_LARGE);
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

//! Every error answer of the server: `{"error": message}` with its status.
void write_error(httplib::Response& res, int status, const char* message) {
  write_reply(error_reply(message, status), res);
}

//! A failed request on standard error: what was asked and why it failed, never its body.
void log_failure(const std::string& method, const std::string& path, const std::string& why) {
  std::cerr << "500 " << method << " " << path << ": " << why << std::endl;
}

//! The request as the route handlers see it, without its body.
Request to_request(const httplib::Request& req) {
  Request rq;
  rq.method = req.method;
  rq.path = req.path;
  rq.target = req.target;
  for (const auto& [k, v] : req.params) rq.query.emplace(k, v);
  for (const auto& [k, v] : req.headers) rq.headers.emplace_back(k, v);
  rq.peer = req.remote_addr;
  return rq;
}

//! A cookie's value in a Cookie header, or "".
std::string cookie_value(const std::string& header, std::string_view name) {
  for (const auto& part : text::split(header, ';')) {
    std::string kv = text::trim(part);
    if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 && kv[name.size()] == '=')
      return kv.substr(name.size() + 1);
  }
  return "";
}

//! A request a page of another site made the browser send. Only a navigation to one of
//! our pages may come that way (a link the user followed).
bool cross_site(const Request& rq) {
  if (text::lower(rq.header("Sec-Fetch-Site")) != "cross-site") return false;
  const bool page = rq.path != "/api" && !text::starts_with(rq.path, "/api/");
  return !(rq.method == "GET" && text::lower(rq.header("Sec-Fetch-Mode")) == "navigate" && page);
}

}  // namespace

Service::Admission Service::admission(Request& rq, Peer peer) const {
  Admission a;
  rq.local = false;
  // Another user's connection is refused whatever it carries: the tunnel client that
  // forwards remote requests is our own child.
  if (peer == Peer::Other || cross_site(rq)) {
    a.answer = error_reply(MSG_FORBIDDEN_ORIGIN, 403);
    return a;
  }
  rq.local = is_local(rq.peer, rq);
  if (rq.local && !same_origin(rq, port_, loopback6_)) {
    a.answer = error_reply(MSG_FORBIDDEN_ORIGIN, 403);
    return a;
  }
  if (rq.local && peer == Peer::Unknown) {
    // Whose connection it is cannot be told: local trust needs the secret of this start,
    // from the launch URL once, then from its cookie. Without it the request is treated
    // as a remote one.
    auto holds = [&](const std::string& v) { return !secret_.empty() && !v.empty() && crypto::equal_ct(v, secret_); };
    if (holds(cookie_value(rq.header("Cookie"), LOCAL_COOKIE))) {
    } else if (rq.method == "GET" && holds(rq.q(LOCAL_KEY))) {
      a.set_cookie = true;
    } else {
      rq.local = false;
    }
  }
  if (rq.method == "POST") {
    if (rq.path == "/api/login") {
      std::string length = rq.header("Content-Length");
      bool digits = !length.empty() && length.size() <= 19 && length.find_first_not_of("0123456789") == std::string::npos;
      if ((digits && std::stoull(length) > MAX_LOGIN_BODY) || rq.raw_body.size() > MAX_LOGIN_BODY)
        a.answer = error_reply(MSG_TOO_LARGE, 413);
    } else if (!access_.authed(rq)) {
      // A local-only route refuses a remote request as such, whether it logs in or not.
      const Route* route = router_.match(rq);
      a.answer = route && route->local_only ? error_reply(MSG_LOCAL_ONLY, 403) : error_reply(MSG_AUTH_REQUIRED, 401);
    }
  } else if (!access_.authed(rq)) {
    a.answer = login_page(access_.has_password());
  }
  return a;
}

std::optional<Reply> Service::admit(Request& rq, Peer peer) const { return admission(rq, peer).answer; }

Reply Service::dispatch(Request& rq) const {
  if (rq.method == "POST") {
    rq.body = parse_body(rq.raw_body);
    if (rq.path == "/api/login") return access_.login(rq);
  }
  const Route* route = router_.match(rq);
  if (!route) return error_reply(MSG_NOT_FOUND, 404);
  if (route->local_only && !rq.local) return error_reply(MSG_LOCAL_ONLY, 403);
  return route->handler(rq);
}

Reply Service::handle(Request& rq, Peer peer) const {
  Admission a = admission(rq, peer);
  if (a.answer) return std::move(*a.answer);
  Reply r = dispatch(rq);
  if (a.set_cookie)
    r.headers.emplace_back("Set-Cookie", std::string(LOCAL_COOKIE) + "=" + secret_ + "; Path=/; HttpOnly; SameSite=Strict");
  return r;
}

Server::Server(Service& service, ServerOptions options)
    : service_(service), options_(std::move(options)), slots_(std::make_shared<Slots>(options_.max_connections)) {
  if (!options_.lookup) options_.lookup = std::make_shared<KernelPeerLookup>();
  options_.min_rate = std::max<std::size_t>(options_.min_rate, 1);
  auto configure = [this](Listener& s) {
    s.new_task_queue = [slots = slots_] { return new ThreadPerConnection(slots); };
    s.set_payload_max_length(MAX_BODY);
    s.set_keep_alive_max_count(1000);
    s.set_read_timeout(options_.head_time);
    s.set_write_timeout(options_.write_time);
    s.set_tcp_nodelay(true);
    // The library's default also sets SO_REUSEPORT, which would let a second instance
    // bind the same port and split the requests; a taken port must stay taken.
    s.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Framing and admission, before any body is read: a length the body cannot be
    // trusted to have is refused here rather than read (or skipped) for minutes, and a
    // request that may not go on is answered without its body, whatever its size.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (auto refusal = framing_refusal(req)) {
        write_error(res, refusal->first, refusal->second);
        close_connection_after(res);
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.method == "POST" && !req.has_header("Content-Length")) {
        // A POST without a length has no body; the library would otherwise read one
        // until the client closes. The request is ours to complete before it is read.
        const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
      }
      std::size_t length = req.has_header("Content-Length") ? std::stoull(req.get_header_value("Content-Length")) : 0;
      std::optional<Reply> early;
      if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
        early = error_reply(MSG_NOT_FOUND, 404);
      } else {
        Request head = to_request(req);
        early = service_.admit(head, t_conn ? t_conn->peer : Peer::Owner);
      }
      if (early) {
        write_reply(*early, res);
        if (length > 0) close_connection_after(res);  // its body stays unread
        return httplib::Server::HandlerResponse::Handled;
      }
      // Only POST bodies are read; any other body would be taken for the next request.
      if (length > 0 && req.method != "POST") close_connection_after(res);
      if (t_conn) {
        t_conn->deadline = SteadyClock::now() + options_.head_time + std::chrono::seconds(length / options_.min_rate);
        if (req.method == "POST") t_conn->stream->open_body();
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // No access log: requests are not written anywhere.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Request rq = to_request(req);
      rq.raw_body = req.body;
      Reply r;
      std::string failure;
      try {
        r = service_.handle(rq, t_conn ? t_conn->peer : Peer::Owner);
        if (r.close) failure = "no answer";
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown exception";
      }
      if (!failure.empty()) {
        log_failure(req.method, req.path, failure);
        r = error_reply(MSG_INTERNAL, 500);
      }
      write_reply(r, res);
      // A failed request, and every stream, ends its connection.
      if (r.status >= 500 || r.stream) close_connection_after(res);
    };
    s.Get(".*", handler);
    s.Post(".*", handler);
    s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
      std::string why = "unknown exception";
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        why = e.what();
      } catch (...) {
      }
      log_failure(req.method, req.path, why);
      res.headers.clear();
      write_error(res, 500, MSG_INTERNAL);
      close_connection_after(res);
    });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      // The library's own refusals (413 oversized body, 400 malformed or too slow request,
      // 414 long target) in our shape; what is left of such a request is not read.
      if (!res.body.empty()) return;
      const char* msg = res.status == 413 ? MSG_TOO_LARGE : res.status == 404 ? MSG_NOT_FOUND : MSG_BAD_REQUEST;
      write_error(res, res.status, msg);
      close_connection_after(res);
    });
    // Last before an answer goes out, whoever made it: the frame rules, and the time the
    // client has to take it.
    s.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      add_frame_rules(req.path, res);
      if (t_conn && !res.content_provider_)
        t_conn->answer_deadline =
            SteadyClock::now() + options_.write_time + std::chrono::seconds(res.body.size() / options_.min_rate);
    });
  };
  v4_ = std::make_unique<Listener>(options_);
  v6_ = std::make_unique<Listener>(options_);
  configure(*v4_);
  configure(*v6_);
}

Server::~Server() = default;

bool Server::bind() {
  if (!v4_->bind_to_port("127.0.0.1", service_.port())) return false;
  v4_->close_on_exec();
  v4_->widen_backlog();
  // Whoever holds [::1]:port would be what a browser reaches at localhost:port; held by
  // us, nobody else can.
  v6_bound_ = v6_->bind_to_port("::1", service_.port());
  if (v6_bound_) {
    v6_->close_on_exec();
    v6_->widen_backlog();
  }
  service_.set_loopback6(v6_bound_);
  peers_known_ = lookup_answers(*options_.lookup);
  return true;
}

void Server::serve() {
  std::thread v6;
  auto v6_done = std::make_shared<std::atomic<bool>>(false);
  if (v6_bound_) {
    try {
      v6 = std::thread([this, v6_done] {
        v6_->listen_after_bind();
        *v6_done = true;
      });
    } catch (const std::exception&) {
      // Without a thread for it the IPv6 socket stays bound (nobody else can hold it) but
      // unserved; 127.0.0.1 serves on.
    }
  }
  v4_->listen_after_bind();
  if (!v6.joinable()) return;
  // A stop that came before the IPv6 loop was running did not reach it: stop it again.
  while (!*v6_done) {
    v6_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  v6.join();
}

void Server::stop() {
  slots_->stop();
  v4_->stop();
  v6_->stop();
}

std::size_t Server::connections() const { return slots_->open(); }

std::string Server::serve_bytes(std::string_view input, Peer peer) { return v4_->serve_memory(input, peer); }

}  // namespace mossdeck::http
