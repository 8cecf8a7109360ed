// The cost of a password hash: the real one wherever the test setting is not
// honoured, a lower one only where a test build is asked for it.
#include "back/accounts/key_cost.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "back/accounts/users.h"
#include "common/base/text.h"

namespace kelo {
namespace {

TEST(KeyCost, ReleaseBuildsKeepTheFullCostWhateverTheSettingSays) {
  EXPECT_EQ(kPbkdf2Iter, 100000);
  for (const char* setting : {static_cast<const char*>(nullptr), "1", "1000", "100000", "junk"})
    EXPECT_EQ(keyIterations(false, setting), kPbkdf2Iter) << (setting ? setting : "unset");
}

TEST(KeyCost, TestBuildsTakeOnlyACountBetweenOneAndTheFullCost) {
  struct Case {
    const char* setting;
    int want;
  };
  for (const Case& c :
       {Case{nullptr, kPbkdf2Iter}, Case{"1", 1}, Case{"1000", 1000}, Case{"100000", 100000}, Case{"0", kPbkdf2Iter},
        Case{"-5", kPbkdf2Iter}, Case{"100001", kPbkdf2Iter}, Case{"1000x", kPbkdf2Iter}, Case{"", kPbkdf2Iter},
        Case{" 10", kPbkdf2Iter}, Case{"99999999999", kPbkdf2Iter}})
    EXPECT_EQ(keyIterations(true, c.setting), c.want) << (c.setting ? c.setting : "unset");
}

// The stored hash is the derivation at this build's count, so a test build
// with the setting and one without it each verify what they wrote.
TEST(KeyCost, HashesAreDerivedAtThisBuildsCount) {
  const char* salt = "00112233445566778899aabbccddeeff";
  std::string raw;
  for (size_t i = 0; i < 32; i += 2) raw.push_back(static_cast<char>(std::stoi(std::string(salt + i, 2), nullptr, 16)));
  std::string hash = hashPassword("123456", salt);
  EXPECT_EQ(hash, hexLower(pbkdf2("123456", raw, keyIterations(), kPbkdf2Len)));
  EXPECT_TRUE(checkPassword("123456", salt, hash));
  EXPECT_FALSE(checkPassword("1234567", salt, hash));
}

}  // namespace
}  // namespace kelo
