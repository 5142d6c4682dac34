// The HTTP handlers of the account profiles and their MCP servers (`/api/ma/...`). While
// the profiles are off every one of them answers 404 {"error": "disabled"}.
#pragma once

#include "accounts/mcp.hpp"
#include "accounts/profiles.hpp"
#include "http/message.hpp"

namespace mossdeck::accounts {

//! The two services the routes call.
struct Service {
  Profiles& profiles;
  McpAccounts& mcp;
};

namespace api {

http::Reply accounts_list(Service& s, const http::Request& rq);
http::Reply limits(Service& s, const http::Request& rq);
http::Reply account_add(Service& s, const http::Request& rq);
http::Reply set_active(Service& s, const http::Request& rq);
http::Reply set_alias(Service& s, const http::Request& rq);
http::Reply account_remove(Service& s, const http::Request& rq);
http::Reply login(Service& s, const http::Request& rq);
http::Reply mcp_login_status(Service& s, const http::Request& rq);
http::Reply mcp_list(Service& s, const http::Request& rq);
http::Reply mcp_add(Service& s, const http::Request& rq);
http::Reply mcp_remove(Service& s, const http::Request& rq);
http::Reply mcp_login(Service& s, const http::Request& rq);
http::Reply mcp_login_input(Service& s, const http::Request& rq);
//! Any other path under `/api/ma/`: 404 "not found" (or "disabled").
http::Reply unknown(Service& s, const http::Request& rq);

}  // namespace api
}  // namespace mossdeck::accounts
