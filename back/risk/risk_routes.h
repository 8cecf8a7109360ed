// The risk review routes (AI verdict, risk trash, confirmation) and the context
// their handlers work on.
#pragma once

#include <memory>
#include <vector>

#include "back/frame/route.h"

namespace kelo {

class Store;

// Refers to the server's own store member, so a store opened after the routes
// are built is the one the handlers see. Thread-safe: the store guards itself.
struct RiskContext {
  const std::shared_ptr<Store>& store;
};

// Every route of the risk review, in table order. A null context: rows without
// handlers.
std::vector<Route> riskRoutes(RiskContext* c);

}  // namespace kelo
