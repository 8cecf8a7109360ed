/*
 * Builds the accounts' route table by appending authRoutes, userAIRoutes and pointsRoutes, in that
 * order, to shopeeSessionRoutes.
 */
#include "back/accounts/accounts_routes.h"

namespace kelo {

std::vector<Route> accountsRoutes(AccountsContext* c) {
  std::vector<Route> rows = shopeeSessionRoutes(c);
  for (std::vector<Route> (*part)(AccountsContext*) : {authRoutes, userAIRoutes, pointsRoutes})
    for (Route& r : part(c)) rows.push_back(std::move(r));
  return rows;
}

}  // namespace kelo
