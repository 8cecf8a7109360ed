// The product library's routes and the context their handlers work on.
#pragma once

#include <memory>
#include <vector>

#include "back/frame/route.h"

namespace kelo {

class Store;

// Refers to the server's own members, so a store opened or replaced after the
// routes are built is the one the handlers see. Thread-safe: the store guards
// itself.
struct LibraryContext {
  const std::shared_ptr<Store>& store;
};

// The folder routes (folder_routes.cpp). A null context: rows without handlers.
std::vector<Route> folderRoutes(LibraryContext* c);

// Every route of the library, in table order.
std::vector<Route> libraryRoutes(LibraryContext* c);

}  // namespace kelo
