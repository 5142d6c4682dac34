// HTTP handlers of the CLI's administration and of the plan limits.
#pragma once

#include "cliadmin/admin.hpp"
#include "http/message.hpp"

namespace mossdeck::cliadmin::api {

http::Reply preflight(CliAdmin& a, const http::Request& rq);          //!< GET /api/preflight
http::Reply login(CliAdmin& a, const http::Request& rq);              //!< POST /api/claude-login (local only)
http::Reply login_url(CliAdmin& a, const http::Request& rq);          //!< GET /api/login-url
http::Reply login_code(CliAdmin& a, const http::Request& rq);         //!< POST /api/claude-login-code (local only)
http::Reply logout(CliAdmin& a, const http::Request& rq);             //!< POST /api/claude-logout (local only)
http::Reply install(CliAdmin& a, const http::Request& rq);            //!< POST /api/claude-install (local only)
http::Reply models_refresh(CliAdmin& a, const http::Request& rq);     //!< POST /api/models/refresh
http::Reply update_check(CliAdmin& a, const http::Request& rq);       //!< GET /api/update/check
http::Reply update_cli(CliAdmin& a, const http::Request& rq);         //!< POST /api/update/cli: 400 unless ok
http::Reply limits(CliAdmin& a, const http::Request& rq);             //!< GET /api/limits

}  // namespace mossdeck::cliadmin::api
