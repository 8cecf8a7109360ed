// The upload subsystem's routes and the context their handlers work on: the
// pre-check, the upload runs and queue, the extension's pairing and its
// download.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "back/frame/route.h"
#include "back/upload/extension_package.h"
#include "back/upload/upload_queue.h"
#include "common/base/timeutil.h"

namespace kelo {

class Store;
class UploadRunner;
class PairingStore;
class PairCodeStore;
class UserStore;

// Refers to the server's own members, so a store opened or replaced after the
// routes are built is the one the handlers see; owns the extension package
// cache. Thread-safe: the stores and the cache guard themselves and the rest
// is constant once serving begins.
struct UploadContext {
  const std::shared_ptr<Store>& store;
  const std::shared_ptr<UploadRunner>& uploadRuns;
  const std::shared_ptr<PairingStore>& pairings;
  const std::shared_ptr<PairCodeStore>& pairing;  // live codes and claim attempts
  const std::shared_ptr<UserStore>& users;
  const Clock* const& clock;
  const std::string& dataDir;       // pre-check reports live below it
  const std::string& extensionDir;  // the unpacked extension; empty: not served
  const std::string& extVersion;
  const bool& trustProxy;  // clientAddress may read "X-Forwarded-For"
  // Upload failures and the extension's diagnostics go here too.
  FailureReport report;
  // The last archive built of extensionDir (extension_package.h).
  std::shared_ptr<ExtensionPackageCache> extensionPackages = std::make_shared<ExtensionPackageCache>();
};

// Where an upload run goes; error is the refusal text, empty on success.
// Thread-compatible value type.
struct UploadShop {
  std::string pairingId;
  std::string shopName;
  std::string error;
};

// The paired shop a run of the target goes to: the named pairing when it is
// the target's and claimed, else the only claimed one (upload_run_routes.cpp).
UploadShop resolveUploadShop(const PairingStore& pairings, const std::string& target, std::string_view pairingId);

// Each file's rows (precheck.cpp, precheck_reports.cpp, upload_run_routes.cpp,
// upload_queue_routes.cpp, pairing_routes.cpp, extension_routes.cpp). A null
// context: rows without handlers.
std::vector<Route> precheckRoutes(UploadContext* c);
std::vector<Route> precheckReportRoutes(UploadContext* c);
std::vector<Route> uploadRunRoutes(UploadContext* c);
std::vector<Route> uploadQueueRoutes(UploadContext* c);
std::vector<Route> pairingRoutes(UploadContext* c);
std::vector<Route> extensionRoutes(UploadContext* c);

// Every route of the upload subsystem, in table order.
std::vector<Route> uploadRoutes(UploadContext* c);

}  // namespace kelo
