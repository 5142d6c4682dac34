/*
 * Translates HTTP requests into calls on the session list, the settings and the artifacts, and
 * their results into replies. Handlers keep no state of their own: each reads its query, path or
 * body values, passes them to the object it is given and wraps the answer. Changes to hidden
 * sessions come back as a Saved, whose answer is used only once ok() holds.
 */
#include "sessions/api.hpp"

#include "foundation/settings.hpp"
#include "foundation/text.hpp"
#include "sessions/artifacts.hpp"
#include "sessions/index.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace mossdeck::sessions::api {

namespace {

//! A query value as a real number; nothing when it does not parse (or is not finite).
std::optional<double> real_of(const std::string& raw) {
  std::string s = text::trim(raw);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so a leftover ERANGE would reject a
  // good number.
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // The whole trimmed text must be consumed: "12abc" stops after "12" and gives nothing, as does
  // "1e999", which overflows.
  if (end != s.c_str() + s.size() || errno == ERANGE || std::isnan(v)) return std::nullopt;
  return v;
}

Json messages_json(const std::vector<Message>& ms) {
  // Starts as an array so that a session without messages answers [] and not null.
  Json out = Json::array();
  for (const auto& m : ms) out.push_back({{"role", m.role}, {"text", m.text}, {"side", m.side}, {"sub", m.sub}});
  return out;
}

// A missing member and one that is not a string both read as "", so callers treat {"id": 5} like
// no id.
std::string body_text(const Request& rq, const char* key) {
  auto it = rq.body.find(key);
  return it != rq.body.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Reply sessions_list(Sessions& s, const Request& rq) {
  ListQuery q;
  q.hide_dismissed = rq.q("kanban") == "1";
  q.query = rq.q("q");
  q.since = real_of(rq.q("since"));
  q.until = real_of(rq.q("until"));
  Reply r;
  r.body = s.list_sessions_body(q);
  return r;
}

Reply session_read(Sessions& s, const Request& rq) {
  return http::json_reply(messages_json(s.read_session(rq.param("project"), rq.param("sid"))));
}

Reply session_bad_path(const Request&) { return http::error_reply("bad path", 404); }

Reply sessions_hide(Sessions& s, const Request& rq) {
  std::string id = body_text(rq, "id");
  // Must come before the id check, or an empty id could be answered with 400 instead of hidden 0.
  if (id.empty()) return http::json_reply({{"ok", true}, {"hidden", 0}});
  if (!safe_session_id(id)) return http::error_reply(BAD_SESSION_ID, 400);
  Saved saved = s.hide_sessions({id});
  if (!saved.ok()) return http::saved_reply(saved);
  return http::json_reply({{"ok", true}, {"hidden", saved.answer}});
}

Reply sessions_unhide(Settings& s, const Request& rq) {
  std::vector<std::string> ids;
  if (std::string id = body_text(rq, "id"); !id.empty()) ids.push_back(id);
  // Adds to `id` rather than replacing it; empty and non-string entries are skipped, duplicates
  // kept: {"id": "a", "ids": ["a", "", 3]} passes on "a" twice.
  if (auto it = rq.body.find("ids"); it != rq.body.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string() && !e.get<std::string>().empty()) ids.push_back(e.get<std::string>());
  Saved saved = s.unhide_sessions(ids);
  if (!saved.ok()) return http::saved_reply(saved);
  return http::json_reply({{"ok", true}, {"shown", saved.answer}});
}

// Calls artifacts, not artifacts_cached, so each request reads the transcripts again.
Reply artifacts_list(Artifacts& a, const Request& rq) { return http::json_reply(a.artifacts(rq.q("session"))); }

Reply filetext(Artifacts& a, const Request& rq) { return http::json_reply(a.read_textfile(rq.q("path"))); }

// Returned as it is, since Artifacts::view sets the status, content type and sandbox headers
// itself.
Reply view(Artifacts& a, const Request& rq) { return a.view(rq.q("path")); }

// A missing path arrives as "", which safe_artifact refuses, so the answer is {"ok": false}.
Reply reveal(Artifacts& a, const Request& rq) { return http::json_reply(a.reveal(body_text(rq, "path"))); }

Reply openfile(Artifacts& a, const Request& rq) { return http::json_reply(a.open_file(body_text(rq, "path"))); }

Reply copy(Artifacts& a, const Request& rq) { return http::json_reply(a.copy_file(body_text(rq, "path"))); }

Reply copytext(Artifacts& a, const Request& rq) { return http::json_reply(a.copy_text(body_text(rq, "text"))); }

Reply open_workdir(Artifacts& a, const Request&) { return http::json_reply(a.open_workdir()); }

}  // namespace mossdeck::sessions::api
