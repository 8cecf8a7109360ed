// The collection's rows: the columns the router, the authentication step, the
// body cap and the cloud forwarding read, as the table held them before the
// rows moved here.
#include "back/collect/collect_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "back/testing/route_rows.h"

namespace kelo {
namespace {

TEST(CollectRoutes, EveryRowKeepsItsColumnsAndHasNoHandlerWithoutAContext) {
  const std::vector<ExpectedRow> want = {
      {"POST", "/api/v1/collection/submit", Access::kLogin, 8 * MiB, false},
      {"GET", "/api/v1/collect/tasks", Access::kLogin, 0, false},
      {"PUT", "/api/v1/collect/tasks", Access::kLogin, 4 * MiB, false},
      {"POST", "/api/v1/collect/log", Access::kLogin, 1 * MiB, true},
      {"POST", "/api/v1/collect/state", Access::kLogin, 16 * MiB, false},
      {"GET", "/api/v1/collect/state", Access::kLogin, 0, false},
      {"POST", "/api/v1/pdd/goods-info", Access::kLogin, 1 * MiB, false},
  };
  expectRows(collectRoutes(nullptr), want);
}

}  // namespace
}  // namespace kelo
