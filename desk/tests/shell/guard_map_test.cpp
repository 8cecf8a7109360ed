/*
 * Checks the parser of a name-to-endpoint list and the two hooks built from its entries. The hooks
 * are tested as a pair: the address that lookup gives for a name is handed to retarget, which must
 * turn it into that name's own ip and port. The last test goes through the environment variable
 * instead and ends by resetting the installed seams, so that later tests start without a map.
 */
#include "desk/shell/guard_map.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace kelo::desk {
namespace {

TEST(GuardMap, ParsesEntriesAndRefusesMalformedOnes) {
  struct Case {
    const char* text;
    bool ok;
    size_t entries;
  } cases[] = {
      {"", true, 0},
      {"img.fixture.test=127.0.0.1:8123", true, 1},
      {" A.Test = 127.0.0.1 : 1 , b.test=127.0.0.1:65535,", true, 2},
      {"img.fixture.test", false, 0},
      {"img.fixture.test=127.0.0.1", false, 0},
      {"=127.0.0.1:80", false, 0},
      {"a=:80", false, 0},
      {"a=127.0.0.1:0", false, 0},
      {"a=127.0.0.1:65536", false, 0},
      {"a=127.0.0.1:8x", false, 0},
      {"a=127.0.0.1:80,broken", false, 0},
  };
  // Blanks around a name, ip or port are dropped and a trailing comma adds no entry, but one bad
  // entry fails the whole list, even after a good one.
  for (const Case& c : cases) {
    Result<std::vector<GuardMapEntry>> r = parseGuardMap(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok()) {
      EXPECT_EQ(r->size(), c.entries) << c.text;
    }
  }
  Result<std::vector<GuardMapEntry>> r = parseGuardMap(" A.Test = 127.0.0.1 : 1 , b.test=127.0.0.1:65535");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].name, "a.test");
  EXPECT_EQ((*r)[0].ip, "127.0.0.1");
  EXPECT_EQ((*r)[0].port, 1);
  EXPECT_EQ((*r)[1].port, 65535);
}

// Each mapped name answers its own public address, and only that address is
// sent to the entry; a mapped name is never judged internal by the guard.
TEST(GuardMap, SeamsSendEachNameToItsOwnEntry) {
  GuardSeams s = guardMapSeams({{"a.test", "127.0.0.1", 1001}, {"b.test", "127.0.0.2", 1002}});
  Result<std::vector<std::string>> a = s.lookup("A.TEST");
  Result<std::vector<std::string>> b = s.lookup("b.test");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(a->size(), 1u);
  ASSERT_EQ(b->size(), 1u);
  // Retarget sees only an ip and a port, so two names sharing one address could not be told apart.
  EXPECT_NE(a->front(), b->front());
  EXPECT_FALSE(isBlockedProxyIP(a->front()));

  struct Case {
    std::string ip;
    std::string wantIp;
    int wantPort;
  } cases[] = {{a->front(), "127.0.0.1", 1001}, {b->front(), "127.0.0.2", 1002}, {"8.8.8.8", "8.8.8.8", 443}};
  for (const Case& c : cases) {
    std::string ip = c.ip;
    int port = 443;
    s.retarget(ip, port);
    EXPECT_EQ(ip, c.wantIp) << c.ip;
    EXPECT_EQ(port, c.wantPort) << c.ip;
  }
  // Another name goes to the system resolver, unmapped.
  Result<std::vector<std::string>> other = s.lookup("localhost");
  if (other.ok()) {
    for (const std::string& ip : *other) EXPECT_NE(ip, a->front());
  }
}

TEST(GuardMap, OnlyATestBuildReadsTheVariable) {
  ::setenv(kGuardMapEnv, "broken", 1);
  // The same broken text is ignored with false and refused with true.
  EXPECT_TRUE(applyGuardMapFromEnv(false).ok());
  EXPECT_FALSE(applyGuardMapFromEnv(true).ok());
  ::unsetenv(kGuardMapEnv);
  EXPECT_TRUE(applyGuardMapFromEnv(true).ok());
  setGuardSeams({});
}

}  // namespace
}  // namespace kelo::desk
