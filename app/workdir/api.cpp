/*
 * Answers HTTP requests for browsing, creating, setting up and tidying working folders. The
 * handlers in `api` take values from the query or the JSON body, pass them on with the paths,
 * settings or platform held by `Service`, and wrap the result in a reply. Setup differs in that
 * input is checked first and the work then runs inside a heartbeat stream.
 */
#include "workdir/api.hpp"

#include "foundation/cli.hpp"
#include "foundation/oneshot.hpp"
#include "foundation/platform.hpp"
#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "http/streams.hpp"
#include "workdir/folders.hpp"
#include "workdir/hooks.hpp"
#include "workdir/texts.hpp"

#include <iostream>

namespace mossdeck::workdir {

Service::Service(const Paths& paths, Settings& settings, const Cli& cli, Platform& platform, VaultKeyNames vault_keys,
                 double heartbeat, double overview_timeout)
    : paths_(paths),
      settings_(settings),
      cli_(cli),
      platform_(platform),
      vault_keys_(std::move(vault_keys)),
      heartbeat_(heartbeat),
      overview_timeout_(overview_timeout) {}

// Hands `setup_workdir` two callbacks, one asking the CLI for an overview text and one switching
// the settings to the folder, then adds a hook check to a successful result.
Json Service::setup(const std::string& path, const std::string& purpose) {
  SetupSteps steps;
  steps.overview = [this](const std::string& prompt, const fs::path& folder) {
    OneShotCall call;
    call.prompt = prompt;
    call.model = OVERVIEW_MODEL;
    call.timeout = overview_timeout_;
    call.cwd = folder;
    OneShotAnswer a = run_oneshot(cli_, settings_.runtime(), call);
    // Without an answer the purpose itself becomes the overview; the reason goes to the log.
    if (!a.result && !a.error.empty()) std::cerr << "workdir overview: " << a.error << std::endl;
    return a.result;
  };
  // Passes on the error of `set_workdir` as the outcome of the step.
  steps.switch_to = [this](const fs::path& folder) { return settings_.set_workdir(folder).error; };
  Json out = setup_workdir(paths_.home, path, purpose, steps);
  if (text::truthy(out.value("ok", Json(false)))) {
    // The switch installed the hooks; a settings file they could not go into is reported,
    // never overwritten.
    const fs::path folder = out["path"].get<std::string>();
    std::error_code ec;
    // The home folder is exempt from the hook check. Its path is resolved first, so links or dots
    // in it do not hide a match.
    if (fs::weakly_canonical(paths_.home, ec) != folder) {
      std::string problem = hook_settings_problem(folder);
      // `ok` stays true: the folder is set up, and the hook problem travels beside it.
      if (!problem.empty()) out["hooks_error"] = problem;
    }
  }
  return out;
}

namespace api {

namespace {

std::string body_text(const http::Request& rq, const char* key) { return text::str(rq.body, key); }

// An absent flag counts as on, so `{"agents": false}` turns off agents and leaves skills on.
bool body_flag(const http::Request& rq, const char* key) {
  auto it = rq.body.find(key);
  return it == rq.body.end() || text::truthy(*it);
}

}  // namespace

http::Reply browse(Service& s, const http::Request& rq) {
  return http::json_reply(browse_dir(s.paths().home, rq.q("path")));
}

http::Reply pickfolder(Service& s, const http::Request&) {
  FolderChoice c = s.platform().choose_folder();
  if (!c.error.empty()) return http::json_reply(Json{{"error", c.error}});
  // An empty path without an error is reported as a cancelled choice.
  if (c.cancelled || c.path.empty()) return http::json_reply(Json{{"cancelled", true}});
  return http::json_reply(Json{{"path", c.path}});
}

http::Reply make_folder(Service& s, const http::Request& rq) {
  Json out = make_dir(s.paths().home, body_text(rq, "parent"), body_text(rq, "name"));
  return http::json_reply(out, text::truthy(out.value("ok", Json(false))) ? 200 : 400);
}

http::Reply checkclaude(Service& s, const http::Request& rq) {
  return http::json_reply(Json{{"has_claude", has_claude_md(s.paths().home, rq.q("path"))}});
}

http::Reply setup(Service& s, const http::Request& rq) {
  std::string path = body_text(rq, "path"), purpose = body_text(rq, "purpose");
  // Must precede the stream: once a streamed reply has begun, its status can no longer become 400.
  if (auto refused = setup_refusal(s.paths().home, path)) return http::json_reply(*refused, 400);
  Service* svc = &s;
  // `path` and `purpose` are captured by value so the work does not depend on `rq`; the service is
  // held by pointer and must outlive the stream.
  return http::heartbeat_stream([svc, path, purpose] { return svc->setup(path, purpose); }, s.heartbeat());
}

http::Reply filelock(Service& s, const http::Request& rq) {
  // Here a missing `on` means off, the reverse of `body_flag`.
  return http::json_reply(set_filelock(s.paths(), text::truthy(rq.body.value("on", Json(false)))));
}

http::Reply scan(Service& s, const http::Request&) {
  return http::json_reply(scan_workdir_assets(s.settings().runtime().workdir, s.vault_keys()));
}

http::Reply organize(Service& s, const http::Request& rq) {
  return http::json_reply(organize_workdir_assets(s.paths().home, s.settings().runtime().workdir,
                                                  body_flag(rq, "agents"), body_flag(rq, "skills")));
}

// Rebuilds the list without entries equal to the trimmed path; removing "/a" from ["/a", "/b"]
// leaves ["/b"]. Entries that are not strings are kept, a missing or malformed list becomes empty,
// and an unknown path still gives `ok`.
http::Reply recent_remove(Service& s, const http::Request& rq) {
  std::string path = text::trim(body_text(rq, "path"));
  return http::saved_reply(s.settings().update([&](Json& cfg) {
    Json kept = Json::array();
    if (auto it = cfg.find("recent_workdirs"); it != cfg.end() && it->is_array())
      for (const auto& e : *it)
        if (!(e.is_string() && e.get<std::string>() == path)) kept.push_back(e);
    cfg["recent_workdirs"] = kept;
    return Json{{"ok", true}};
  }));
}

}  // namespace api

}  // namespace mossdeck::workdir
