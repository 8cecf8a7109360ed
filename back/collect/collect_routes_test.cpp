// The collection's rows: the columns the router, the authentication step, the
// body cap and the cloud forwarding read, as the table held them before the
// rows moved here.
#include "back/collect/collect_routes.h"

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

TEST(CollectRoutes, EveryRowKeepsItsColumnsAndHasNoHandlerWithoutAContext) {
  const std::vector<Row> want = {
      {"POST", "/api/v1/collection/submit", Access::kLogin, 8 * MiB, false},
      {"GET", "/api/v1/collect/tasks", Access::kLogin, 0, false},
      {"PUT", "/api/v1/collect/tasks", Access::kLogin, 4 * MiB, false},
      {"POST", "/api/v1/collect/log", Access::kLogin, 1 * MiB, true},
      {"POST", "/api/v1/collect/state", Access::kLogin, 16 * MiB, false},
      {"GET", "/api/v1/collect/state", Access::kLogin, 0, false},
      {"POST", "/api/v1/pdd/goods-info", Access::kLogin, 1 * MiB, false},
  };
  const std::vector<Route> rows = collectRoutes(nullptr);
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
