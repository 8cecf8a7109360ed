/*
 * Joins the route tables of the images subsystem into one list, keeping the order in which the
 * loop names them.
 */
#include "back/images/images_routes.h"

namespace kelo {

std::vector<Route> imagesRoutes(ImagesContext* c) {
  std::vector<Route> rows;
  for (auto part : {workerRoutes, genTaskRoutes, optimizeRoutes, watermarkRoutes, generatedImageRoutes,
                    imageUploadRoutes, imageProxyRoutes, diskRoutes})
    for (Route& r : part(c)) rows.push_back(std::move(r));
  return rows;
}

}  // namespace kelo
