// The one state record of the backend, built once at start and shared by every
// handler. Thread-safe: the fields below "constant after construction" are never
// written once serving begins; cfg is guarded by cfgMu; each store guards itself.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "back/config.h"
#include "back/user.h"
#include "back/users.h"
#include "common/base/timeutil.h"
#include "common/http/http.h"

namespace kelo {

class Settings;            // settings.h
class Store;               // store.h
class ShopeeSessionStore;  // shopee_session.h

// The order in which an account's records are removed when it is deleted.
enum UserDeleteStep {
  kDeleteUserAI = 10,
  kDeleteUserPoints = 20,
  kDeleteProducts = 30,
  kDeleteShopeeSession = 40,
  kDeleteCollectTasks = 50,
  kDeleteGenTasks = 60,
  kDeletePairings = 70,
  kDeleteUploadRun = 80,
};

// What tests inject; the defaults are the real ones.
struct ServerOptions {
  // Source of the current time for every handler and store.
  const Clock* clock = &systemClock();
  // Long and short calls to the cloud instance.
  std::chrono::milliseconds cloudTimeout{30000};
  std::chrono::milliseconds cloudShortTimeout{5000};
  // The background post of a failure report.
  std::chrono::milliseconds reportTimeout{5000};
};

// Command-line flags of the backend.
struct Flags {
  std::string addr;
  std::string port;
  std::string data = "data";
  std::string frontend = "frontend";
  std::string extension = "extension";
  std::string gendir;
  bool worker = false;
  std::string server;
  std::string token;
  int workerPort = 9000;
  std::string remote;
  std::string proxy;
};

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The whole handler: recovery, gzip, CORS, authentication, the route table,
  // and the static files behind it. Built once.
  http::Handler routes();

  // Writes cfg to cfgPath (two-space indent, atomic). REQUIRES: cfgMu held.
  Status saveConfig();

  // Run once by the stop task, in order: stores that must write at exit.
  std::vector<std::function<void()>> persistHooks;

  // Stores (each guards itself). Null until start-up opens them.
  std::shared_ptr<Store> store;  // products, history, folders
  std::shared_ptr<Settings> settings;
  std::shared_ptr<UserStore> users;
  std::shared_ptr<ShopeeSessionStore> shopeeSessions;

  // What each store removes when an account is deleted, run in the order of
  // the keys (see UserDeleteStep), each under its own store's lock.
  std::map<int, std::function<void(const std::string& username)>> userDeleteSteps;

  // The name the request acts for: the caller's own, unless an administrator
  // names another existing account (trimmed).
  std::string uploadTarget(const http::Request& r, std::string_view requested) const;
  // Generation concurrency of an account: 80 for an administrator, its maxConc
  // when above 0, else 30 (also for an unknown name).
  int effectiveMaxConc(const std::string& username) const;

  // Protected by cfgMu.
  std::mutex cfgMu;
  ServerConfig cfg;  // GUARDED_BY(cfgMu)

  // Constant after construction.
  ServerOptions options;
  std::string cfgPath;
  std::string frontendDir;
  std::string generatedDir;
  std::string extensionDir;
  std::string extVersion;
  std::string remoteURL;
  std::string proxyURL;
  std::string debugReportPath;
  std::string imgCacheDir;
  std::string dataDir;

  // Handlers: one method per route.
  void handleHealth(http::Request& r, http::ResponseWriter& w);
  void handlePublicConfig(http::Request& r, http::ResponseWriter& w);
  void handlePutConfig(http::Request& r, http::ResponseWriter& w);
  void handleAuthStatus(http::Request& r, http::ResponseWriter& w);
  void handleAuthSetup(http::Request& r, http::ResponseWriter& w);
  void handleAuthLogin(http::Request& r, http::ResponseWriter& w);
  void handleAuthMe(http::Request& r, http::ResponseWriter& w);
  void handleListUsers(http::Request& r, http::ResponseWriter& w);
  void handleCreateUser(http::Request& r, http::ResponseWriter& w);
  void handleDeleteUser(http::Request& r, http::ResponseWriter& w);
  void handleResetUserPassword(http::Request& r, http::ResponseWriter& w);
  void handleRegenerateUserToken(http::Request& r, http::ResponseWriter& w);
  void handleSetUserConcurrency(http::Request& r, http::ResponseWriter& w);
  void handleGetSettingsLogistics(http::Request& r, http::ResponseWriter& w);
  void handlePutSettingsLogistics(http::Request& r, http::ResponseWriter& w);
  void handlePutShopeeSession(http::Request& r, http::ResponseWriter& w);
  void handleGetShopeeSession(http::Request& r, http::ResponseWriter& w);
  void handleCreateProduct(http::Request& r, http::ResponseWriter& w);
  void handleListProducts(http::Request& r, http::ResponseWriter& w);
  void handleProductsLogistics(http::Request& r, http::ResponseWriter& w);
  void handleGetProduct(http::Request& r, http::ResponseWriter& w);
  void handleUpdateProduct(http::Request& r, http::ResponseWriter& w);
  void handleRestoreProduct(http::Request& r, http::ResponseWriter& w);
  void handleBatchRestore(http::Request& r, http::ResponseWriter& w);
  void handleDeleteProduct(http::Request& r, http::ResponseWriter& w);
  void handleListTrash(http::Request& r, http::ResponseWriter& w);
  void handleRestoreTrash(http::Request& r, http::ResponseWriter& w);
  void handleEmptyTrash(http::Request& r, http::ResponseWriter& w);
  void handleListFolders(http::Request& r, http::ResponseWriter& w);
  void handleCreateFolder(http::Request& r, http::ResponseWriter& w);
  void handleRenameFolder(http::Request& r, http::ResponseWriter& w);
  void handleMoveFolder(http::Request& r, http::ResponseWriter& w);
  void handleDeleteFolder(http::Request& r, http::ResponseWriter& w);
  void handleCollectionSubmit(http::Request& r, http::ResponseWriter& w);
};

}  // namespace kelo
