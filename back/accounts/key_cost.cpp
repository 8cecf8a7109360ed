/*
 * Picks the PBKDF2 iteration count; the environment is read on each call, but its text counts only
 * in builds that define KELO_TEST_OVERRIDES.
 */
#include "back/accounts/key_cost.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "back/accounts/users.h"

namespace kelo {
namespace {

// Defined by the build for test builds only (the top-level CMakeLists.txt).
#ifdef KELO_TEST_OVERRIDES
constexpr bool kTestBuild = true;
#else
constexpr bool kTestBuild = false;
#endif

}  // namespace

int keyIterations(bool testBuild, const char* setting) {
  if (!testBuild || setting == nullptr) return kPbkdf2Iter;
  const char* end = setting + std::strlen(setting);
  int n = 0;
  auto [at, ec] = std::from_chars(setting, end, n);
  // The whole text must be the number: "1000x" stops before the end and gives the full count.
  if (ec != std::errc() || at != end || n < 1 || n > kPbkdf2Iter) return kPbkdf2Iter;
  return n;
}

int keyIterations() { return keyIterations(kTestBuild, std::getenv(kKeyIterationsEnv)); }

}  // namespace kelo
