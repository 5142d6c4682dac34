/*
 * Runs the tunnel client as a child process and keeps it alive. A start finds the binary, ends the
 * previous child, asks the broker for a fixed tunnel, falls back to the stored one or to a quick
 * tunnel, and spawns the client. A reader thread then supplies the quick address that the start
 * waits for. The watchdog restarts through the same path. Where both locks are held, `start_mu_`
 * is taken before `mu_`, and the generation number tells a reader or a waiting start whether its
 * client is still the current one.
 */
#include "remote/tunnel.hpp"

#include "foundation/crypto.hpp"
#include "foundation/text.hpp"
#include "remote/broker.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>

namespace mossdeck::remote {

namespace {

constexpr std::size_t CLIENT_LINE_MAX = 64 * 1024;  //!< longer log lines of the client are dropped

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
// The cast matters: `std::isalnum` is undefined for the negative values a plain `char` can hold
// for non-ASCII bytes.
bool host_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'; }

Json answer(bool ok, bool running, const std::string& url) {
  return Json{{"ok", ok}, {"running", running}, {"url", url}};
}

}  // namespace

std::string quick_address(std::string_view line) {
  const std::string_view scheme = "https://";
  const std::string domain = std::string(".") + QUICK_DOMAIN;
  for (std::size_t at = line.find(scheme); at != std::string_view::npos; at = line.find(scheme, at + 1)) {
    std::size_t name_end = at + scheme.size();
    while (name_end < line.size() && name_char(line[name_end])) ++name_end;
    std::string_view name = line.substr(at + scheme.size(), name_end - at - scheme.size());
    if (name.empty() || line.substr(name_end, domain.size()) != domain) continue;
    std::size_t end = name_end + domain.size();
    if (end < line.size() && host_char(line[end])) continue;  // a longer host that only starts alike
    if (name == QUICK_API_NAME) continue;  // the service a failed request names, not a tunnel
    return std::string(line.substr(at, end - at));
  }
  return "";
}

double watchdog_cycle(const std::string& value) {
  const std::string v = text::trim(value);
  if (v.empty()) return WATCHDOG_CYCLE;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  // The whole text must be a number: `0.5` is taken, while `15s`, `inf`, `0` and `-3` give the
  // default.
  if (end != v.c_str() + v.size() || !std::isfinite(d) || d <= 0) return WATCHDOG_CYCLE;
  return d;
}

std::string find_client(const std::string& path_value, const fs::path& home, const fs::path& program_dir) {
  const std::vector<fs::path> homes = {"/opt/homebrew/bin", "/usr/local/bin", home / ".local/bin"};
  const auto entries = text::split(path_value, ':');
  std::string path = path_value;
  // Each missing folder goes in front of the ones before it, so the last is searched first:
  // `/usr/bin` becomes `~/.local/bin:/usr/local/bin:/opt/homebrew/bin:/usr/bin`, with the home
  // folder spelled out.
  for (const auto& dir : homes)
    if (std::find(entries.begin(), entries.end(), dir.string()) == entries.end()) path = dir.string() + ":" + path;
  std::string hit = which(CLIENT_NAME, path);
  if (!hit.empty()) return hit;
  std::vector<fs::path> files;
  for (const auto& dir : homes) files.push_back(dir / CLIENT_NAME);
  if (!program_dir.empty()) files.push_back(program_dir / CLIENT_NAME);
  for (const auto& f : files)
    if (!which(f.string(), "").empty()) return f.string();
  return "";
}

void WatchdogState::cycle(bool want, bool alive, bool has_url, const Hooks& hooks) {
  if (!want) {
    fails = backoff = skip = 0;
    return;
  }
  if (!alive) {
    if (skip > 0) {
      --skip;
      return;
    }
    if (hooks.start()) {
      backoff = 0;
    } else {
      // Failed starts in a row are followed by 1, 2, 4, 8 and then 8 skipped cycles each; one
      // success sets the pause back to 0.
      backoff = std::min(BACKOFF_MAX, std::max(1, backoff * 2));
      skip = backoff;
    }
    fails = 0;
    return;
  }
  ++ticks;
  // Only cycles with a live client count. With the defaults a probe comes every 12 × 15 = 180
  // seconds, so three misses in a row take about nine minutes.
  if (ticks % PROBE_EVERY != 0 || !has_url) return;
  if (hooks.probe()) {
    fails = 0;
    return;
  }
  if (++fails >= PROBE_FAILS) {
    fails = 0;
    hooks.end_client();
  }
}

Tunnel::Tunnel(Settings& settings, TunnelConfig cfg) : settings_(settings), cfg_(std::move(cfg)) {}

Tunnel::~Tunnel() {
  {
    // Both flags are set before the joins, so a start still waiting for the start lock gives up
    // and no new watchdog is created. The lock is released first because the joined threads need
    // it to finish.
    std::lock_guard<std::mutex> hold(mu_);
    quit_ = true;
    want_ = false;
  }
  cv_.notify_all();
  if (launcher_.joinable()) launcher_.join();
  if (watchdog_.joinable()) watchdog_.join();
  std::lock_guard<std::mutex> starting(start_mu_);
  end_client();
}

Saved Tunnel::remember(bool on) {
  return settings_.update([on](Json& cfg) {
    cfg["tunnel_on"] = on;
    return Json();
  });
}

std::string Tunnel::client() const { return find_client(cfg_.path_value, cfg_.home, cfg_.program_dir); }

Json Tunnel::status() const {
  std::lock_guard<std::mutex> hold(mu_);
  const bool running = proc_ && proc_->alive();
  const std::string url = running ? url_ : "";
  // Also true while a quick client runs but has not printed its address yet.
  return Json{{"running", running}, {"url", url}, {"fixed", fixed_}, {"reconnecting", want_ && !(running && !url.empty())}};
}

Json Tunnel::start() { return start_impl(false); }

void Tunnel::start_in_background() {
  std::lock_guard<std::mutex> hold(mu_);
  // A finished thread stays joinable until it is joined, which happens only in the destructor;
  // this is what limits the background start to one.
  if (quit_ || launcher_.joinable()) return;
  launcher_ = std::thread([this] {
    try {
      start_impl(false);
    } catch (const std::exception& e) {
      std::cerr << "tunnel start: " << e.what() << std::endl;
    } catch (...) {
    }
  });
}

Json Tunnel::stop() {
  {
    std::lock_guard<std::mutex> starting(start_mu_);
    {
      std::lock_guard<std::mutex> hold(mu_);
      // Cleared under the start lock, so a watchdog restart queued behind this stop sees that the
      // tunnel is no longer wanted and does nothing.
      want_ = false;
      fixed_ = false;
    }
    end_client();
  }
  cv_.notify_all();
  return answer(true, false, "");
}

void Tunnel::end_client() {
  std::shared_ptr<ChildProcess> old;
  {
    std::lock_guard<std::mutex> hold(mu_);
    old = std::move(proc_);
    proc_.reset();
    url_.clear();
    // From here on the old reader's generation no longer matches, so an address it still finds is
    // not stored.
    ++generation_;
  }
  if (old) old->kill_group();
  // Joined without `mu_`, which the reader takes on its way out; holding it here would deadlock.
  if (reader_.joinable()) reader_.join();
}

Json Tunnel::start_impl(bool by_watchdog) {
  std::unique_lock<std::mutex> starting(start_mu_);
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (quit_ || (by_watchdog && !want_)) return answer(false, false, "");
    if (proc_ && proc_->alive()) {
      Json a = answer(true, true, url_);
      a["fixed"] = fixed_;
      return a;
    }
  }
  const std::string bin = client();
  if (bin.empty()) {
    Json a = answer(false, false, "");
    a["needs_install"] = true;
    a["error"] = MSG_NOT_INSTALLED;
    return a;
  }
  // At most one client: whatever is left of the previous one ends before the next starts.
  end_client();
  const Fixed fixed = provision();
  SpawnOptions o;
  if (fixed.ok) {
    o.argv = {bin, "tunnel", "run", "--protocol", "http2", "--no-autoupdate"};
    o.env_set.emplace_back(TOKEN_ENV, fixed.token);
    o.env_unset = {TOKEN_FILE_ENV};
  } else {
    o.argv = {bin, "tunnel", "--url", "http://localhost:" + std::to_string(cfg_.port), "--protocol", "http2",
              "--no-autoupdate"};
    o.env_unset = {TOKEN_ENV, TOKEN_FILE_ENV};
  }
  o.env_set.emplace_back("PATH", cfg_.path_value);
  o.stderr_lines = true;
  std::string error;
  auto child = ChildProcess::spawn(o, error);
  // The wish is recorded only after a successful spawn. A first start that fails is therefore not
  // retried by the watchdog, while a failed restart leaves the earlier wish standing.
  if (!child) {
    Json a = answer(false, false, "");
    a["error"] = error;
    return a;
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> hold(mu_);
    proc_ = child;
    want_ = true;
    fixed_ = fixed.ok;
    url_ = fixed.ok ? fixed.url : "";
    generation = ++generation_;
    if (!watchdog_.joinable() && !quit_) watchdog_ = std::thread([this] { watch(); });
  }
  // `end_client` has already joined the previous reader; assigning over a joinable thread would
  // terminate the program.
  reader_ = std::thread([this, child, generation, quick = !fixed.ok] { read_output(child, generation, quick); });
  starting.unlock();
  if (fixed.ok) {
    Json a = answer(true, true, fixed.url);
    a["fixed"] = true;
    return a;
  }
  // The address comes on the client's output; the start waits for it outside the start lock.
  std::unique_lock<std::mutex> lk(mu_);
  // Besides an address, the wait ends when the Tunnel quits, a stop or newer start changes the
  // generation, or the client dies.
  cv_.wait_for(lk, std::chrono::duration<double>(cfg_.address_wait),
               [&] { return quit_ || generation_ != generation || !url_.empty() || !child->alive(); });
  const bool ours = generation_ == generation;
  const std::string url = ours ? url_ : "";
  // A quick client that is merely slow gives `ok` false with `running` true. It is left running,
  // and a later address shows up in the status.
  Json a = answer(!url.empty(), ours && child->alive(), url);
  a["fixed"] = false;
  a["error"] = url.empty() ? MSG_NO_ADDRESS : "";
  return a;
}

