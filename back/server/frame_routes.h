// The frame's own routes (configuration, settings, health, diagnostics) and
// the context their handlers work on.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "back/frame/config.h"
#include "back/frame/route.h"
#include "common/base/timeutil.h"

namespace kelo {

class Settings;   // settings.h
class Store;      // store.h
class UserStore;  // users.h

// Refers to the server's own members, so a store opened or replaced after the
// routes are built is the one the handlers see; owns the writer of cfg.
// Thread-safe: cfg is guarded by cfgMu, the stores and the writer guard
// themselves, the rest is constant once serving begins. No other lock is
// taken under cfgMu.
struct FrameContext {
  std::mutex& cfgMu;
  ServerConfig& cfg;           // GUARDED_BY(cfgMu)
  const std::string& cfgPath;  // where cfg is written; empty: never written
  const std::shared_ptr<UserStore>& users;
  const std::shared_ptr<Settings>& settings;
  const std::string& debugReportPath;  // empty: debug reports are dropped
  const std::string& dataDir;
  const Clock* const& clock;
  const std::shared_ptr<Store>& store;  // the product library, whose failed writes health shows
  // Writes snapshots of cfg taken under cfgMu, outside it.
  std::shared_ptr<ConfigWriter> cfgWriter = std::make_shared<ConfigWriter>();
};

// GET and PUT "/api/v1/config" (config_routes.cpp).
std::vector<Route> configRoutes(FrameContext* c);
// GET and PUT "/api/v1/settings/logistics" (settings_routes.cpp).
std::vector<Route> settingsRoutes(FrameContext* c);
// The debug log and the operation reports (diagnostics_routes.cpp).
std::vector<Route> diagnosticsRoutes(FrameContext* c);

// Every route of the frame, in table order (frame_routes.cpp). A null
// context: rows without handlers.
std::vector<Route> frameRoutes(FrameContext* c);

}  // namespace kelo
