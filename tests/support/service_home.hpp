// The HTTP service in memory over a temporary HOME: one request's way through access
// control, routing and the answer, without a socket. Header-only, so that only the tests
// that use it link the HTTP library.
#pragma once

#include "foundation/clock.hpp"
#include "foundation/settings.hpp"
#include "http/server.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "temp_home.hpp"

namespace mossdeck::testkit {

//! Settings and access control over a TempHome on a hand-moved clock; `serve` adds the
//! test's routes and the service that answers through them.
struct ServiceHome : TempHome {
  //! The port the service believes it listens on (requests name it in `Host`).
  static constexpr int PORT = 8787;

  ManualClock clock;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<http::Access> access;
  std::unique_ptr<http::Router> router;    //!< set by `serve`
  std::unique_ptr<http::Service> service;  //!< set by `serve`

  explicit ServiceHome(double now = 1.7e9)
      : clock(now), settings(std::make_unique<Settings>(paths, env)), access(std::make_unique<http::Access>(*settings, clock)) {}

  //! Answer requests through `routes`, in their order.
  void serve(std::vector<http::Route> routes) {
    router = std::make_unique<http::Router>(std::move(routes));
    service = std::make_unique<http::Service>(*router, *access, paths, PORT);
  }
};

}  // namespace mossdeck::testkit
