/*
 * Joins the rows of the four collection route groups into one table, in fixed order.
 */
#include "back/collect/collect_routes.h"

namespace kelo {

std::vector<Route> collectRoutes(CollectContext* c) {
  std::vector<Route> rows;
  for (auto part : {intakeRoutes, collectTaskRoutes, collectStateRoutes, pddRelayRoutes})
    for (Route& r : part(c)) rows.push_back(std::move(r));
  return rows;
}

}  // namespace kelo
