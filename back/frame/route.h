// One row of the route table, and how a subsystem binds its handlers to the
// context they work on. Subsystems contribute rows; back/server/routes.cpp joins
// them into the one table that the router, the authentication step, the
// administrator gate and the tests read.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "common/http/http.h"

namespace kelo {

enum class Access {
  kPublic,  // no token
  kLogin,   // a valid token
  kAdmin,   // a valid token of an administrator
};

using RouteHandler = std::function<void(http::Request&, http::ResponseWriter&)>;

struct Route {
  const char* method;
  const char* pattern;
  Access access;
  size_t bodyCap;  // most the handler reads of the body; 0: not read
  bool cloud;      // forwarded whole to the cloud instance when -remote is set
  RouteHandler handler;
};

inline constexpr size_t KiB = 1024;
inline constexpr size_t MiB = 1024 * 1024;

// F(*c, request, writer). A null context gives rows whose handlers are never
// called: the table read for its columns alone (public paths, tests).
// REQUIRES: c outlives the row.
template <auto F, class Ctx>
RouteHandler bindRoute(Ctx* c) {
  if (!c) return {};
  return [c](http::Request& r, http::ResponseWriter& w) { F(*c, r, w); };
}

}  // namespace kelo
