// The library's rows: the columns the router, the authentication step and the
// body cap read, as the table held them before the rows moved here.
#include "back/library/library_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelo {
namespace {

struct Row {
  std::string method, pattern;
  Access access;
  size_t bodyCap;
  bool cloud;
};

TEST(LibraryRoutes, EveryRowKeepsItsColumnsAndHasNoHandlerWithoutAContext) {
  const std::vector<Row> want = {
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
  const std::vector<Route> rows = libraryRoutes(nullptr);
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].method + " " + want[i].pattern);
    EXPECT_EQ(rows[i].method, want[i].method);
    EXPECT_EQ(rows[i].pattern, want[i].pattern);
    EXPECT_EQ(rows[i].access, want[i].access);
    EXPECT_EQ(rows[i].bodyCap, want[i].bodyCap);
    EXPECT_EQ(rows[i].cloud, want[i].cloud);
    EXPECT_FALSE(rows[i].handler);
  }
}

}  // namespace
}  // namespace kelo
