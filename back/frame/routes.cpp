#include "back/frame/routes.h"

#include <map>

#include "back/accounts/accounts_routes.h"
#include "back/frame/frame_routes.h"
#include "back/frame/server.h"
#include "back/collect/collect_routes.h"
#include "back/frame/wiring.h"
#include "back/images/images_routes.h"
#include "back/library/library_routes.h"
<<<<<<< HEAD
#include "back/upload/upload_routes.h"
=======
#include "back/risk/risk_routes.h"
>>>>>>> r2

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
<<<<<<< HEAD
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
=======
      {"POST", "/api/v1/shopee/session", Access::kLogin, 1 * MiB, false, onServer(s, &Server::handlePutShopeeSession)},
      {"GET", "/api/v1/shopee/session", Access::kLogin, 0, false, onServer(s, &Server::handleGetShopeeSession)},
      {"GET", "/api/v1/settings/logistics", Access::kLogin, 0, false, onServer(s, &Server::handleGetSettingsLogistics)},
      {"PUT", "/api/v1/settings/logistics", Access::kAdmin, 2 * MiB, false, onServer(s, &Server::handlePutSettingsLogistics)},
      {"GET", "/api/v1/auth/status", Access::kPublic, 0, false, onServer(s, &Server::handleAuthStatus)},
      {"POST", "/api/v1/auth/setup", Access::kPublic, 1 * MiB, false, onServer(s, &Server::handleAuthSetup)},
      {"POST", "/api/v1/auth/login", Access::kPublic, 1 * MiB, false, onServer(s, &Server::handleAuthLogin)},
      {"GET", "/api/v1/auth/me", Access::kLogin, 0, false, onServer(s, &Server::handleAuthMe)},
      {"GET", "/api/v1/users", Access::kAdmin, 0, false, onServer(s, &Server::handleListUsers)},
      {"POST", "/api/v1/users", Access::kAdmin, 1 * MiB, false, onServer(s, &Server::handleCreateUser)},
      {"DELETE", "/api/v1/users/{username}", Access::kAdmin, 0, false, onServer(s, &Server::handleDeleteUser)},
      {"PUT", "/api/v1/users/{username}/password", Access::kAdmin, 1 * MiB, false, onServer(s, &Server::handleResetUserPassword)},
      {"PUT", "/api/v1/users/{username}/token", Access::kAdmin, 0, false, onServer(s, &Server::handleRegenerateUserToken)},
      {"PUT", "/api/v1/users/{username}/concurrency", Access::kAdmin, 1 * MiB, false,
       onServer(s, &Server::handleSetUserConcurrency)},
      {"GET", "/api/v1/users/{username}/ai", Access::kAdmin, 0, true, onServer(s, &Server::handleGetUserAI)},
      {"PUT", "/api/v1/users/{username}/ai", Access::kAdmin, 8 * MiB, true, onServer(s, &Server::handlePutUserAI)},
      {"GET", "/api/v1/ai/balance", Access::kLogin, 0, false, onServer(s, &Server::handleGetAIBalance)},
      {"GET", "/api/v1/users/{username}/points", Access::kAdmin, 0, true, onServer(s, &Server::handleGetUserPoints)},
      {"PUT", "/api/v1/users/{username}/points", Access::kAdmin, 1 * MiB, true, onServer(s, &Server::handlePutUserPoints)},
      {"POST", "/api/v1/gen/points/check", Access::kLogin, 1 * MiB, false, onServer(s, &Server::handleGenPointsCheck)},
      {"POST", "/api/v1/gen/points/deduct", Access::kLogin, 1 * MiB, false, onServer(s, &Server::handleGenPointsDeduct)},
      {"GET", "/api/v1/worker/ai-config", Access::kLogin, 0, false, onServer(s, &Server::handleWorkerAIConfig)},
      {"POST", "/api/v1/upload/validate", Access::kLogin, 8 * MiB, false, onServer(s, &Server::handleUploadValidate)},
      {"POST", "/api/v1/upload/precheck-report", Access::kLogin, 2 * MiB, true, onServer(s, &Server::handlePrecheckReport)},
      {"POST", "/api/v1/upload/precheck-action", Access::kLogin, 64 * KiB, false, onServer(s, &Server::handlePrecheckAction)},
      {"POST", "/api/v1/upload/run-session", Access::kLogin, 8 * MiB, false, onServer(s, &Server::handleUploadRunSession)},
      {"GET", "/api/v1/upload/run-cmd", Access::kLogin, 0, false, onServer(s, &Server::handleGetUploadRunCmd)},
      {"GET", "/api/v1/upload/progress", Access::kLogin, 0, false, onServer(s, &Server::handleUploadProgress)},
      {"POST", "/api/v1/upload/enqueue", Access::kLogin, 8 * MiB, false, onServer(s, &Server::handleUploadEnqueue)},
      {"POST", "/api/v1/upload/claim", Access::kLogin, 8 * MiB, false, onServer(s, &Server::handleUploadClaim)},
      {"GET", "/api/v1/upload/queue", Access::kLogin, 0, false, onServer(s, &Server::handleUploadQueue)},
      {"POST", "/api/v1/upload/report", Access::kLogin, 8 * MiB, false, onServer(s, &Server::handleUploadReport)},
      {"POST", "/api/v1/upload/sig-dump", Access::kLogin, 1 * MiB, false, onServer(s, &Server::handleUploadSigDump)},
      {"POST", "/api/v1/upload/failure-dump", Access::kLogin, 1 * MiB, false, onServer(s, &Server::handleUploadFailureDump)},
      {"POST", "/api/v1/upload/reset", Access::kLogin, 8 * MiB, false, onServer(s, &Server::handleUploadReset)},
      {"POST", "/api/v1/upload/remove", Access::kLogin, 8 * MiB, false, onServer(s, &Server::handleUploadRemove)},
      {"POST", "/api/v1/upload/clear", Access::kLogin, 8 * MiB, false, onServer(s, &Server::handleUploadClear)},
      {"POST", "/api/v1/upload/resume", Access::kLogin, 8 * MiB, false, onServer(s, &Server::handleUploadResume)},
      {"POST", "/api/v1/upload/pause", Access::kLogin, 8 * MiB, false, onServer(s, &Server::handleUploadPause)},
      {"POST", "/api/v1/upload/stop", Access::kLogin, 8 * MiB, false, onServer(s, &Server::handleUploadStop)},
      {"GET", "/api/v1/extension/download", Access::kPublic, 0, false, onServer(s, &Server::handleExtensionDownload)},
      {"POST", "/api/v1/extension/pair", Access::kLogin, 1 * MiB, false, onServer(s, &Server::handleExtensionPair)},
      {"POST", "/api/v1/extension/claim", Access::kPublic, 1 * MiB, false, onServer(s, &Server::handleExtensionClaim)},
      {"POST", "/api/v1/pairing/heartbeat", Access::kLogin, 1 * MiB, false, onServer(s, &Server::handlePairingHeartbeat)},
      {"GET", "/api/v1/pairings", Access::kLogin, 0, false, onServer(s, &Server::handleListPairings)},
      {"PUT", "/api/v1/pairings/{id}", Access::kLogin, 1 * MiB, false, onServer(s, &Server::handleRenamePairing)},
      {"DELETE", "/api/v1/pairings/{id}", Access::kLogin, 0, false, onServer(s, &Server::handleDeletePairing)},
      {"GET", "/api/v1/gen/task/{id}", Access::kLogin, 0, false, onServer(s, &Server::handleGenTask)},
      {"POST", "/api/v1/products/{id}/optimize", Access::kLogin, 8 * MiB, false, onServer(s, &Server::handleOptimize)},
      {"POST", "/api/v1/products/{id}/optimize-suite", Access::kLogin, 8 * MiB, false, onServer(s, &Server::handleOptimizeSuite)},
      {"GET", "/api/v1/generate/status", Access::kLogin, 0, false, onServer(s, &Server::handleGenerateStatus)},
      {"GET", "/api/v1/generate/stats", Access::kAdmin, 0, false, onServer(s, &Server::handleGenerateStats)},
      {"POST", "/api/v1/products/{id}/watermark", Access::kLogin, 64 * MiB, false, onServer(s, &Server::handleWatermarkImages)},
      {"POST", "/api/v1/products/{id}/watermark-url", Access::kLogin, 8 * MiB, false, onServer(s, &Server::handleWatermarkURLs)},
      {"POST", "/api/v1/worker/register", Access::kLogin, 1 * MiB, false, onServer(s, &Server::handleWorkerRegister)},
      {"GET", "/api/v1/worker/tasks", Access::kLogin, 0, false, onServer(s, &Server::handleWorkerTasks)},
      {"GET", "/api/v1/worker/task/{id}", Access::kLogin, 0, false, onServer(s, &Server::handleWorkerTask)},
      {"POST", "/api/v1/worker/task/{id}/claim", Access::kLogin, 0, false, onServer(s, &Server::handleWorkerClaim)},
      {"POST", "/api/v1/worker/task/{id}/done", Access::kLogin, 4 * MiB, false, onServer(s, &Server::handleWorkerDone)},
      {"GET", "/api/v1/images/generated/{filename}", Access::kLogin, 0, false, onServer(s, &Server::handleGeneratedImage)},
      {"POST", "/api/v1/images/upload", Access::kLogin, 32 * MiB, false, onServer(s, &Server::handleUploadImage)},
      {"GET", "/api/v1/images/proxy", Access::kLogin, 0, false, onServer(s, &Server::handleImageProxy)},
      {"GET", "/api/v1/health", Access::kPublic, 0, false, onServer(s, &Server::handleHealth)},
      {"POST", "/api/v1/debug-report", Access::kPublic, 1 * MiB, false, onServer(s, &Server::handleDebugReport)},
      {"POST", "/api/v1/diagnostics/report", Access::kLogin, 512 * KiB, true, onServer(s, &Server::handleOperationReport)},
      {"GET", "/api/v1/disk/usage", Access::kLogin, 0, false, onServer(s, &Server::handleDiskUsage)},
      {"POST", "/api/v1/disk/clean-orphans", Access::kLogin, 0, false, onServer(s, &Server::handleCleanOrphans)},
      {"GET", "/api/v1/config", Access::kPublic, 0, true, onServer(s, &Server::handlePublicConfig)},
      {"PUT", "/api/v1/config", Access::kAdmin, 8 * MiB, true, onServer(s, &Server::handlePutConfig)},
  };
  append(table, libraryRoutes(c ? &c->library : nullptr));
  append(table, riskRoutes(c ? &c->risk : nullptr));
  append(table, collectRoutes(c ? &c->collect : nullptr));
>>>>>>> r2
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
