// HTTP handlers of the asset catalogue, the uploads and the pickers.
#pragma once

#include "http/message.hpp"

namespace mossdeck::assets {

class Assets;

namespace api {

using http::Reply;
using http::Request;

//! GET /api/assets?tier=: the catalogue of a tier (the global one by default).
Reply assets_list(Assets& a, const Request& rq);
//! GET /api/asset?path=: `{content}`, or 404 "not allowed" (also when it does not exist).
Reply asset_read(Assets& a, const Request& rq);
//! POST /api/upload {data, name}: `{path}`, or 400 with the refusal or "bad file".
Reply upload(Assets& a, const Request& rq);
//! POST /api/clipboard-image: `{path, dataUrl}` or `{path: null}` (with `error` when known).
Reply clipboard_image(Assets& a, const Request& rq);
//! GET /api/files?q=: at most 40 relative paths.
Reply files(Assets& a, const Request& rq);
//! GET /api/commands: skills, commands and the built-in commands.
Reply commands(Assets& a, const Request& rq);
//! GET /api/card-search?q=: at most 20 cards of the working folder.
Reply card_search(Assets& a, const Request& rq);

}  // namespace api
}  // namespace mossdeck::assets
