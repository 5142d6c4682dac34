/*
 * Each handler takes query, body or path text out of the request, passes it to Schedules and wraps
 * the result as JSON; ids, dates and forms are checked there, not here.
 */
#include "scheduling/api.hpp"

#include "scheduling/schedules.hpp"

namespace mossdeck::scheduling::api {

Reply schedules_list(Schedules& s, const Request&) { return http::json_reply(s.list()); }

Reply schedules_calendar(Schedules& s, const Request& rq) {
  return http::json_reply(s.calendar(rq.q("from"), rq.q("to")));
}

Reply schedules_upcoming(Schedules& s, const Request& rq) {
  return http::json_reply(s.upcoming(rq.q("from"), rq.q("to")));
}

Reply schedule_create(Schedules& s, const Request& rq) { return http::json_reply(s.add(rq.body)); }

Reply schedule_post(Schedules& s, const Request& rq) {
  const std::string rest = rq.param("rest");
  const std::size_t slash = rest.find('/');
  const std::string id = rest.substr(0, slash);
  // "7/edit" gives id "7" and "edit"; a bare "7" gives an empty action, which s.action refuses.
  const std::string what = slash == std::string::npos ? "" : rest.substr(slash + 1);
  const bool ok = what == "edit" ? s.update(id, rq.body) : s.action(id, what);
  return http::json_reply(Json{{"ok", ok}}, ok ? 200 : 400);
}

}  // namespace mossdeck::scheduling::api
