#include "back/frame/routes.h"

#include <map>

#include "back/accounts/accounts_routes.h"
#include "back/frame/frame_routes.h"
#include "back/frame/server.h"
#include "back/frame/wiring.h"
#include "back/images/images_routes.h"
#include "back/library/library_routes.h"
#include "back/upload/upload_routes.h"

namespace kelo {

namespace {

// A handler still kept on Server, bound to it.
using ServerHandler = void (Server::*)(http::Request&, http::ResponseWriter&);
RouteHandler onServer(Server* s, ServerHandler f) {
  if (!s) return {};
  return [s, f](http::Request& r, http::ResponseWriter& w) { (s->*f)(r, w); };
}

void append(std::vector<Route>& table, std::vector<Route> rows) {
  for (Route& r : rows) table.push_back(std::move(r));
}

}  // namespace

// A route whose handler is not built yet is absent: its path then falls to the
// static files' 404. The router matches by pattern, so the order is only the
// order the tests walk.
std::vector<Route> buildRouteTable(Server* s) {
  SubsystemContexts* c = s ? &s->contexts() : nullptr;
  std::vector<Route> table = {
      {"POST", "/api/v1/collection/submit", Access::kLogin, 8 * MiB, false,
       onServer(s, &Server::handleCollectionSubmit)},
      {"POST", "/api/v1/products", Access::kLogin, 8 * MiB, false, onServer(s, &Server::handleCreateProduct)},
      {"POST", "/api/v1/products/batch-restore", Access::kLogin, 8 * MiB, false,
       onServer(s, &Server::handleBatchRestore)},
      {"POST", "/api/v1/products/batch", Access::kLogin, 8 * MiB, false, onServer(s, &Server::handleBatchEdit)},
      {"POST", "/api/v1/products/batch-delete-below-price", Access::kLogin, 8 * MiB, false,
       onServer(s, &Server::handleBatchDeleteBelowPrice)},
      // One byte over 4 MiB, so the handler can refuse a longer body.
      {"POST", "/api/v1/products/reviewed-categories", Access::kLogin, 4 * MiB + 1, false,
       onServer(s, &Server::handleSaveReviewedCategories)},
      {"GET", "/api/v1/products", Access::kLogin, 0, false, onServer(s, &Server::handleListProducts)},
      {"POST", "/api/v1/products/logistics", Access::kLogin, 1 * MiB, false,
       onServer(s, &Server::handleProductsLogistics)},
      {"GET", "/api/v1/products/{id}", Access::kLogin, 0, false, onServer(s, &Server::handleGetProduct)},
      {"PUT", "/api/v1/products/{id}", Access::kLogin, 8 * MiB, false, onServer(s, &Server::handleUpdateProduct)},
      {"POST", "/api/v1/products/{id}/restore", Access::kLogin, 0, false, onServer(s, &Server::handleRestoreProduct)},
      {"POST", "/api/v1/products/{id}/risk-ai", Access::kLogin, 96 * KiB, false,
       onServer(s, &Server::handleSaveCloudRisk)},
      {"POST", "/api/v1/products/{id}/risk-trash", Access::kLogin, 0, false,
       onServer(s, &Server::handleTrashForbidden)},
      {"POST", "/api/v1/products/{id}/risk-confirm", Access::kLogin, 1 * KiB, false,
       onServer(s, &Server::handleConfirmRisk)},
      {"DELETE", "/api/v1/products/{id}", Access::kLogin, 0, false, onServer(s, &Server::handleDeleteProduct)},
      {"GET", "/api/v1/trash", Access::kLogin, 0, false, onServer(s, &Server::handleListTrash)},
      {"POST", "/api/v1/trash/{id}/restore", Access::kLogin, 0, false, onServer(s, &Server::handleRestoreTrash)},
      {"POST", "/api/v1/trash/empty", Access::kLogin, 0, false, onServer(s, &Server::handleEmptyTrash)},
      {"GET", "/api/v1/collect/tasks", Access::kLogin, 0, false, onServer(s, &Server::handleGetCollectTasks)},
      {"PUT", "/api/v1/collect/tasks", Access::kLogin, 4 * MiB, false, onServer(s, &Server::handlePutCollectTasks)},
      // Log and state act for the caller's account, so they need a login.
      {"POST", "/api/v1/collect/log", Access::kLogin, 1 * MiB, true, onServer(s, &Server::handleCollectLog)},
      {"POST", "/api/v1/collect/state", Access::kLogin, 16 * MiB, false, onServer(s, &Server::handlePutCollectState)},
      {"GET", "/api/v1/collect/state", Access::kLogin, 0, false, onServer(s, &Server::handleGetCollectState)},
      {"POST", "/api/v1/pdd/goods-info", Access::kLogin, 1 * MiB, false, onServer(s, &Server::handlePddGoodsInfo)},
  };
  append(table, libraryRoutes(c ? &c->library : nullptr));
  append(table, frameRoutes(c ? &c->frame : nullptr));
  append(table, accountsRoutes(c ? &c->accounts : nullptr));
  append(table, uploadRoutes(c ? &c->upload : nullptr));
  append(table, imagesRoutes(c ? &c->images : nullptr));
  return table;
}

const std::vector<Route>& routeTable() {
  static const std::vector<Route> table = buildRouteTable(nullptr);
  return table;
}

PublicPaths::PublicPaths(const std::vector<Route>& table) {
  std::map<std::string, bool> allPublic;
  for (const Route& r : table) {
    auto [it, fresh] = allPublic.emplace(r.pattern, true);
    if (r.access != Access::kPublic) it->second = false;
    if (r.access == Access::kPublic) methodPath_.insert(std::string(r.method) + " " + r.pattern);
  }
  for (const auto& [path, pub] : allPublic)
    if (pub) anyMethod_.insert(path);
}

bool PublicPaths::isPublic(std::string_view method, std::string_view path) const {
  std::string key(path);
  if (anyMethod_.count(key)) return true;
  std::string mp;
  mp.reserve(method.size() + 1 + path.size());
  mp.append(method).append(" ").append(path);
  return methodPath_.count(mp) > 0;
}

}  // namespace kelo
