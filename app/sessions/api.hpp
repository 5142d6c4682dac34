// HTTP handlers of the session browser and of the artifacts.
#pragma once

#include "http/message.hpp"

namespace mossdeck::sessions {

class Sessions;

namespace api {

using http::Reply;
using http::Request;

//! GET /api/sessions?kanban=&q=&since=&until=
Reply sessions_list(Sessions& s, const Request& rq);
//! GET /api/session/{project}/{sid}
Reply session_read(Sessions& s, const Request& rq);
//! Any other path under /api/session/: 404 "bad path".
Reply session_bad_path(const Request& rq);
//! POST /api/sessions/hide {id}
Reply sessions_hide(Sessions& s, const Request& rq);

}  // namespace api
}  // namespace mossdeck::sessions
