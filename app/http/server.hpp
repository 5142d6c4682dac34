// The HTTP service: the library behind one small class, access control in front of the
// route table, and one JSON shape for every error.
//
// Order of a request: read the head (request line and headers, within 10 s) → framing
// checks (a Content-Length of digits only and at most 64 MiB, else 400 or 413; no
// Transfer-Encoding, 411; a POST without a length has no body) → read the body (within
// 10 s plus a second per 16 KiB) → classify local or remote → local trust needs our Host
// and Origin (403 "forbidden origin") → POST /api/login → authentication (GET: login
// page, POST: 401) → route table (local-only routes: 403 for remote) → handler → answer.
// A handler that throws ends its request with a 500; a request the library refuses
// (malformed, too large, too slow) is answered and its connection closed, so a bad
// request never leaves half a request behind to be read as the next one. The server
// serves on.
#pragma once

#include "foundation/paths.hpp"
#include "http/access.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace mossdeck::http {

inline constexpr std::size_t MAX_BODY = 64ull * 1024 * 1024;

class Listener;

//! The request handler, apart from sockets (tests call it directly).
class Service {
 public:
  Service(const Router& router, Access& access, const Paths& paths, int port)
      : router_(router), access_(access), paths_(paths), port_(port) {}
  //! Answer one request; `rq.local` and `rq.body` are filled in here.
  Reply handle(Request& rq) const;
  int port() const { return port_; }

 private:
  const Router& router_;
  Access& access_;
  const Paths& paths_;
  int port_;
};

//! The listening server on 127.0.0.1, one thread per connection.
class Server {
 public:
  explicit Server(Service& service);
  ~Server();
  //! Bind 127.0.0.1:port; false when the port is taken.
  bool bind();
  //! Serve until `stop()`.
  void serve();
  void stop();
  //! Serve one connection from loopback whose bytes are `input`, in memory, and answer
  //! what was written back: the request pipeline without sockets (fuzzing, tests).
  std::string serve_bytes(std::string_view input);

 private:
  Service& service_;
  std::unique_ptr<Listener> svr_;
};

}  // namespace mossdeck::http
