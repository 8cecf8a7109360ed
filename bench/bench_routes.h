// Reaching one route's handler from a benchmark, as the router binds it.
#pragma once

#include <string_view>

#include "back/server/routes.h"
#include "back/server/server.h"

namespace kelo {

// The handler of the row with this method and pattern, bound to s; empty when
// there is none. REQUIRES: s outlives the handler.
inline RouteHandler routeHandler(Server& s, std::string_view method, std::string_view pattern) {
  for (Route& r : buildRouteTable(&s))
    if (r.method == method && r.pattern == pattern) return r.handler;
  return {};
}

}  // namespace kelo
