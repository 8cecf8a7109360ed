// The library's rows: the columns the router, the authentication step and the
// body cap read, as the table held them before the rows moved here.
#include "back/library/library_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "back/testing/route_rows.h"

namespace kelo {
namespace {

// Building the table without a context needs no store or server, so the test looks at the rows
// alone and calls no handler.
TEST(LibraryRoutes, EveryRowKeepsItsColumnsAndHasNoHandlerWithoutAContext) {
  // The rows follow the order in which libraryRoutes joins its parts, so the five folder rows come
  // last. Their body cap is 1 MiB where the handler decodes a body (create, rename, move) and 0
  // for list and delete, which read none. A change to a folder row's method, path, access or cap
  // has to be made here as well.
  const std::vector<ExpectedRow> want = {
      {"POST", "/api/v1/products", Access::kLogin, 8 * MiB, false},
      {"POST", "/api/v1/products/batch-restore", Access::kLogin, 8 * MiB, false},
      {"GET", "/api/v1/products", Access::kLogin, 0, false},
      {"POST", "/api/v1/products/logistics", Access::kLogin, 1 * MiB, false},
      {"GET", "/api/v1/products/{id}", Access::kLogin, 0, false},
      {"PUT", "/api/v1/products/{id}", Access::kLogin, 8 * MiB, false},
      {"POST", "/api/v1/products/{id}/restore", Access::kLogin, 0, false},
      {"DELETE", "/api/v1/products/{id}", Access::kLogin, 0, false},
      {"GET", "/api/v1/trash", Access::kLogin, 0, false},
      {"POST", "/api/v1/trash/{id}/restore", Access::kLogin, 0, false},
      {"POST", "/api/v1/trash/empty", Access::kLogin, 0, false},
      {"POST", "/api/v1/products/batch", Access::kLogin, 8 * MiB, false},
      {"POST", "/api/v1/products/batch-delete-below-price", Access::kLogin, 8 * MiB, false},
      {"POST", "/api/v1/products/reviewed-categories", Access::kLogin, 4 * MiB + 1, false},
      {"GET", "/api/v1/folders", Access::kLogin, 0, false},
      {"POST", "/api/v1/folders", Access::kLogin, 1 * MiB, false},
      {"PUT", "/api/v1/folders/{id}", Access::kLogin, 1 * MiB, false},
      {"PUT", "/api/v1/folders/{id}/move", Access::kLogin, 1 * MiB, false},
      {"DELETE", "/api/v1/folders/{id}", Access::kLogin, 0, false},
  };
  expectRows(libraryRoutes(nullptr), want);
}

}  // namespace
}  // namespace kelo
