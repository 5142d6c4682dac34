// The route table: every route in matching order, with its local-only mark.
//
// Patterns are paths whose segments may be parameters:
//   {name}   one segment (any text, possibly empty)
//   {name#}  one segment of decimal digits only
//   {name*}  the rest of the path, one or more segments
// The first route whose method and pattern match answers; more specific forms must come
// before the general ones that overlap them.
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
  //! The first route matching method and path, with its parameters filled in.
  const Route* match(const std::string& method, const std::string& path,
                     std::map<std::string, std::string>& params) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

//! Card routes take the id from the fourth segment; anything not an integer is 0.
long long path_id(const std::string& path, std::size_t segment = 3);

}  // namespace mossdeck::http
