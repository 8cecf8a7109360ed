// The tail-code rule on its own: which trailing tokens are model codes, and
// how many of them a title loses.
#include <gtest/gtest.h>

#include "common/text/tail_code.h"

namespace kelo {
namespace {

TEST(TailCode, JunkTokens) {
  for (const char* yes : {"AB12", "10a", "a1b2c3d4e5f6", "1x"}) EXPECT_TRUE(isTailJunkToken(yes)) << yes;
  for (const char* no :
       {"ABCD", "1234", "64GB", "64gb", "5000mAh", "10A", "X200", "2pcs", "A", "a1b2c3d4e5f6g", "背1", "AB-12", ""})
    EXPECT_FALSE(isTailJunkToken(no)) << no;
}

TEST(TailCode, CleanTitles) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"背包 AB12", "背包"},
      {"背包 A1B2\tCD34", "背包"},           // every trailing code goes
      {"背包 AB12 64GB", "背包 AB12 64GB"},  // a kept token stops the cut
      {"AB12", "AB12"},                      // a single token always stays
      {"AB12 CD34", "AB12"},                 // something stays before the codes
      {"  背包  ", "  背包  "},              // untrimmed when nothing goes
      {"背包 AB12  ", "背包"},               // trimmed once something goes
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanTailCode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelo
