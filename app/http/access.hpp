// Who may do what: local trust, the password login, the login guard.
//
// A request is local when it comes from the loopback address without any forwarding
// header (requests through the tunnel carry them), on a connection whose client socket
// belongs to our own user (the server checks that, see peer.hpp). Local requests are
// trusted; since any web page the user visits can also make the browser talk to
// 127.0.0.1, local trust also needs our own Host and, on POST, no foreign Origin.
// Remote requests need a login cookie whose token is one of the 30 most recent logins.
#pragma once

#include "foundation/clock.hpp"
#include "foundation/settings.hpp"
#include "http/message.hpp"

#include <map>
#include <mutex>
#include <string>

namespace mossdeck::http {

inline constexpr const char* AUTH_COOKIE = "frw_auth";
inline constexpr std::size_t MAX_TOKENS = 30;
inline constexpr int COOKIE_MAX_AGE = 2592000;  // 30 days
inline constexpr double LOCKOUT_MAX = 900;       // seconds
inline constexpr int LOCKOUT_AFTER = 5;          // failures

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

//! The password login, its guard and the access-password setter.
class Access {
 public:
  Access(Settings& settings, const Clock& clock) : settings_(settings), clock_(clock) {}

  //! Local requests always; remote ones with a valid login cookie while a password is set.
  bool authed(const Request& rq) const;
  //! True when an access password is set.
  bool has_password() const;
  //! POST /api/login.
  Reply login(const Request& rq);
  //! POST /api/access-password (the route table marks it local only).
  Reply set_password(const Request& rq);

 private:
  struct GuardEntry {
    int fails = 0;
    double until = 0;
  };
  static std::string client_key(const Request& rq);

  Settings& settings_;
  const Clock& clock_;
  std::mutex guard_mu_;
  std::map<std::string, GuardEntry> guard_;
};

}  // namespace mossdeck::http
