#include "desk/backend/version.h"

#include <gtest/gtest.h>

namespace kelo::desk {
namespace {

TEST(VersionCmpTest, ComparesDottedPartsAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.0.10", "1.0.9", 1},  // numbers, not texts
      {"1.0.9", "1.0.10", -1},
      {"2", "2.0.0", 0},  // missing parts are 0
      {"2.0.1", "2", 1},
      {"1.a", "1.0", 0},  // a part that is not a number is 0
      {"1.2b", "1.2", -1},
      {" 1.2 ", "1. 2", 0},  // the text and each part trimmed
      {"", "0", 0},
      {"1.99999999999999999999", "1.0", 0},  // out of range: not a number
      {"10.0", "9.9.9", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versionCmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace kelo::desk
