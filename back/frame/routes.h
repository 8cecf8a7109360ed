// The route table: the one list of every API route. The router, the
// authentication step (public paths), the administrator gate and the tests all
// read it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/http/http.h"

namespace kelo {

class Server;

enum class Access {
  kPublic,  // no token
  kLogin,   // a valid token
  kAdmin,   // a valid token of an administrator
};

using RouteHandler = void (Server::*)(http::Request&, http::ResponseWriter&);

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
