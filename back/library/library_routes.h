// The product library's routes and the context their handlers work on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "back/frame/route.h"

namespace kelo {

class Clock;
class Store;
struct Product;

// What GET ?riskReview=1 adds after the product's own keys: the AI
// reviewer's context lines and its token. Thread-compatible value type.
struct RiskReviewExtras {
  std::vector<std::string> reviewContext;
  std::string riskToken;
};

// Refers to the server's own members, so a store opened or replaced after the
// routes are built is the one the handlers see. Thread-safe: the store guards
// itself; the rest is constant once serving begins.
struct LibraryContext {
  const std::shared_ptr<Store>& store;
  const Clock* const& clock;        // the time of created and edited products
  const std::string& generatedDir;  // generated images, purged with their product
  // The image proxy's disk-cache file of an outside image address, likewise
  // purged; empty or null: not cached.
  std::function<std::string(std::string_view imageURL)> cachedImagePath;
  // What ?riskReview=1 adds (risk/risk_review.h); null: the product alone.
  std::function<RiskReviewExtras(const Product& p)> riskReview;
};

// A null context: rows without handlers.
std::vector<Route> folderRoutes(LibraryContext* c);            // folder_routes.cpp
std::vector<Route> productRoutes(LibraryContext* c);           // product_routes.cpp
std::vector<Route> batchEditRoutes(LibraryContext* c);         // batch_edit_routes.cpp
std::vector<Route> reviewedCategoryRoutes(LibraryContext* c);  // reviewed_categories_routes.cpp

// Every route of the library, in table order.
std::vector<Route> libraryRoutes(LibraryContext* c);

}  // namespace kelo
