// HTTP handlers of the schedules.
#pragma once

#include "http/message.hpp"

namespace mossdeck::scheduling {

class Schedules;

namespace api {

using http::Reply;
using http::Request;

//! GET /api/schedules: the current folder's schedules with their last card.
Reply schedules_list(Schedules& s, const Request& rq);
//! GET /api/schedules/calendar?from=&to=
Reply schedules_calendar(Schedules& s, const Request& rq);
//! GET /api/schedules/upcoming?from=&to=: future runs by day.
Reply schedules_upcoming(Schedules& s, const Request& rq);
//! POST /api/schedules: 200 with {"id", "next_run", "ready"} or {"error": …}.
Reply schedule_create(Schedules& s, const Request& rq);
//! POST /api/schedules/{id}/{action}: the path after the prefix is split at its first
//! slash; "edit" changes the schedule from the body, the rest are actions. 200 {"ok": true}
//! or 400 {"ok": false}.
Reply schedule_post(Schedules& s, const Request& rq);

}  // namespace api
}  // namespace mossdeck::scheduling