std::string Tunnel::device_id() {
  Json kept = settings_.get("remote_device_id");
  if (kept.is_string() && !kept.get<std::string>().empty()) return kept.get<std::string>();
  const std::string fresh = crypto::random_hex(DEVICE_ID_BYTES);
  Saved saved = settings_.update([&](Json& cfg) {
    auto it = cfg.find("remote_device_id");
    // Looked up again inside the update, because another caller may have stored an id since the
    // first read; the stored one wins over `fresh`.
    if (it != cfg.end() && it->is_string() && !it->get<std::string>().empty()) return Json(it->get<std::string>());
    cfg["remote_device_id"] = fresh;
    return Json(fresh);
  });
  // Not saved: this call still goes out with an id, and the next one tries to keep it.
  return saved.ok() && saved.answer.is_string() ? saved.answer.get<std::string>() : fresh;
}

Tunnel::Fixed Tunnel::provision() {
  const std::string base = cfg_.broker_url.empty() ? DEFAULT_BROKER_URL : cfg_.broker_url;
  BrokerAnswer got = remote::provision(base, device_id(), cfg_.port);
  if (got.ok) {
    settings_.update([&](Json& cfg) {
      cfg["remote_token"] = got.token;
      // An answer without a host name stores an empty one, and the fallback below then finds no
      // fixed tunnel.
      cfg["remote_host"] = got.hostname;
      return Json();
    });
    return Fixed{true, got.token, got.url};
  }
  // The broker could not hand one out: the fixed tunnel it handed out before, if any,
  // checked as a fresh answer would be.
  const Json stored = settings_.snapshot();
  const std::string token = text::str(stored, "remote_token"), host = text::str(stored, "remote_host");
  if (token.empty() || host.empty()) return {};
  BrokerAnswer kept = check_broker_answer(
      200, text::dump(Json{{"ok", true}, {"token", token}, {"url", "https://" + host}, {"hostname", host}}));
  return kept.ok ? Fixed{true, kept.token, kept.url} : Fixed{};
}

