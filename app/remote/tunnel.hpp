// The tunnel that puts the local server on a public https address for the user's phone.
//
// One tunnel client (`cloudflared`) at most runs as a child in its own process group:
// either a quick tunnel, whose random address the client prints on its standard error, or
// the fixed tunnel the broker hands out for this installation. A reader thread takes the
// client's error output line by line for as long as it runs (so its log never fills the
// pipe), picks the quick address from it and reaps the client when it ends. Start and stop
// are serialised by the start lock; the state (client, address, wish) has a lock of its
// own that is never held across a start, so the status answers at once.
//
// A watchdog thread, started with the first start and ended with the Tunnel, restarts a
// client that died while the tunnel is wanted (with a growing pause after failed starts)
// and ends one whose public address stopped answering, so that it is started again.
//
// The fixed tunnel's credential reaches the client only through its environment
// (TUNNEL_TOKEN), which other users of the machine cannot read; it is never on the
// command line and never printed.
#pragma once

#include "foundation/process.hpp"
#include "foundation/settings.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace mossdeck::remote {

inline constexpr const char* CLIENT_NAME = "cloudflared";
//! The quick-tunnel service's domain; its `api.` host is the service, never an address.
inline constexpr const char* QUICK_DOMAIN = "trycloudflare.com";
inline constexpr const char* QUICK_API_NAME = "api";
//! The environment variable that hands the fixed tunnel's credential to the client.
inline constexpr const char* TOKEN_ENV = "TUNNEL_TOKEN";
inline constexpr const char* TOKEN_FILE_ENV = "TUNNEL_TOKEN_FILE";

inline constexpr const char* MSG_NOT_INSTALLED = "cloudflared가 설치돼 있지 않습니다.";
inline constexpr const char* MSG_NO_ADDRESS = "주소를 받지 못했습니다(잠시 후 다시 시도).";

inline constexpr double WATCHDOG_CYCLE = 15;   //!< seconds of one watchdog cycle
inline constexpr int PROBE_EVERY = 12;         //!< cycles between two probes of the address
inline constexpr int PROBE_FAILS = 3;          //!< probes in a row without an answer end the client
inline constexpr int BACKOFF_MAX = 8;          //!< most cycles skipped after a failed start
inline constexpr double ADDRESS_WAIT = 15;     //!< seconds a quick start waits for its address
inline constexpr std::size_t DEVICE_ID_BYTES = 8;

//! The first quick-tunnel address (`https://<name>.trycloudflare.com`, the name of
//! lower-case letters, digits and hyphens) in a line, the service's own `api.` host
//! excepted; "" when there is none.
std::string quick_address(std::string_view line);

//! The watchdog's cycle in seconds from MOSSDECK_TUNNEL_WATCHDOG_SECONDS: a positive
//! number (fractions allowed), else the default.
double watchdog_cycle(const std::string& value);

//! The tunnel client: the search path (with /opt/homebrew/bin, /usr/local/bin and
//! ~/.local/bin put in front where missing), else the first of those folders' and the
//! program's own folder's `cloudflared` that exists; "" when there is none.
std::string find_client(const std::string& path_value, const fs::path& home, const fs::path& program_dir);

//! The watchdog's counters and its decision of one cycle; the actions are handed in, so
//! the rule can be followed cycle by cycle.
struct WatchdogState {
  int fails = 0;    //!< probes in a row without an answer
  int backoff = 0;  //!< cycles skipped after the latest failed start
  int skip = 0;     //!< cycles still to skip before the next start
  int ticks = 0;    //!< cycles with a running client

  //! What the cycle needs to know and may do.
  struct Hooks {
    std::function<bool()> start;       //!< restart the tunnel; true on success
    std::function<bool()> probe;       //!< true when the public address answered
    std::function<void()> end_client;  //!< end the client so that the next cycle restarts it
  };
  //! One cycle after its sleep.
  void cycle(bool want, bool alive, bool has_url, const Hooks& hooks);
};

//! What the tunnel needs from the process around it.
struct TunnelConfig {
  std::string path_value;  //!< the search path children get
  fs::path home;
  fs::path program_dir;    //!< the running program's folder
  int port = DEFAULT_PORT; //!< the local server's port
  std::string broker_url;  //!< MOSSDECK_BROKER_URL ("" for the default)
  double cycle = WATCHDOG_CYCLE;
  double address_wait = ADDRESS_WAIT;
  double drain_grace = 2.0;  //!< seconds the client's pipe is read after its group was ended
};

//! The one tunnel of the process.
class Tunnel {
 public:
  Tunnel(Settings& settings, TunnelConfig cfg);
  //! Ends the watchdog and the client.
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  //! `running`, `url`, `fixed`, `reconnecting`.
  Json status() const;
  //! Start the tunnel unless a client runs: `ok`, `running`, `url`, `fixed`, and `error`
  //! or `needs_install`.
  Json start();
  //! `start` on a thread of its own (the start at launch when `tunnel_on` is set); once.
  void start_in_background();
  //! Stop the tunnel: `ok` true, `running` false, `url` "".
  Json stop();
  //! Store the switch (`tunnel_on`), which decides the start at launch.
  Saved remember(bool on);
  //! The tunnel client's path, or "".
  std::string client() const;
  const TunnelConfig& config() const { return cfg_; }

 private:
  //! A start; the watchdog's starts do nothing once the tunnel is no longer wanted.
  Json start_impl(bool by_watchdog);
  //! Ends the previous client's group and waits for its reader (start lock held).
  void end_client();
  //! The fixed tunnel to run, from the broker or the stored one; `ok` false for none.
  struct Fixed { bool ok = false; std::string token, url; };
  Fixed provision();
  //! This installation's id for the broker, created on first use.
  std::string device_id();
  //! Reads the client's error output until it ends, then reaps it.
  void read_output(std::shared_ptr<ChildProcess> child, std::uint64_t generation, bool quick);
  //! The watchdog's endless loop (until the Tunnel ends).
  void watch();

  Settings& settings_;
  TunnelConfig cfg_;
  std::mutex start_mu_;  //!< start and stop, one at a time
  mutable std::mutex mu_;  //!< the members below
  std::condition_variable cv_;  //!< an address arrived, a client ended, or the Tunnel ends
  std::shared_ptr<ChildProcess> proc_;
  std::string url_;
  bool want_ = false;
  bool fixed_ = false;
  bool quit_ = false;
  std::uint64_t generation_ = 0;  //!< counts the clients started, so an old reader writes nothing
  std::thread reader_;    //!< belongs to the start lock
  std::thread watchdog_;  //!< started once, with the first start
  std::thread launcher_;  //!< the start at launch
};

}  // namespace mossdeck::remote
