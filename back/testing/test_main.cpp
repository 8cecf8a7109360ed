#include <gtest/gtest.h>

#include <cstdlib>

// Tests talk to 127.0.0.1 only; a proxy from the environment must never see them.
int main(int argc, char** argv) {
  for (const char* v :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(v);
  // Password hashes at a thousandth of their cost, here and in the programs the
  // tests start, unless the caller chose a count; the cost has its own tests.
  setenv("KELO_TEST_KEY_ITERATIONS", "100", 0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