void Tunnel::read_output(std::shared_ptr<ChildProcess> child, std::uint64_t generation, bool quick) {
  try {
    PumpOptions po;
    po.max_line = CLIENT_LINE_MAX;
    po.drain_grace = cfg_.drain_grace;
    bool found = false;
    child->pump([&](std::string_view line) {
      if (!quick || found) return;  // the rest is read and dropped, so the pipe never fills
      std::string url = quick_address(line);
      if (url.empty()) return;
      found = true;
      std::lock_guard<std::mutex> hold(mu_);
      // Both checks are needed: the generation keeps out a reader whose client was replaced, and
      // the empty test keeps an address that is already set.
      if (generation_ == generation && url_.empty()) url_ = url;
      cv_.notify_all();
    }, po);
  } catch (...) {
    child->kill_group();
  }
  std::lock_guard<std::mutex> hold(mu_);
  // Wakes a start that is still waiting for an address from a client that has ended.
  cv_.notify_all();
}

void Tunnel::watch() {
  WatchdogState state;
  WatchdogState::Hooks hooks;
  hooks.start = [this] { return text::truthy(start_impl(true).value("ok", Json(false))); };
  hooks.probe = [this] {
    std::string url;
    {
      std::lock_guard<std::mutex> hold(mu_);
      // Copied out so that the probe, which may take seconds on the network, runs without the lock
      // and the status stays quick.
      url = url_;
    }
    return address_answers(url);
  };
  hooks.end_client = [this] {
    std::lock_guard<std::mutex> hold(mu_);
    // Only the group is ended; `proc_` stays in place, the next cycle finds it dead and restarts
    // it through `start_impl`.
    if (proc_) proc_->kill_group();
  };
  std::unique_lock<std::mutex> lk(mu_);
  while (true) {
    cv_.wait_for(lk, std::chrono::duration<double>(cfg_.cycle), [&] { return quit_; });
    if (quit_) return;
    const bool want = want_, alive = proc_ && proc_->alive(), has_url = !url_.empty();
    // The hooks take `mu_` themselves, so the cycle must run with it released.
    lk.unlock();
    try {
      state.cycle(want, alive, has_url, hooks);
    } catch (const std::exception& e) {
      std::cerr << "tunnel watchdog: " << e.what() << std::endl;
    } catch (...) {
    }
    lk.lock();
  }
}

}  // namespace mossdeck::remote
