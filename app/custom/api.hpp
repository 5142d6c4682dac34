// HTTP handlers of the custom features: the bundle, the list, linking, toggle, delete and
// the plug-in routes under /api/x/.
#pragma once

#include "custom/features.hpp"
#include "http/message.hpp"

namespace mossdeck::custom::api {

//! GET /custom/bundle.js: every enabled feature's page script, as JavaScript.
http::Reply bundle(Features& f, const http::Request& rq);
//! GET /api/custom: the features, ascending id.
http::Reply list(Features& f, const http::Request& rq);
//! POST /api/custom/link {session_id}: {linked}.
http::Reply link(Features& f, const http::Request& rq);
//! POST /api/custom/{id}/toggle.
http::Reply toggle(Features& f, const http::Request& rq);
//! POST /api/custom/{id}/delete.
http::Reply remove(Features& f, const http::Request& rq);
//! GET and POST /api/x/{id}/{subpath}: the feature's plug-in. The id is the segment after
//! /api/x/ as received, percent-decoded; the subpath is the rest after the next "/" as
//! received (empty when there is none). GET passes {} and its query as name → values
//! (parameters without a value left out); POST its JSON body ({} when it has none or it is
//! not JSON) and {}. 404 "no custom backend" when the feature has no reachable plug-in,
//! 500 "custom backend error: …" when the call failed, else the status and object it
//! returned.
http::Reply call(Features& f, const http::Request& rq);

}  // namespace mossdeck::custom::api
