#include <gtest/gtest.h>

#include <cstdlib>

// Tests talk to 127.0.0.1 only; a proxy from the environment must never see them.
int main(int argc, char** argv) {
  for (const char* v :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(v);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
