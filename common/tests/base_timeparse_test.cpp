// Reading RFC 3339 times.
#include <gtest/gtest.h>

#include "common/base/timeparse.h"

namespace kelo {
namespace {

TEST(ParseRFC3339, ReadsOffsetsAndFractions) {
  using std::chrono::nanoseconds;
  const SysTime base = fromUnixMillis(1'765'787'309'000);  // 2025-12-15T08:28:29Z
  struct Case {
    const char* text;
    SysTime want;
  } cases[] = {
      {"2025-12-15T08:28:29Z", base},
      {"2025-12-15T16:28:29+08:00", base},
      {"2025-12-15T02:58:29-05:30", base},
      {"2025-12-15T08:28:29.5Z", base + nanoseconds(500'000'000)},
      {"2025-12-15T08:28:29.000000001Z", base + nanoseconds(1)},
      {"2025-12-15T08:28:29.1234567899+00:00", base + nanoseconds(123'456'789)},
      {"2024-02-29T00:00:00Z", fromUnixMillis(1'709'164'800'000)},
      {"1969-12-31T23:59:59Z", fromUnixMillis(-1000)},
  };
  for (const Case& c : cases) {
    std::optional<SysTime> t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
  }
  EXPECT_EQ(parseRFC3339(formatRFC3339(base)), base);
}

TEST(ParseRFC3339, RefusesWhatIsNotRFC3339) {
  for (const char* text : {"",
                           "yesterday",
                           "2025-12-15",
                           "2025-12-15T08:28:29",
                           "2025-12-15 08:28:29Z",
                           "2025-12-15t08:28:29Z",
                           "2025-12-15T08:28:29z",
                           "2025-12-15T08:28:29.Z",
                           "2025-12-15T08:28:29+0800",
                           "2025-12-15T08:28:29+08",
                           "2025-12-15T08:28:29Z ",
                           " 2025-12-15T08:28:29Z",
                           "2025-13-15T08:28:29Z",
                           "2025-02-29T08:28:29Z",
                           "2025-12-32T08:28:29Z",
                           "2025-12-15T24:00:00Z",
                           "2025-12-15T08:60:29Z",
                           "2025-12-15T08:28:60Z",
                           "2025-12-15T08:28:29+24:00",
                           "2025-12-15T08:28:29+08:60",
                           "25-12-15T08:28:29Z",
                           "2025-1-15T08:28:29Z",
                           "+025-12-15T08:28:29Z"})
    EXPECT_FALSE(parseRFC3339(text)) << text;
}

}  // namespace
}  // namespace kelo
