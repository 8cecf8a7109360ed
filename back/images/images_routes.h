// The images subsystem's routes and the context their handlers work on:
// generation tasks and their workers, watermarks, the image upload, generated
// files, the image proxy and the disk's usage.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "back/accounts/relay_balance.h"
#include "back/frame/route.h"

namespace kelo {

class UserAIStore;
class Store;
class UserStore;
class GenTaskStore;
class UserPointsStore;
class ImageCache;

// Refers to the server's own members, so a store opened or replaced after the
// routes are built is the one the handlers see. Thread-safe: the stores guard
// themselves and the rest is constant once serving begins.
struct ImagesContext {
  const std::shared_ptr<Store>& store;
  const std::shared_ptr<UserStore>& users;
  const std::shared_ptr<GenTaskStore>& genTasks;  // null: generation is off
  const std::shared_ptr<UserPointsStore>& userPoints;
  const std::shared_ptr<ImageCache>& imageCache;  // the proxy's memory and disk caches
  const std::string& generatedDir;                // empty: not configured
  const std::string& dataDir;
  const std::string& imgCacheDir;
  const std::string& proxyURL;  // the outside fetches' fallback proxy
  const std::chrono::milliseconds& imgFetchTimeout;
  const std::chrono::milliseconds& imgStreamTimeout;
  // The member's AI settings, points and relay balance (the accounts context's).
  const BalanceSource& balance;
  const std::shared_ptr<UserAIStore>& userAI;
  // The cloud instance; empty: none. Checks, charges and relay copies go
  // there with the short time-out.
  const std::string& remoteURL;
  const std::chrono::milliseconds& cloudShortTimeout;
};

// Cache-Control of the token-checked image routes, on every answer: their
// addresses may carry the login token ("?token="), which no cache may keep.
inline constexpr std::string_view kTokenImageCaching = "no-store";

// Each file's rows (gen_task_routes.cpp, optimize_routes.cpp,
// watermark_routes.cpp, image_upload_routes.cpp, worker_routes.cpp,
// generated_image_routes.cpp, image_proxy_routes.cpp, disk_routes.cpp). A null
// context: rows without handlers.
std::vector<Route> genTaskRoutes(ImagesContext* c);
std::vector<Route> optimizeRoutes(ImagesContext* c);
std::vector<Route> watermarkRoutes(ImagesContext* c);
std::vector<Route> imageUploadRoutes(ImagesContext* c);
std::vector<Route> workerRoutes(ImagesContext* c);
std::vector<Route> generatedImageRoutes(ImagesContext* c);
std::vector<Route> imageProxyRoutes(ImagesContext* c);
std::vector<Route> diskRoutes(ImagesContext* c);

// Every route of the images subsystem, in table order.
std::vector<Route> imagesRoutes(ImagesContext* c);

}  // namespace kelo
