// One shell per user, and how a second start reaches the first.
//
// The running shell holds a TCP listener on 127.0.0.1 at the server port + 1. Holding it
// is the single-instance claim; a connection to it, closed at once without a byte, asks
// the holder to bring its main window to the front. A second start that cannot bind
// connects (2 s limit), closes and exits 0.
//
// Restart: the listener is close-on-exec and closed before the program runs again, so a
// re-executed shell binds it afresh. A start marked as a restart (RESTART_ENV) never hands
// over: the old process may still be letting go of the port, so it retries the claim for
// a while instead of signalling what is its own predecessor.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace mossdeck::shell {

//! The signalling port's offset from the server port.
inline constexpr int SIGNAL_PORT_OFFSET = 1;
//! How long a second start waits for the running one to accept.
inline constexpr double SIGNAL_CONNECT_SECONDS = 2.0;
//! The listener's backlog.
inline constexpr int SIGNAL_BACKLOG = 2;
//! Set (to any value) in the environment of a program the running shell starts again; the
//! shell puts it into its own environment at start, so a re-execution inherits it.
inline constexpr const char* RESTART_ENV = "MOSSDECK_SHELL_RESTARTED";
//! How long a restarted shell keeps trying to claim the port.
inline constexpr double RESTART_CLAIM_SECONDS = 10.0;
inline constexpr double RESTART_CLAIM_PAUSE_SECONDS = 0.2;

//! The signalling port of a server port, or 0 when there is none (65535 has no + 1).
int signal_port(int server_port);

//! What a starting shell does after one attempt to claim the port.
enum class StartStep {
  serve,      //!< the claim holds: this is the instance
  hand_over,  //!< another instance holds it: signal it and exit 0
  retry,      //!< a restart whose predecessor may still hold it: try again shortly
};
//! `claimed`: binding succeeded; `restarted`: RESTART_ENV was set; `waited`: seconds
//! since the first attempt.
StartStep start_step(bool claimed, bool restarted, double waited);

//! Signal the instance listening on `port` (the signalling port): connect and close.
//! False when nothing accepted within `timeout` seconds.
bool signal_instance(int port, double timeout = SIGNAL_CONNECT_SECONDS);

//! The running instance's listener. Every accepted connection is closed at once and
//! reported through `on_signal` on the listener's own thread.
class SignalListener {
 public:
  SignalListener() = default;
  ~SignalListener();
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;

  //! Bind 127.0.0.1:`port` (address reuse, close-on-exec); false when it is taken.
  bool claim(int port);
  //! Start accepting; `on_signal` runs once per connection.
  void start(std::function<void()> on_signal);
  //! Stop accepting and close the socket (before a restart, and at the end).
  void close();
  bool claimed() const { return fd_ >= 0; }
  //! The listening descriptor, -1 when none (tests check its close-on-exec flag).
  int fd() const { return fd_; }

 private:
  std::atomic<int> fd_{-1};
  int wake_[2] = {-1, -1};  //!< a pipe that ends the accept loop's wait
  std::thread loop_;
};

}  // namespace mossdeck::shell
