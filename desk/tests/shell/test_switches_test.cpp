/*
 * Checks that testSwitchOn answers true only for a test build whose variable holds exactly "1".
 */
#include "desk/shell/test_switches.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace kelo::desk {
namespace {

// A release build never lets the environment allow automation.
TEST(TestSwitches, OnlyATestBuildWithExactlyOneOpensTheDoor) {
  struct Case {
    bool testBuild;
    const char* value;  // nullptr: unset
    bool on;
  } cases[] = {
      {false, "1", false},   {true, "1", true}, {true, "0", false},
      {true, "true", false}, {true, "", false}, {true, nullptr, false},
  };
  for (const Case& c : cases) {
    // The null case has to remove the variable, because the case before it left an empty string
    // set, which is a different state.
    if (c.value)
      ::setenv(kWebDriverEnv, c.value, 1);
    else
      ::unsetenv(kWebDriverEnv);
    EXPECT_EQ(testSwitchOn(c.testBuild, kWebDriverEnv), c.on) << c.testBuild << " " << (c.value ? c.value : "unset");
  }
  ::unsetenv(kWebDriverEnv);
}

}  // namespace
}  // namespace kelo::desk
