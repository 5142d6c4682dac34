// The HTTP service: the library behind one small class, access control in front of the
// route table, and one JSON shape for every error.
//
// Order of a connection: accepted while fewer than 256 are open (a further one waits in
// the accept loop; one whose thread cannot start is closed, and the server serves on) →
// the owner of its client socket looked up once (peer.hpp).
// Order of a request: read the head into the connection's buffer (within 10 s, at most
// 100 header lines and 64 KiB, every line plain: head.hpp; else 400 or 431) → the
// library parses it → framing checks (a Content-Length of digits only and at most
// 64 MiB, else 400 or 413; no Transfer-Encoding, 411; a POST without a length has no
// body) → admission on the head alone: another user's connection, a cross-site request
// (bar a navigation to a page) or a foreign Host or Origin of a local request: 403
// "forbidden origin"; a local connection whose owner is unknown needs the start-up
// secret; no login: GET the login page, POST 401; a login body over 4 KiB: 413 — each
// answered with the body unread and the connection closed → read the body (within 10 s
// plus a second per 16 KiB) → POST /api/login → route table (local-only routes: 403 for
// remote) → handler → answer, with the framing rules added, written within 30 s plus a
// second per 16 KiB (a stream: each chunk within 30 s).
// A handler that throws ends its request with a 500, logged; a request the library
// refuses (malformed, too large, too slow) is answered and its connection closed, so a
// bad request never leaves half a request behind to be read as the next one. The server
// serves on.
#pragma once

#include "foundation/paths.hpp"
#include "http/access.hpp"
#include "http/head.hpp"
#include "http/message.hpp"
#include "http/peer.hpp"
#include "http/router.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mossdeck::http {

inline constexpr std::size_t MAX_BODY = 64ull * 1024 * 1024;
//! A login body carries a password; a longer one is refused before it is read.
inline constexpr std::size_t MAX_LOGIN_BODY = 4 * 1024;
//! The cookie that carries the start-up secret, and the launch URL's query key for it.
inline constexpr const char* LOCAL_COOKIE = "mossdeck_local";
inline constexpr const char* LOCAL_KEY = "k";

inline constexpr const char* MSG_FORBIDDEN_ORIGIN = "forbidden origin";
inline constexpr const char* MSG_AUTH_REQUIRED = "auth required";
inline constexpr const char* MSG_LOCAL_ONLY = "local only";
inline constexpr const char* MSG_NOT_FOUND = "not found";
inline constexpr const char* MSG_BAD_REQUEST = "bad request";
inline constexpr const char* MSG_TOO_LARGE = "payload too large";
inline constexpr const char* MSG_LENGTH_REQUIRED = "length required";
inline constexpr const char* MSG_HEADERS_TOO_LARGE = "request header fields too large";
inline constexpr const char* MSG_INTERNAL = "internal error";

class Listener;
class Slots;

//! The request handler, apart from sockets (tests call it directly).
class Service {
 public:
  Service(const Router& router, Access& access, const Paths& paths, int port)
      : router_(router), access_(access), paths_(paths), port_(port) {}
  //! Answer one request that came on a connection whose client socket belongs to `peer`;
  //! `rq.local` and `rq.body` are filled in here.
  Reply handle(Request& rq, Peer peer = Peer::Owner) const;
  //! The answer to a request that goes no further than its head (refused, or the login
  //! page), or nothing when it may go on; sets `rq.local`. Needs no body, so the server
  //! asks before it reads one.
  std::optional<Reply> admit(Request& rq, Peer peer) const;
  int port() const { return port_; }
  //! We hold [::1]:port as well, so localhost and [::1] name this server.
  void set_loopback6(bool held) { loopback6_ = held; }
  //! What stands in for the socket owner where no lookup answers ("" while none is needed).
  void set_start_secret(std::string secret) { secret_ = std::move(secret); }

 private:
  struct Admission {
    std::optional<Reply> answer;
    bool set_cookie = false;  //!< the launch URL's secret came with it: keep it in a cookie
  };
  Admission admission(Request& rq, Peer peer) const;
  Reply dispatch(Request& rq) const;

  const Router& router_;
  Access& access_;
  const Paths& paths_;
  int port_;
  bool loopback6_ = false;
  std::string secret_;
};

//! How the server meets its clients; the defaults are the product's, tests shorten them.
struct ServerOptions {
  std::shared_ptr<const PeerLookup> lookup;  //!< default: the kernel's socket table
  std::chrono::seconds head_time{10};        //!< a head within this after its first byte
  std::chrono::seconds idle_time{5};         //!< between the requests of a connection
  //! A complete answer within this plus a second per `min_rate` bytes; each chunk of a
  //! stream within this.
  std::chrono::seconds write_time{30};
  //! A body must come, and an answer go, at this many bytes a second at least (on top of
  //! the head and write times): slow links get time in proportion, a client trickling
  //! bytes does not.
  std::size_t min_rate = 16 * 1024;
  std::size_t max_connections = 256;
  HeadLimits head;
};

//! The listening server on 127.0.0.1 (and [::1]), one thread per connection.
class Server {
 public:
  explicit Server(Service& service, ServerOptions options = {});
  ~Server();
  //! Bind 127.0.0.1:port, false when it is taken (another instance); then [::1]:port too
  //! where it can be held.
  bool bind();
  //! Whether the owner of a connection can be looked up on this system (known after bind).
  bool peers_known() const { return peers_known_; }
  //! Serve until `stop()`.
  void serve();
  //! Safe in a signal handler.
  void stop();
  //! Serve one connection from loopback, owned by `peer`, whose bytes are `input`, in
  //! memory, and answer what was written back: the request pipeline without sockets
  //! (fuzzing, tests).
  std::string serve_bytes(std::string_view input, Peer peer = Peer::Owner);
  //! Connections being served now (each has its thread).
  std::size_t connections() const;

 private:
  Service& service_;
  ServerOptions options_;
  std::shared_ptr<Slots> slots_;
  std::unique_ptr<Listener> v4_, v6_;
  bool v6_bound_ = false;
  bool peers_known_ = false;
};

}  // namespace mossdeck::http
