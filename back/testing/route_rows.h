// Checks a subsystem's route rows against a literal list of what the router,
// the authentication step, the body cap and the cloud forwarding read.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "back/frame/route.h"

namespace kelo {

// Thread-compatible value type.
struct ExpectedRow {
  std::string method, pattern;
  Access access;
  size_t bodyCap;
  bool cloud = false;
};

// Rows built without a context must carry no handler.
inline void expectRows(const std::vector<Route>& rows, const std::vector<ExpectedRow>& want) {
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

}  // namespace kelo
