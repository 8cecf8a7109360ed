// The product library's routes and the context their handlers work on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "back/frame/route.h"

namespace kelo {

class Clock;
class Store;

// Refers to the server's own members, so a store opened or replaced after the
// routes are built is the one the handlers see. Thread-safe: the store guards
// itself; the rest is constant once serving begins.
struct LibraryContext {
  const std::shared_ptr<Store>& store;
  const Clock* const& clock;        // the time of created and edited products
  const std::string& generatedDir;  // generated images, purged with their product
  const std::string& imgCacheDir;   // the image proxy's disk cache, likewise
};

// A null context: rows without handlers.
std::vector<Route> folderRoutes(LibraryContext* c);            // folder_routes.cpp
std::vector<Route> productRoutes(LibraryContext* c);           // product_routes.cpp
std::vector<Route> batchEditRoutes(LibraryContext* c);         // batch_edit_routes.cpp
std::vector<Route> reviewedCategoryRoutes(LibraryContext* c);  // reviewed_categories_routes.cpp

// Every route of the library, in table order.
std::vector<Route> libraryRoutes(LibraryContext* c);

}  // namespace kelo
