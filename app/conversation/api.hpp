// The routes of a card's conversation and of continuing a stored session.
//
//   GET  /api/cards/{id}/conversation            {"msgs": […], "ctx": n}
//   GET  /api/session-account/{session id}       {"account": "…"}
//   POST /api/session/{project}/{sid}/continue   {"ok": true, "card_id", "title"} or {"error"}
#pragma once

#include "board/cards.hpp"
#include "http/message.hpp"

namespace mossdeck {
class Settings;
class Store;
namespace sessions {
class Sessions;
}
}  // namespace mossdeck

namespace mossdeck::conversation {

//! What the routes read and write; the App owns every piece and outlives the routes.
struct Service {
  Store& store;
  const Settings& settings;
  const sessions::Sessions& index;
  board::AccountSeam accounts;
};

namespace api {

http::Reply card_conversation(Service& s, const http::Request& rq);
http::Reply session_account(Service& s, const http::Request& rq);
//! Any POST under `/api/session/`: only `/api/session/{project}/{sid}/continue` (six
//! slash-separated parts) continues; everything else is 404 "bad path".
http::Reply session_continue(Service& s, const http::Request& rq);

}  // namespace api

}  // namespace mossdeck::conversation
