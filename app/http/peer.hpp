// Who is at the other end of a loopback connection.
//
// Every user of the machine can connect to 127.0.0.1, so the loopback address alone does
// not mean the owner. On Linux the kernel's socket table says which user owns the client
// socket of an accepted connection: netlink sock_diag asked for the exact 4-tuple, with
// /proc/net/tcp and /proc/net/tcp6 as the fallback. Where neither answers (other
// systems, a kernel without the table), the owner is unknown and local trust needs the
// secret the server makes at each start.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace mossdeck::http {

//! The owner of a connection's client socket, as far as the server can tell.
enum class Peer {
  Owner,    //!< the server's own user
  Other,    //!< another user of the machine
  Unknown,  //!< no socket table answered
};

//! Finds the user owning the client socket of an accepted connection.
class PeerLookup {
 public:
  virtual ~PeerLookup() = default;
  //! The uid owning the socket at the other end of the accepted socket `fd`; nothing when
  //! no table can answer.
  virtual std::optional<uid_t> owner_of(int fd) const = 0;
};

//! The kernel's socket table: netlink sock_diag first, then /proc/net/tcp*.
class KernelPeerLookup final : public PeerLookup {
 public:
  std::optional<uid_t> owner_of(int fd) const override;
};

//! The uid of the TCP socket whose local end is `src` and remote end `dst`, by netlink
//! sock_diag; nothing when the table cannot be asked or has no such socket.
std::optional<uid_t> diag_socket_uid(const sockaddr_storage& src, const sockaddr_storage& dst);
//! The same from /proc/net/tcp (IPv4) or /proc/net/tcp6 (IPv6).
std::optional<uid_t> proc_socket_uid(const sockaddr_storage& src, const sockaddr_storage& dst);
//! The uid column of the line of a /proc/net/tcp* table whose local address is `src` and
//! remote address `dst`; nothing without such a line, or when it is a closed socket's
//! remainder (TIME_WAIT), which no longer has an owner.
std::optional<uid_t> table_socket_uid(std::string_view table, const sockaddr_storage& src, const sockaddr_storage& dst);

//! Owner, Other or Unknown for the accepted socket `fd`, measured against our effective uid.
Peer peer_of(const PeerLookup& lookup, int fd);
//! Whether `lookup` answers on this system: a loopback connection of our own is looked up.
bool lookup_answers(const PeerLookup& lookup);

}  // namespace mossdeck::http
