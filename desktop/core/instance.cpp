/*
 * Uses a bound loopback port as the single-instance claim and bare connections to it as the
 * signal. start_step() turns the outcome of a claim into the next move, and signal_instance() is
 * the connecting side. On the holding side start() does nothing without an earlier successful
 * claim(); its thread then polls the listener together with a wake pipe, through which close()
 * ends it. After close() the object can be claimed and started again.
 */
#include "instance.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace mossdeck::shell {

namespace {
constexpr int MAX_PORT = 65535;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}
}  // namespace

int signal_port(int server_port) {
  const int p = server_port + SIGNAL_PORT_OFFSET;
  return server_port > 0 && p <= MAX_PORT ? p : 0;
}

StartStep start_step(bool claimed, bool restarted, double waited) {
  if (claimed) return StartStep::serve;
  // A restart at 9.8 s still retries; from 10.0 s on it hands over like an ordinary start.
  if (restarted && waited < RESTART_CLAIM_SECONDS) return StartStep::retry;
  return StartStep::hand_over;
}

bool signal_instance(int port, double timeout) {
  if (port <= 0) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout * 1000)) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // Writability only says that the attempt has ended; SO_ERROR tells a completed connection
      // from a refused one.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

SignalListener::~SignalListener() { close(); }

bool SignalListener::claim(int port) {
  if (fd_ >= 0) return true;
  if (port <= 0) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SIGNAL_BACKLOG) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void SignalListener::start(std::function<void()> on_signal) {
  if (fd_ < 0 || loop_.joinable()) return;
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  const int fd = fd_;
  const int wake = wake_[0];
  loop_ = std::thread([fd, wake, on_signal = std::move(on_signal)] {
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the listener, so a pending close() wins over a waiting connection.
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;  // a connection that went away before accept: nothing to do
      ::close(c);
      try {
        if (on_signal) on_signal();
      } catch (...) {
        // a failed show is retried by the next signal; the listener lives on
      }
    }
  });
}

void SignalListener::close() {
  if (wake_[1] >= 0) {
    char b = 0;
    (void)!::write(wake_[1], &b, 1);
  }
  // The thread polls copies of these descriptor numbers, so it must end before they are closed and
  // possibly reused. For the same reason on_signal must not call close(): a thread cannot join
  // itself.
  if (loop_.joinable()) loop_.join();
  for (int& w : wake_) {
    if (w >= 0) ::close(w);
    w = -1;
  }
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace mossdeck::shell
