/*
 * Joins the rows of six route groups into one table, group by group, handing each group the same
 * context.
 */
#include "back/upload/upload_routes.h"

namespace kelo {

std::vector<Route> uploadRoutes(UploadContext* c) {
  std::vector<Route> rows;
  for (auto part :
       {precheckRoutes, precheckReportRoutes, uploadRunRoutes, uploadQueueRoutes, extensionRoutes, pairingRoutes})
    for (Route& r : part(c)) rows.push_back(std::move(r));
  return rows;
}

}  // namespace kelo
