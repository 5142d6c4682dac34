/*
 * Builds the configuration object the page reads and turns requests to change a setting into calls
 * on Settings. config_state merges the runtime values, the stored snapshot, CLI and platform facts
 * and the optional provider hooks; get_config wraps the result as JSON. The post handlers pass
 * their input to a Settings setter and let http::saved_reply shape the answer, with one extra
 * refusal case for the language. Nothing is remembered here between requests.
 */
#include "config_api.hpp"

#include "foundation/platform.hpp"
#include "foundation/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mossdeck {

// Connecting a datagram socket makes the kernel pick a route, and with it the local address that
// getsockname then reads. On a machine with several interfaces the result is the one used towards
// public addresses. Any failing step gives "".
std::string lan_ip() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  ::inet_pton(AF_INET, "1.1.1.1", &dst.sin_addr);  // any public address; connect() sends nothing
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char buf[INET_ADDRSTRLEN] = {0};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf))
      out = buf;
  }
  ::close(fd);
  // The unspecified address names no interface, so it is reported as no address.
  return out == "0.0.0.0" ? "" : out;
}

Json config_state(const Settings& settings, const Cli& cli, const Platform& platform,
                  const ConfigProviders& pr) {
  Runtime rt = settings.runtime();
  Json cfg = settings.snapshot();
  // Passing an error code makes is_directory return false instead of throwing, so an unreachable
  // path counts as not being a directory. The code itself is not looked at.
  std::error_code ec;
  std::string stored_wd = text::str(cfg, "workdir");
  Json recent = Json::array();
  const Json rw = cfg.value("recent_workdirs", Json::array());
  // Folders that no longer exist are left out of this answer only; the stored list is not changed.
  if (rw.is_array())
    for (const auto& e : rw)
      if (e.is_string() && fs::is_directory(e.get<std::string>(), ec)) recent.push_back(e);
  Json out = Json::object();
  out["workdir"] = rt.workdir.string();
  out["acct_confirmed"] = text::truthy(cfg.value("acct_confirmed", Json(false)));
  out["claude_bin"] = cli.bin();
  out["concurrency"] = rt.concurrency;
  out["timeout"] = rt.timeout;
  // Hooks are tested before they are called, so an unset one still yields its key. The defaults
  // differ: filelock is reported as on, shell_notifies and ma_enabled as off.
  out["filelock"] = pr.filelock_on ? pr.filelock_on() : true;
  // Both parts are needed: a runtime workdir that exists does not count as configured while the
  // settings store none.
  out["configured"] = !stored_wd.empty() && fs::is_directory(rt.workdir, ec);
  out["recent_workdirs"] = recent;
  out["home"] = settings.paths().home.string();
  out["selfdev"] = rt.selfdev;
  out["base"] = settings.paths().base.string();
  out["permmode"] = rt.permmode;
  out["model"] = rt.default_model;
  out["models"] = rt.models;
  out["effort"] = rt.default_effort;
  out["version"] = APP_VERSION;
  out["language"] = text::str(cfg, "language");
  out["main_agent"] = pr.main_agent ? pr.main_agent() : Json::object();
  out["cli_version"] = cli.version();
  out["pet"] = rt.pet_enabled;
  out["shell_notifies"] = pr.shell_notifies ? pr.shell_notifies() : false;
  // Only whether a password is stored goes into the answer, not its text.
  out["has_password"] = !text::str(cfg, "access_password").empty();
  out["lan_ip"] = lan_ip();
  out["tunnel"] = pr.tunnel_status ? pr.tunnel_status()
                                   : Json{{"running", false}, {"url", ""}, {"fixed", false}, {"reconnecting", false}};
  out["os"] = platform.os_name();
  // The page asks for the account profiles only while they are on.
  out["ma_enabled"] = pr.accounts_on ? pr.accounts_on() : false;
  // Only when the settings file found at start could not be used, so the page can say so.
  if (!settings.warning().empty()) out["settings_warning"] = settings.warning();
  return out;
}

namespace config_api {

namespace {
// A body field as text, with the route's default when missing (or empty, where the route says so).
std::string field(const http::Request& rq, const char* key, const char* fallback) {
  // A missing field and an empty one are treated alike, so an empty "mode" also selects the
  // fallback.
  std::string v = text::str(rq.body, key);
  return v.empty() ? fallback : v;
}
}  // namespace

http::Reply get_config(const Settings& s, const Cli& cli, const Platform& p, const ConfigProviders& pr,
                       const http::Request&) {
  return http::json_reply(config_state(s, cli, p, pr));
}

http::Reply post_permmode(Settings& s, const http::Request& rq) {
  return http::saved_reply(s.set_permmode(field(rq, "mode", "std")));
}

http::Reply post_model(Settings& s, const http::Request& rq) {
  return http::saved_reply(s.set_default_model(field(rq, "model", "sonnet")));
}

http::Reply post_effort(Settings& s, const http::Request& rq) {
  return http::saved_reply(s.set_default_effort(field(rq, "effort", "high")));
}

http::Reply post_timeout(Settings& s, const http::Request& rq) {
  // The raw JSON value is passed on, null when missing, so the setter sees the type the page sent
  // and has to judge it.
  return http::saved_reply(s.set_timeout(rq.body.value("timeout", Json())));
}

http::Reply post_concurrency(Settings& s, const http::Request& rq) {
  return http::saved_reply(s.set_concurrency(rq.body.value("n", Json())));
}

http::Reply post_selfdev(Settings& s, const http::Request& rq) {
  return http::saved_reply(s.set_selfdev(text::truthy(rq.body.value("on", Json()))));
}

http::Reply post_account_confirm(Settings& s, const http::Request&) {
  return http::saved_reply(s.set_account_confirmed());
}

http::Reply post_language(Settings& s, const http::Request& rq) {
  // Unlike the fields read through field(), the language has no default here; a blank value
  // reaches the setter as empty text.
  Saved saved = s.set_language(text::trim(text::str(rq.body, "lang")));
  // The save can succeed as an operation while its answer still says no. An answer without "ok"
  // counts as a refusal too, and both are sent with status 400.
  if (saved.ok() && saved.answer.value("ok", false) == false) return http::json_reply(saved.answer, 400);
  return http::saved_reply(saved);
}

}  // namespace config_api
}  // namespace mossdeck
