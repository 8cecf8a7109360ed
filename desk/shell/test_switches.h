// Doors only test builds open, from the environment: WebDriver automation of
// the window (KELO_WEBDRIVER=1) and the methods only tests bind
// (KELO_TEST_METHODS=1). A release build opens none of them, whatever its
// environment says.
#pragma once

namespace kelo::desk {

inline constexpr const char* kWebDriverEnv = "KELO_WEBDRIVER";
inline constexpr const char* kTestMethodsEnv = "KELO_TEST_METHODS";

// testBuild and the variable name is exactly "1".
bool testSwitchOn(bool testBuild, const char* name);
// testSwitchOn for this build.
bool testSwitchOn(const char* name);

}  // namespace kelo::desk
