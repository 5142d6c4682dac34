// Who may do what: local trust, the password login, the login guard.
//
// A request is local when it comes from the loopback address without any forwarding
// header (requests through the tunnel carry them), on a connection whose client socket
// belongs to our own user (the server checks that, see peer.hpp). Local requests are
// trusted; since any web page the user visits can also make the browser talk to
// 127.0.0.1, local trust also needs our own Host and, on POST, no foreign Origin.
// Remote requests need a login cookie whose token is one of the 30 most recent logins.
//
// The login guard counts failed logins per client and locks a client out for growing
// pauses. A client names itself through forwarding headers, so a guesser can take a new
// name for every try: the guard also bounds the failures of all clients together per
// window, and the number of clients it remembers. The password is checked outside the
// guard's lock, so one client's slow check never holds up another's login.
#pragma once

#include "foundation/clock.hpp"
#include "foundation/settings.hpp"
#include "http/message.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mossdeck::http {

inline constexpr const char* AUTH_COOKIE = "frw_auth";
inline constexpr std::size_t MAX_TOKENS = 30;
inline constexpr int COOKIE_MAX_AGE = 2592000;  // 30 days
inline constexpr double LOCKOUT_MAX = 900;       // seconds
inline constexpr int LOCKOUT_AFTER = 5;          // failures
inline constexpr int GUARD_WINDOW_FAILS = 30;    // failed logins of all clients together per window
inline constexpr double GUARD_WINDOW = 60;       // seconds
inline constexpr std::size_t GUARD_ENTRIES = 4096;  // clients the guard remembers
inline constexpr std::size_t GUARD_KEY_MAX = 64;    // longer client keys are kept as their digest
inline constexpr const char* COOKIE_SECURE = "; Secure";

inline constexpr const char* MSG_TOO_MANY = "시도가 너무 많습니다. %d초 후 다시 시도하세요.";
inline constexpr const char* MSG_NO_PASSWORD = "이 Mac에서 먼저 비밀번호를 설정해야 합니다.";
inline constexpr const char* MSG_WRONG_LOCKED = "비밀번호가 틀렸습니다. 시도가 많아 %d초간 잠깁니다.";
inline constexpr const char* MSG_WRONG = "비밀번호가 틀렸습니다.";
inline constexpr const char* MSG_PW_TOO_SHORT = "비밀번호는 %d자 이상으로 설정하세요 (원격 접속용이라 길수록 안전).";

//! Headers whose presence (non-empty) marks a forwarded, hence remote, request.
const std::vector<std::string>& forwarding_headers();

//! True when the peer is loopback and no forwarding header is set.
bool is_local(const std::string& peer, const Request& rq);
//! True when Host names this server on loopback and a POST's Origin (if any) is ours:
//! 127.0.0.1:port, and localhost:port or [::1]:port only when we hold [::1]:port too
//! (`loopback6`); otherwise another program may hold that one and serve those names.
bool same_origin(const Request& rq, int port, bool loopback6);
//! The login token in the Cookie header (`frw_auth=` and lower-case hex), or "".
std::string cookie_token(const std::string& cookie_header);
//! `fmt` with its one `%d` replaced.
std::string format_int(const char* fmt, long long n);

//! Bounds of the login guard across clients.
struct GuardLimits {
  int window_fails = GUARD_WINDOW_FAILS;  //!< failed logins allowed per window, whatever the client
  double window = GUARD_WINDOW;           //!< seconds
  std::size_t entries = GUARD_ENTRIES;    //!< clients remembered at most
};

//! Whether a password matches the stored access password (crypto::verify_pw).
using PasswordCheck = std::function<bool(std::string_view password, std::string_view stored)>;

//! True when a remote request reached the tunnel over https (`X-Forwarded-Proto`, or the
//! scheme in `Cf-Visitor`), so that its login cookie may be sent over https only.
bool came_over_https(const Request& rq);

//! The password login, its guard and the access-password setter.
class Access {
 public:
  Access(Settings& settings, const Clock& clock, GuardLimits limits = {}, PasswordCheck check = nullptr);

  //! Local requests always; remote ones with a valid login cookie while a password is set.
  bool authed(const Request& rq) const;
  //! True when an access password is set.
  bool has_password() const;
  //! POST /api/login.
  Reply login(const Request& rq);
  //! POST /api/access-password (the route table marks it local only).
  Reply set_password(const Request& rq);
  //! Clients the login guard remembers now.
  std::size_t guard_entries() const;

 private:
  struct GuardEntry {
    int fails = 0;
    double until = 0;
    double last = 0;  //!< time of the client's latest attempt
  };
  //! A login attempt as the guard admitted it.
  struct Attempt {
    std::string refusal;  //!< the answer's error when the attempt is refused outright
    long long lock = 0;   //!< seconds of the lock-out the attempt set, were it to fail
  };
  //! The key of the guard's entry for a request.
  static std::string client_key(const Request& rq);
  //! Refuses the attempt, or counts it as a failure until its check says otherwise.
  Attempt admit(const std::string& key, double now);
  //! Records the outcome of an admitted attempt.
  void settle(const std::string& key, double now, bool ok);
  //! The client's entry, made room for when the guard is full (guard lock held).
  GuardEntry& entry(const std::string& key, double now);

  Settings& settings_;
  const Clock& clock_;
  GuardLimits limits_;
  PasswordCheck check_;
  mutable std::mutex guard_mu_;
  std::map<std::string, GuardEntry> guard_;
  std::vector<double> window_fails_;  //!< times of the failures of the current window
  int checking_ = 0;                  //!< admitted attempts whose check has not ended yet
};

}  // namespace mossdeck::http
