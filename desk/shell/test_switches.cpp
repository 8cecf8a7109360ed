/*
 * Looks at the environment only when testBuild is true; an unset or empty variable, or "true",
 * counts as off.
 */
#include "desk/shell/test_switches.h"

#include <cstdlib>
#include <cstring>

#include "desk/shell/build_settings.h"

namespace kelo::desk {

bool testSwitchOn(bool testBuild, const char* name) {
  if (!testBuild) return false;
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

bool testSwitchOn(const char* name) { return testSwitchOn(build::kTestOverrides, name); }

}  // namespace kelo::desk
