// The self-update's routes and the server's restart.
#pragma once

#include "http/message.hpp"
#include "update/updater.hpp"

namespace mossdeck {
class Relaunch;
}

namespace mossdeck::update::api {

//! GET /api/app-update/status: the update information; `force` non-empty checks first.
http::Reply status(Updater& u, const http::Request& rq);
//! GET /api/app-update/progress: the transfer state.
http::Reply progress(Updater& u, const http::Request& rq);
//! GET /api/release-notes: the release-notes payload for `lang`.
http::Reply release_notes(Updater& u, const http::Request& rq);
//! POST /api/app-update/install: 400 "no_update", `already_downloading`, or `ok` true.
http::Reply install(Updater& u, const http::Request& rq);
//! POST /api/app-update/download: 400 "no_update", `already_downloading`, or `started`.
http::Reply download(Updater& u, const http::Request& rq);
//! POST /api/restart: `ok` true and the running program starts again 0.4 s later, or
//! status 400 with `error` and no restart.
http::Reply restart(Relaunch& relaunch, const http::Request& rq);

}  // namespace mossdeck::update::api
