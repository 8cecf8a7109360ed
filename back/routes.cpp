/*
 * Lists the HTTP API's routes with the access each one needs, and works out from such a table
 * which requests need no login. PublicPaths reads the table once, in its constructor, and keeps
 * two sets: paths whose routes are all public, and "METHOD path" pairs for single public routes.
 * isPublic then answers from these sets alone, so the access column of the table is the one place
 * to change.
 */
#include "back/routes.h"

#include <map>

#include "back/server.h"

namespace kelo {

// In registration order. A route whose handler is not built yet is absent: its
// path then falls to the static files' 404.
const std::vector<Route>& routeTable() {
  // Built on the first call and kept until the program ends, so callers may hold the returned
  // reference.
  static const std::vector<Route> table = {
      {"POST", "/api/v1/collection/submit", Access::kLogin, 8 * MiB, false, &Server::handleCollectionSubmit},
      {"POST", "/api/v1/products", Access::kLogin, 8 * MiB, false, &Server::handleCreateProduct},
      {"POST", "/api/v1/products/batch-restore", Access::kLogin, 8 * MiB, false, &Server::handleBatchRestore},
      {"GET", "/api/v1/products", Access::kLogin, 0, false, &Server::handleListProducts},
      {"POST", "/api/v1/products/logistics", Access::kLogin, 1 * MiB, false, &Server::handleProductsLogistics},
      {"GET", "/api/v1/products/{id}", Access::kLogin, 0, false, &Server::handleGetProduct},
      {"PUT", "/api/v1/products/{id}", Access::kLogin, 8 * MiB, false, &Server::handleUpdateProduct},
      {"POST", "/api/v1/products/{id}/restore", Access::kLogin, 0, false, &Server::handleRestoreProduct},
      {"DELETE", "/api/v1/products/{id}", Access::kLogin, 0, false, &Server::handleDeleteProduct},
      {"GET", "/api/v1/trash", Access::kLogin, 0, false, &Server::handleListTrash},
      {"POST", "/api/v1/trash/{id}/restore", Access::kLogin, 0, false, &Server::handleRestoreTrash},
      {"POST", "/api/v1/trash/empty", Access::kLogin, 0, false, &Server::handleEmptyTrash},
      {"GET", "/api/v1/folders", Access::kLogin, 0, false, &Server::handleListFolders},
      {"POST", "/api/v1/folders", Access::kLogin, 1 * MiB, false, &Server::handleCreateFolder},
      {"PUT", "/api/v1/folders/{id}", Access::kLogin, 1 * MiB, false, &Server::handleRenameFolder},
      {"PUT", "/api/v1/folders/{id}/move", Access::kLogin, 1 * MiB, false, &Server::handleMoveFolder},
      {"DELETE", "/api/v1/folders/{id}", Access::kLogin, 0, false, &Server::handleDeleteFolder},
      {"POST", "/api/v1/shopee/session", Access::kLogin, 1 * MiB, false, &Server::handlePutShopeeSession},
      {"GET", "/api/v1/shopee/session", Access::kLogin, 0, false, &Server::handleGetShopeeSession},
      {"GET", "/api/v1/settings/logistics", Access::kLogin, 0, false, &Server::handleGetSettingsLogistics},
      {"PUT", "/api/v1/settings/logistics", Access::kAdmin, 2 * MiB, false, &Server::handlePutSettingsLogistics},
      {"GET", "/api/v1/auth/status", Access::kPublic, 0, false, &Server::handleAuthStatus},
      {"POST", "/api/v1/auth/setup", Access::kPublic, 1 * MiB, false, &Server::handleAuthSetup},
      {"POST", "/api/v1/auth/login", Access::kPublic, 1 * MiB, false, &Server::handleAuthLogin},
      {"GET", "/api/v1/auth/me", Access::kLogin, 0, false, &Server::handleAuthMe},
      {"GET", "/api/v1/users", Access::kAdmin, 0, false, &Server::handleListUsers},
      {"POST", "/api/v1/users", Access::kAdmin, 1 * MiB, false, &Server::handleCreateUser},
      {"DELETE", "/api/v1/users/{username}", Access::kAdmin, 0, false, &Server::handleDeleteUser},
      {"PUT", "/api/v1/users/{username}/password", Access::kAdmin, 1 * MiB, false, &Server::handleResetUserPassword},
      {"PUT", "/api/v1/users/{username}/token", Access::kAdmin, 0, false, &Server::handleRegenerateUserToken},
      {"PUT", "/api/v1/users/{username}/concurrency", Access::kAdmin, 1 * MiB, false,
       &Server::handleSetUserConcurrency},
      {"GET", "/api/v1/health", Access::kPublic, 0, false, &Server::handleHealth},
      {"GET", "/api/v1/config", Access::kPublic, 0, true, &Server::handlePublicConfig},
      {"PUT", "/api/v1/config", Access::kAdmin, 8 * MiB, true, &Server::handlePutConfig},
  };
  return table;
}

PublicPaths::PublicPaths(const std::vector<Route>& table) {
  // A path can have several rows, so whether it is wholly public is known only after the full
  // pass; that is why anyMethod_ is filled in a second loop.
  std::map<std::string, bool> allPublic;
  for (const Route& r : table) {
    // emplace leaves an existing entry alone, so a later public row cannot turn false back to true
    // and row order does not matter. For /api/v1/config the GET row enters true and the PUT row,
    // which needs an admin, sets it to false.
    auto [it, fresh] = allPublic.emplace(r.pattern, true);
    if (r.access != Access::kPublic) it->second = false;
    // Keeps single public methods on mixed paths: "GET /api/v1/config" is stored here although the
    // path itself fails the test for all methods.
    if (r.access == Access::kPublic) methodPath_.insert(std::string(r.method) + " " + r.pattern);
  }
  for (const auto& [path, pub] : allPublic)
    if (pub) anyMethod_.insert(path);
}

// Both lookups compare exact text. A pattern with a placeholder such as {id} would not match a
// real path, so a public route needs a fixed path to be found here; the public rows in the table
// have one.
bool PublicPaths::isPublic(std::string_view method, std::string_view path) const {
  std::string key(path);
  // On a wholly public path the method is not looked at, so even one without a route, such as
  // DELETE on /api/v1/health, counts as public.
  if (anyMethod_.count(key)) return true;
  // Must be put together exactly as in the constructor, method, one blank, path, or no pair would
  // be found.
  std::string mp;
  mp.reserve(method.size() + 1 + path.size());
  mp.append(method).append(" ").append(path);
  return methodPath_.count(mp) > 0;
}

}  // namespace kelo
