/*
 * Joins the subsystems' rows into one route table and works out from it which requests need no
 * token. Server::routes builds a table with live handlers and derives PublicPaths from it;
 * routeTable keeps a separate one, without handlers, for callers that read only the columns.
 */
#include "back/server/routes.h"

#include <map>

#include "back/accounts/accounts_routes.h"
#include "back/collect/collect_routes.h"
#include "back/images/images_routes.h"
#include "back/library/library_routes.h"
#include "back/risk/risk_routes.h"
#include "back/server/frame_routes.h"
#include "back/server/server.h"
#include "back/server/wiring.h"
#include "back/upload/upload_routes.h"

namespace kelo {

namespace {

void appendRows(std::vector<Route>& table, std::vector<Route> rows) {
  for (Route& r : rows) table.push_back(std::move(r));
}

}  // namespace

// A route whose handler is not built yet is absent: its path then falls to the
// static files' 404. The router matches by pattern, so the order is only the
// order the tests walk.
std::vector<Route> buildRouteTable(Server* s) {
  SubsystemContexts* c = s ? &s->contexts() : nullptr;
  std::vector<Route> table;
  appendRows(table, libraryRoutes(c ? &c->library : nullptr));
  appendRows(table, frameRoutes(c ? &c->frame : nullptr));
  appendRows(table, accountsRoutes(c ? &c->accounts : nullptr));
  appendRows(table, uploadRoutes(c ? &c->upload : nullptr));
  appendRows(table, imagesRoutes(c ? &c->images : nullptr));
  appendRows(table, riskRoutes(c ? &c->risk : nullptr));
  appendRows(table, collectRoutes(c ? &c->collect : nullptr));
  return table;
}

const std::vector<Route>& routeTable() {
  // Initialising a function-local static is thread-safe, so concurrent first callers still build
  // one table.
  static const std::vector<Route> table = buildRouteTable(nullptr);
  return table;
}

PublicPaths::PublicPaths(const std::vector<Route>& table) {
  std::map<std::string, bool> allPublic;
  for (const Route& r : table) {
    // emplace leaves an existing entry alone, so one non-public row marks the pattern false for
    // good. With GET /x public and POST /x not, only "GET /x" is stored, and POST /x needs a
    // token.
    auto [it, fresh] = allPublic.emplace(r.pattern, true);
    if (r.access != Access::kPublic) it->second = false;
    if (r.access == Access::kPublic) methodPath_.insert(std::string(r.method) + " " + r.pattern);
  }
  for (const auto& [path, pub] : allPublic)
    if (pub) anyMethod_.insert(path);
}

bool PublicPaths::isPublic(std::string_view method, std::string_view path) const {
  // Paths are compared as plain text, not matched: a public pattern with a parameter would still
  // ask for a token.
  std::string key(path);
  if (anyMethod_.count(key)) return true;
  std::string mp;
  mp.reserve(method.size() + 1 + path.size());
  mp.append(method).append(" ").append(path);
  return methodPath_.count(mp) > 0;
}

}  // namespace kelo
