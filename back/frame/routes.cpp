#include "back/frame/routes.h"

#include <map>

#include "back/frame/server.h"

namespace kelo {

// In registration order. A route whose handler is not built yet is absent: its
// path then falls to the static files' 404.
const std::vector<Route>& routeTable() {
  static const std::vector<Route> table = {
      {"POST", "/api/v1/collection/submit", Access::kLogin, 8 * MiB, false, &Server::handleCollectionSubmit},
      {"POST", "/api/v1/products", Access::kLogin, 8 * MiB, false, &Server::handleCreateProduct},
      {"POST", "/api/v1/products/batch-restore", Access::kLogin, 8 * MiB, false, &Server::handleBatchRestore},
      {"POST", "/api/v1/products/batch", Access::kLogin, 8 * MiB, false, &Server::handleBatchEdit},
      {"POST", "/api/v1/products/batch-delete-below-price", Access::kLogin, 8 * MiB, false,
       &Server::handleBatchDeleteBelowPrice},
      // One byte over 4 MiB, so the handler can refuse a longer body.
      {"POST", "/api/v1/products/reviewed-categories", Access::kLogin, 4 * MiB + 1, false,
       &Server::handleSaveReviewedCategories},
      {"GET", "/api/v1/products", Access::kLogin, 0, false, &Server::handleListProducts},
      {"POST", "/api/v1/products/logistics", Access::kLogin, 1 * MiB, false, &Server::handleProductsLogistics},
      {"GET", "/api/v1/products/{id}", Access::kLogin, 0, false, &Server::handleGetProduct},
      {"PUT", "/api/v1/products/{id}", Access::kLogin, 8 * MiB, false, &Server::handleUpdateProduct},
      {"POST", "/api/v1/products/{id}/restore", Access::kLogin, 0, false, &Server::handleRestoreProduct},
      {"POST", "/api/v1/products/{id}/risk-ai", Access::kLogin, 96 * KiB, false, &Server::handleSaveCloudRisk},
      {"POST", "/api/v1/products/{id}/risk-trash", Access::kLogin, 0, false, &Server::handleTrashForbidden},
      {"POST", "/api/v1/products/{id}/risk-confirm", Access::kLogin, 1 * KiB, false, &Server::handleConfirmRisk},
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
      {"GET", "/api/v1/users/{username}/ai", Access::kAdmin, 0, true, &Server::handleGetUserAI},
      {"PUT", "/api/v1/users/{username}/ai", Access::kAdmin, 8 * MiB, true, &Server::handlePutUserAI},
      {"GET", "/api/v1/ai/balance", Access::kLogin, 0, false, &Server::handleGetAIBalance},
      {"GET", "/api/v1/users/{username}/points", Access::kAdmin, 0, true, &Server::handleGetUserPoints},
      {"PUT", "/api/v1/users/{username}/points", Access::kAdmin, 1 * MiB, true, &Server::handlePutUserPoints},
      {"POST", "/api/v1/gen/points/check", Access::kLogin, 1 * MiB, false, &Server::handleGenPointsCheck},
      {"POST", "/api/v1/gen/points/deduct", Access::kLogin, 1 * MiB, false, &Server::handleGenPointsDeduct},
      {"GET", "/api/v1/worker/ai-config", Access::kLogin, 0, false, &Server::handleWorkerAIConfig},
      {"POST", "/api/v1/upload/validate", Access::kLogin, 8 * MiB, false, &Server::handleUploadValidate},
      {"POST", "/api/v1/upload/precheck-report", Access::kLogin, 2 * MiB, true, &Server::handlePrecheckReport},
      {"POST", "/api/v1/upload/precheck-action", Access::kLogin, 64 * KiB, false, &Server::handlePrecheckAction},
      {"POST", "/api/v1/upload/run-session", Access::kLogin, 8 * MiB, false, &Server::handleUploadRunSession},
      {"GET", "/api/v1/upload/run-cmd", Access::kLogin, 0, false, &Server::handleGetUploadRunCmd},
      {"GET", "/api/v1/upload/progress", Access::kLogin, 0, false, &Server::handleUploadProgress},
      {"POST", "/api/v1/upload/enqueue", Access::kLogin, 8 * MiB, false, &Server::handleUploadEnqueue},
      {"POST", "/api/v1/upload/claim", Access::kLogin, 8 * MiB, false, &Server::handleUploadClaim},
      {"GET", "/api/v1/upload/queue", Access::kLogin, 0, false, &Server::handleUploadQueue},
      {"POST", "/api/v1/upload/report", Access::kLogin, 8 * MiB, false, &Server::handleUploadReport},
      {"POST", "/api/v1/upload/sig-dump", Access::kLogin, 1 * MiB, false, &Server::handleUploadSigDump},
      {"POST", "/api/v1/upload/failure-dump", Access::kLogin, 1 * MiB, false, &Server::handleUploadFailureDump},
      {"POST", "/api/v1/upload/reset", Access::kLogin, 8 * MiB, false, &Server::handleUploadReset},
      {"POST", "/api/v1/upload/remove", Access::kLogin, 8 * MiB, false, &Server::handleUploadRemove},
      {"POST", "/api/v1/upload/clear", Access::kLogin, 8 * MiB, false, &Server::handleUploadClear},
      {"POST", "/api/v1/upload/resume", Access::kLogin, 8 * MiB, false, &Server::handleUploadResume},
      {"POST", "/api/v1/upload/pause", Access::kLogin, 8 * MiB, false, &Server::handleUploadPause},
      {"POST", "/api/v1/upload/stop", Access::kLogin, 8 * MiB, false, &Server::handleUploadStop},
      {"GET", "/api/v1/extension/download", Access::kPublic, 0, false, &Server::handleExtensionDownload},
      {"POST", "/api/v1/extension/pair", Access::kLogin, 1 * MiB, false, &Server::handleExtensionPair},
      {"POST", "/api/v1/extension/claim", Access::kPublic, 1 * MiB, false, &Server::handleExtensionClaim},
      {"POST", "/api/v1/pairing/heartbeat", Access::kLogin, 1 * MiB, false, &Server::handlePairingHeartbeat},
      {"GET", "/api/v1/pairings", Access::kLogin, 0, false, &Server::handleListPairings},
      {"PUT", "/api/v1/pairings/{id}", Access::kLogin, 1 * MiB, false, &Server::handleRenamePairing},
      {"DELETE", "/api/v1/pairings/{id}", Access::kLogin, 0, false, &Server::handleDeletePairing},
      {"GET", "/api/v1/gen/task/{id}", Access::kLogin, 0, false, &Server::handleGenTask},
      {"POST", "/api/v1/products/{id}/optimize", Access::kLogin, 8 * MiB, false, &Server::handleOptimize},
      {"POST", "/api/v1/products/{id}/optimize-suite", Access::kLogin, 8 * MiB, false, &Server::handleOptimizeSuite},
      {"GET", "/api/v1/generate/status", Access::kLogin, 0, false, &Server::handleGenerateStatus},
      {"GET", "/api/v1/generate/stats", Access::kAdmin, 0, false, &Server::handleGenerateStats},
      {"POST", "/api/v1/products/{id}/watermark", Access::kLogin, 64 * MiB, false, &Server::handleWatermarkImages},
      {"POST", "/api/v1/products/{id}/watermark-url", Access::kLogin, 8 * MiB, false, &Server::handleWatermarkURLs},
      {"POST", "/api/v1/worker/register", Access::kLogin, 1 * MiB, false, &Server::handleWorkerRegister},
      {"GET", "/api/v1/worker/tasks", Access::kLogin, 0, false, &Server::handleWorkerTasks},
      {"GET", "/api/v1/worker/task/{id}", Access::kLogin, 0, false, &Server::handleWorkerTask},
      {"POST", "/api/v1/worker/task/{id}/claim", Access::kLogin, 0, false, &Server::handleWorkerClaim},
      {"POST", "/api/v1/worker/task/{id}/done", Access::kLogin, 4 * MiB, false, &Server::handleWorkerDone},
      {"GET", "/api/v1/images/generated/{filename}", Access::kLogin, 0, false, &Server::handleGeneratedImage},
      {"POST", "/api/v1/images/upload", Access::kLogin, 32 * MiB, false, &Server::handleUploadImage},
      {"GET", "/api/v1/images/proxy", Access::kLogin, 0, false, &Server::handleImageProxy},
      {"GET", "/api/v1/collect/tasks", Access::kLogin, 0, false, &Server::handleGetCollectTasks},
      {"PUT", "/api/v1/collect/tasks", Access::kLogin, 4 * MiB, false, &Server::handlePutCollectTasks},
      // Log and state act for the caller's account, so they need a login.
      {"POST", "/api/v1/collect/log", Access::kLogin, 1 * MiB, true, &Server::handleCollectLog},
      {"POST", "/api/v1/collect/state", Access::kLogin, 16 * MiB, false, &Server::handlePutCollectState},
      {"GET", "/api/v1/collect/state", Access::kLogin, 0, false, &Server::handleGetCollectState},
      {"GET", "/api/v1/health", Access::kPublic, 0, false, &Server::handleHealth},
      {"POST", "/api/v1/debug-report", Access::kPublic, 1 * MiB, false, &Server::handleDebugReport},
      {"POST", "/api/v1/diagnostics/report", Access::kLogin, 512 * KiB, true, &Server::handleOperationReport},
      {"GET", "/api/v1/disk/usage", Access::kLogin, 0, false, &Server::handleDiskUsage},
      {"POST", "/api/v1/disk/clean-orphans", Access::kLogin, 0, false, &Server::handleCleanOrphans},
      {"POST", "/api/v1/pdd/goods-info", Access::kLogin, 1 * MiB, false, &Server::handlePddGoodsInfo},
      {"GET", "/api/v1/config", Access::kPublic, 0, true, &Server::handlePublicConfig},
      {"PUT", "/api/v1/config", Access::kAdmin, 8 * MiB, true, &Server::handlePutConfig},
  };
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
