// The accounts' routes (authentication, users, their AI settings, points, the
// seller-centre session) and the context their handlers work on.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "back/accounts/relay_balance.h"
#include "back/frame/route.h"

namespace kelo {

class LoginThrottle;       // login_throttle.h
class ShopeeSessionStore;  // shopee_session.h
class UserStore;           // users.h

// Refers to the server's own members, so a store opened or replaced after the
// routes are built is the one the handlers see. Thread-safe: the stores guard
// themselves, cfg is read under its mutex (balance.ai), the rest is constant
// once serving begins.
struct AccountsContext {
  const std::shared_ptr<UserStore>& users;
  const std::shared_ptr<ShopeeSessionStore>& shopeeSessions;
  // What each store removes when an account is deleted, run in key order.
  const std::map<int, std::function<void(const std::string& username)>>& userDeleteSteps;
  const std::string& remoteURL;                   // the cloud instance; empty: none
  const std::chrono::milliseconds& cloudTimeout;  // a long call to it
  // The AI settings, the points ledger and the relay balance; its clock is the
  // handlers' clock.
  BalanceSource balance;
  const std::shared_ptr<LoginThrottle>& loginThrottle;
  const bool& trustProxy;  // clientAddress may read "X-Forwarded-For"
};

// Setup, login, the current user and the administration of accounts
// (auth_routes.cpp).
std::vector<Route> authRoutes(AccountsContext* c);
// A member's AI settings (user_ai_routes.cpp).
std::vector<Route> userAIRoutes(AccountsContext* c);
// The points ledger and the balance (points_routes.cpp).
std::vector<Route> pointsRoutes(AccountsContext* c);
// The seller-centre session (shopee_session_routes.cpp).
std::vector<Route> shopeeSessionRoutes(AccountsContext* c);

// Every route of the accounts, in table order (accounts_routes.cpp). A null
// context: rows without handlers.
std::vector<Route> accountsRoutes(AccountsContext* c);

}  // namespace kelo
