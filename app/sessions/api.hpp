// HTTP handlers of the session browser and of the artifacts.
#pragma once

#include "http/message.hpp"

namespace mossdeck {
class Settings;
}

namespace mossdeck::sessions {

class Sessions;
class Artifacts;

namespace api {

using http::Reply;
using http::Request;

//! GET /api/sessions?kanban=&q=&since=&until=
Reply sessions_list(Sessions& s, const Request& rq);
//! GET /api/session/{project}/{sid}
Reply session_read(Sessions& s, const Request& rq);
//! Any other path under /api/session/: 404 "bad path".
Reply session_bad_path(const Request& rq);
//! Answer to a hide whose id is not a session id.
inline constexpr const char* BAD_SESSION_ID = "bad session id";
//! POST /api/sessions/hide {id}: an empty or missing id hides nothing; an id that is not
//! a session id (safe_session_id) is refused with 400 and not stored.
Reply sessions_hide(Sessions& s, const Request& rq);
//! POST /api/sessions/unhide {id} or {ids: [...]}: {"ok": true, "shown": n}
Reply sessions_unhide(Settings& s, const Request& rq);

//! GET /api/artifacts?session=
Reply artifacts_list(Artifacts& a, const Request& rq);
//! GET /api/filetext?path=
Reply filetext(Artifacts& a, const Request& rq);
//! GET /view?path=
Reply view(Artifacts& a, const Request& rq);
//! POST /api/reveal, /api/openfile, /api/copy {path}; /api/copytext {text}; /api/open-workdir
Reply reveal(Artifacts& a, const Request& rq);
Reply openfile(Artifacts& a, const Request& rq);
Reply copy(Artifacts& a, const Request& rq);
Reply copytext(Artifacts& a, const Request& rq);
Reply open_workdir(Artifacts& a, const Request& rq);

}  // namespace api
}  // namespace mossdeck::sessions
