// How many PBKDF2 iterations a password hash costs. Always kPbkdf2Iter, except
// in builds made with the tests: there KELO_TEST_KEY_ITERATIONS (a count from 1
// to kPbkdf2Iter) lowers it for the tests that do not measure it, since one
// full derivation takes about half a second under AddressSanitizer. Release
// builds never read the setting. Pure functions; thread-safe.
#pragma once

namespace kelo {

inline constexpr const char* kKeyIterationsEnv = "KELO_TEST_KEY_ITERATIONS";

// The count for a build that reads test overrides (testBuild) or not, given the
// setting's text (null when unset). Text that is not such a count is ignored.
int keyIterations(bool testBuild, const char* setting);
// This build's count, read from the environment on each call.
int keyIterations();

}  // namespace kelo
