// The route table: every route in matching order, with its local-only mark.
//
// Patterns are paths whose segments may be parameters:
//   {name}   one segment (any text, possibly empty)
//   {name#}  one segment of decimal digits only
//   {name*}  the rest of the path, one or more segments
// The first route whose method and pattern match answers; more specific forms must come
// before the general ones that overlap them. The path is split at its slashes as received;
// each parameter is then percent-decoded (so `%2F` inside a segment stays in that
// parameter), kept as received beside that, and read as a number when it is one.
#pragma once

#include "http/message.hpp"

#include <optional>
#include <string>
#include <vector>

namespace mossdeck::http {

struct Route {
  std::string method;   //!< "GET" or "POST"
  std::string pattern;  //!< see above
  bool local_only = false;
  Handler handler;
};

class Router {
 public:
  explicit Router(std::vector<Route> routes) : routes_(std::move(routes)) {}
  //! The first route matching the request's method and path, with the request's
  //! parameters (`params`, `raw_params`, `numbers`) filled in; null when none matches.
  const Route* match(Request& rq) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace mossdeck::http
