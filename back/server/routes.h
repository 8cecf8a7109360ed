// The route table: the one list of every API route. The router, the
// authentication step (public paths), the administrator gate and the tests all
// read it.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "back/frame/route.h"
#include "common/http/http.h"

namespace kelo {

class Server;

// Every subsystem's rows in a fixed order. With a null server the rows carry no
// handlers (their columns are what the caller reads).
std::vector<Route> buildRouteTable(Server* s);

// The rows alone, built once without a server.
const std::vector<Route>& routeTable();

// Which requests need no token, derived from the table: a path every route of
// which is public is public for every method; a path with mixed access is
// public only for the methods of its public routes. Built once; thread-safe.
class PublicPaths {
 public:
  explicit PublicPaths(const std::vector<Route>& table);
  bool isPublic(std::string_view method, std::string_view path) const;

 private:
  std::unordered_set<std::string> anyMethod_;
  std::unordered_set<std::string> methodPath_;  // "GET /api/v1/config"
};

}  // namespace kelo
