// HTTP handlers of usage accounting: GET /api/usage and GET /api/usage/heatmap.
#pragma once

#include "http/message.hpp"
#include "usage/service.hpp"

namespace mossdeck::usage {

//! GET /api/usage?from=&to=: the usage report (an empty or missing bound is today in
//! UTC+9), with `pace` added when the service has a pace function.
http::Reply get_usage(UsageService& usage, const http::Request& req);

//! GET /api/usage/heatmap: the heat map of the 371 days that end today.
http::Reply get_usage_heatmap(UsageService& usage, const http::Request& req);

}  // namespace mossdeck::usage
