/*
 * Joins the route lists of the library's four parts into one table, keeping their order and
 * passing a null context through.
 */
#include "back/library/library_routes.h"

namespace kelo {

std::vector<Route> libraryRoutes(LibraryContext* c) {
  std::vector<Route> rows;
  for (auto part : {productRoutes, batchEditRoutes, reviewedCategoryRoutes, folderRoutes})
    for (Route& r : part(c)) rows.push_back(std::move(r));
  return rows;
}

}  // namespace kelo
