// The collection routes (submit, tasks, log, state, the Pinduoduo relay) and
// the context their handlers work on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "back/frame/route.h"

namespace kelo {

class Clock;
class CollectTaskStore;
class Settings;
class Store;
class UserStore;

// Refers to the server's own members, so stores opened or replaced after the
// routes are built are the ones the handlers see. Thread-safe: each store
// guards itself; the rest is constant once serving begins.
struct CollectContext {
  const std::shared_ptr<Store>& store;        // where submitted products land
  const std::shared_ptr<Settings>& settings;  // default shipping channels of new products
  const std::shared_ptr<CollectTaskStore>& collectTasks;
  const std::shared_ptr<UserStore>& users;  // whose state an administrator may name
  const Clock* const& clock;
  const std::string& dataDir;     // holds collect-logs/ and collect-states/
  const std::string& pddBaseURL;  // the goods-detail relay's site
};

// A null context: rows without handlers.
std::vector<Route> intakeRoutes(CollectContext* c);        // intake_routes.cpp
std::vector<Route> collectTaskRoutes(CollectContext* c);   // collect_task_routes.cpp
std::vector<Route> collectStateRoutes(CollectContext* c);  // collect_state_routes.cpp
std::vector<Route> pddRelayRoutes(CollectContext* c);      // pdd_relay_routes.cpp

// Every route of the collection, in table order.
std::vector<Route> collectRoutes(CollectContext* c);

}  // namespace kelo
