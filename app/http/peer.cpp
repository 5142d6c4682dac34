/*
 * Finds which user owns the client end of an accepted connection and compares that user with the
 * server's own. KernelPeerLookup reads both addresses of the accepted socket and swaps them, so
 * that they describe the client's socket, then asks netlink and after it the text table in /proc.
 * Each step gives an empty result when it cannot tell, and peer_of turns that into Unknown instead
 * of guessing. lookup_answers runs the whole chain once on a connection made for the purpose.
 */
#include "http/peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace mossdeck::http {

namespace {

//! How long the kernel may take to answer a netlink question (it answers at once).
constexpr int DIAG_WAIT_MS = 200;
//! The state column of a socket table line for a closed socket's remainder.
constexpr unsigned STATE_TIME_WAIT = 6;

//! An owned descriptor, closed at the end of its scope.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  // A negative descriptor stands for a failed call, so callers can wrap the result first and test
  // it afterwards.
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Also turns away families other than IPv4 and IPv6. addr_bytes reads whatever is not AF_INET as
// IPv6, so this check has to come before it.
bool same_family(const sockaddr_storage& a, const sockaddr_storage& b) {
  return a.ss_family == b.ss_family && (a.ss_family == AF_INET || a.ss_family == AF_INET6);
}

//! The address bytes (4 or 16) and the port in network order.
const void* addr_bytes(const sockaddr_storage& a, std::size_t& len, std::uint16_t& port_be) {
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    len = 4;
    port_be = v4.sin_port;
    // The pointer leads into `a` itself and is good only as long as `a` lives.
    return &v4.sin_addr;
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  len = 16;
  port_be = v6.sin6_port;
  return &v6.sin6_addr;
}

//! An address as the kernel prints it in /proc/net/tcp*: each 32-bit word of the address
//! as it lies in memory, in hexadecimal, then the port in host order.
std::string table_address(const sockaddr_storage& a) {
  std::size_t len = 0;
  std::uint16_t port_be = 0;
  const auto* bytes = static_cast<const unsigned char*>(addr_bytes(a, len, port_be));
  std::string out;
  char word[9];
  for (std::size_t i = 0; i < len; i += 4) {
    std::uint32_t w;
    std::memcpy(&w, bytes + i, 4);
    std::snprintf(word, sizeof word, "%08X", static_cast<unsigned>(w));
    out += word;
  }
  char port[6];
  std::snprintf(port, sizeof port, "%04X", static_cast<unsigned>(ntohs(port_be)));
  return out + ":" + port;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Asks one question on a fresh netlink socket and decides on the first message that comes back.
// Every failure on the way ends in an empty result, which lets owner_of go on to the /proc table.
std::optional<uid_t> diag_socket_uid(const sockaddr_storage& src, const sockaddr_storage& dst) {
#ifdef __linux__
  if (!same_family(src, dst)) return std::nullopt;
  Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.fd < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;  // one socket by its exact 4-tuple, not a dump
  msg.head.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<std::uint8_t>(src.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  std::size_t len = 0;
  // The port is written straight into the request, which wants it in network order as addr_bytes
  // delivers it. An IPv4 address fills only the first 4 of 16 bytes; the rest stay zero from the
  // initialisation of `msg`.
  const void* from = addr_bytes(src, len, msg.req.id.idiag_sport);
  std::memcpy(msg.req.id.idiag_src, from, len);
  const void* to = addr_bytes(dst, len, msg.req.id.idiag_dport);
  std::memcpy(msg.req.id.idiag_dst, to, len);
  // The socket's kernel cookie is not known here, so the match is made on addresses and ports
  // alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof msg)) return std::nullopt;
  pollfd p{nl.fd, POLLIN, 0};
  // The wait is bounded because this runs on the connection's own path; a timeout counts as no
  // answer.
  if (::poll(&p, 1, DIAG_WAIT_MS) <= 0) return std::nullopt;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error: no such socket, or no table
    // The length is checked before the payload is read as an inet_diag_msg, so a short message is
    // not read past its end.
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // A closed socket's remainder reports no owner (uid 0): it is not an answer.
    if (m->idiag_state == STATE_TIME_WAIT) return std::nullopt;
    return static_cast<uid_t>(m->idiag_uid);
  }
#else
  (void)src;
  (void)dst;
#endif
  return std::nullopt;
}

std::optional<uid_t> table_socket_uid(std::string_view table, const sockaddr_storage& src, const sockaddr_storage& dst) {
  if (!same_family(src, dst)) return std::nullopt;
  const std::string local = table_address(src), remote = table_address(dst);
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues, timer, retransmits, uid;
    // Splitting at blanks makes the uid the eighth field: in `0: 0100007F:1F90 0100007F:C350 01
    // 00000000:00000000 00:00000000 00000000 1000` it is 1000, since the queue pair and the timer
    // pair are one field each. Lines with fewer fields are skipped.
    if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid)) continue;
    // A loopback connection has a line for each of its ends in the same table. Only the order of
    // local and remote tells them apart, so swapping `src` and `dst` would return the owner of our
    // own socket.
    if (upper(l) != local || upper(r) != remote) continue;
    unsigned st = 0;
    if (std::sscanf(state.c_str(), "%x", &st) != 1 || st == STATE_TIME_WAIT) return std::nullopt;
    // stoul would throw on a text without leading digits and would accept `12x` as 12, so only
    // pure digits go on.
    if (uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<uid_t>(std::stoul(uid));
  }
  return std::nullopt;
}

std::optional<uid_t> proc_socket_uid(const sockaddr_storage& src, const sockaddr_storage& dst) {
  if (!same_family(src, dst)) return std::nullopt;
  std::ifstream in(src.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return table_socket_uid(ss.str(), src, dst);
}

std::optional<uid_t> KernelPeerLookup::owner_of(int fd) const {
  // Our peer's address is the client socket's local end, our own address its remote end.
  sockaddr_storage peer{}, self{};
  socklen_t plen = sizeof peer, slen = sizeof self;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return std::nullopt;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen) != 0) return std::nullopt;
  // The fallback also runs when netlink answered that there is no such socket, not just when it
  // could not be asked.
  if (auto uid = diag_socket_uid(peer, self)) return uid;
  return proc_socket_uid(peer, self);
}

Peer peer_of(const PeerLookup& lookup, int fd) {
  auto uid = lookup.owner_of(fd);
  // Unknown is kept apart from Other because admission refuses Other outright, while an Unknown
  // peer can still prove itself with the start secret.
  if (!uid) return Peer::Unknown;
  return *uid == ::geteuid() ? Peer::Owner : Peer::Other;
}

bool lookup_answers(const PeerLookup& lookup) {
  Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (server.fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding with port 0 lets the kernel pick a free port; getsockname then writes that port into
  // `a`, which the connect below uses.
  if (::bind(server.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(server.fd, 1) != 0 ||
      ::getsockname(server.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The listening socket's backlog completes the connection, so one thread can connect first and
  // accept afterwards.
  if (client.fd < 0 || ::connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  Fd accepted(::accept(server.fd, nullptr, nullptr));
  if (accepted.fd < 0) return false;
  // Both ends belong to this process, so any result but Owner means that the lookup cannot be
  // relied on here.
  return peer_of(lookup, accepted.fd) == Peer::Owner;
}

}  // namespace mossdeck::http
