// Where the backend's subsystems are built and wired: every store, opened once
// at start, and the contexts the subsystems' handlers work on (wiring.h).
// Thread-safe: the fields below "constant after construction" are never
// written once serving begins; cfg is guarded by cfgMu; each store guards itself.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "back/accounts/user.h"
#include "back/accounts/users.h"
#include "back/frame/config.h"
#include "common/base/pdd_site.h"
#include "common/base/timeutil.h"
#include "common/http/http.h"

namespace kelo {

class Settings;            // settings.h
class Store;               // store.h
class ShopeeSessionStore;  // shopee_session.h
class UserAIStore;         // user_ai.h
class UserPointsStore;     // points.h
class LedgerRelayCache;    // relay_balance.h
class ImageCache;          // image_cache.h
class GenTaskStore;        // gen_tasks.h
class PairingStore;        // pairing.h
class PairCodeStore;       // pairing.h
class UploadRunner;        // upload_runner.h
class LoginThrottle;       // login_throttle.h
class CollectTaskStore;    // collect_tasks.h
struct SubsystemContexts;  // wiring.h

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
  // A relay's usage query: the administrator's balance and check, and the
  // administrator's view of a member's ledger.
  std::chrono::milliseconds relayTimeout{20000};
  std::chrono::milliseconds ledgerRelayTimeout{4000};
  // The image proxy: its caches and the time-outs of its outside fetches.
  uint64_t imgMemoryCacheBytes = 200u << 20;
  uint64_t imgDiskCacheBytes = 50ull << 30;
  std::chrono::seconds imgTrimInterval{60};
  std::chrono::milliseconds imgFetchTimeout{120000};
  std::chrono::milliseconds imgStreamTimeout{300000};
  // Cryptographic bytes for pairing codes and ids; false when the source
  // fails. Empty: the system's source.
  std::function<bool(void* buf, size_t n)> randomSource;
  // The Pinduoduo mobile site: base address of the goods-detail relay; its
  // host is also sent as `hostname`.
  std::string pddBaseURL = kPddMobileSite;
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
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The whole handler: recovery, gzip, CORS, authentication, the route table,
  // and the static files behind it. Built once.
  http::Handler routes();

  // What each subsystem's handlers work on; built with the server, refers to
  // its members.
  SubsystemContexts& contexts() { return *contexts_; }

  // Run once by the stop task, in order: stores that must write at exit.
  std::vector<std::function<void()>> persistHooks;

  // Stores (each guards itself). Null until start-up opens them.
  std::shared_ptr<Store> store;  // products, history, folders
  std::shared_ptr<Settings> settings;
  std::shared_ptr<UserStore> users;
  std::shared_ptr<ShopeeSessionStore> shopeeSessions;
  std::shared_ptr<UserAIStore> userAI;
  std::shared_ptr<UserPointsStore> userPoints;
  std::shared_ptr<LedgerRelayCache> ledgerRelays;  // last good relay answer per member
  std::shared_ptr<ImageCache> imageCache;          // the image proxy's memory and disk caches
  std::shared_ptr<GenTaskStore> genTasks;
  std::shared_ptr<PairCodeStore> pairing;  // live pairing codes and claim attempts
  std::shared_ptr<PairingStore> pairings;
  std::shared_ptr<UploadRunner> uploadRuns;  // one upload run per user, memory only
  std::shared_ptr<CollectTaskStore> collectTasks;
  std::shared_ptr<LoginThrottle> loginThrottle;  // failed logins, memory only

  // What each store removes when an account is deleted, run in the order of
  // the keys (see UserDeleteStep), each under its own store's lock.
  std::map<int, std::function<void(const std::string& username)>> userDeleteSteps;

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
  bool trustProxy = false;  // "trustProxy" of config.json, read at start
  std::string proxyURL;
  std::string debugReportPath;
  std::string imgCacheDir;
  std::string dataDir;

 private:
  std::unique_ptr<SubsystemContexts> contexts_;
};

}  // namespace kelo
