#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "common/base/timeutil.h"
#include "common/testing/scoped_tz.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;

using testing::at;
using testing::ScopedTZ;

constexpr int64_t k20261215 = 1797323309;  // 2026-12-15T08:28:29Z

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  FakeClock clock(at(k20261215));
  EXPECT_EQ(clock.now(), at(k20261215));
  clock.advance(1500ms);
  EXPECT_EQ(clock.now(), at(k20261215, 1'500'000'000));
  clock.advance(-2s);
  EXPECT_EQ(clock.now(), at(k20261215 - 1, 500'000'000));
  clock.set(at(0));
  EXPECT_EQ(clock.now(), at(0));
  const Clock& real = systemClock();
  EXPECT_GT(real.now(), at(k20261215 - 365 * 86400 * 2));
}

TEST(ClockTest, UnixMillisRoundsTowardThePast) {
  EXPECT_EQ(unixMillis(at(k20261215, 999'999)), k20261215 * 1000);
  EXPECT_EQ(unixMillis(at(0, -1)), -1);
  EXPECT_EQ(unixMillis(fromUnixMillis(1797323309123)), 1797323309123);
  EXPECT_EQ(fromUnixMillis(-1), at(0, -1'000'000));
}

TEST(RFC3339Test, LocalOffsetAndUtc) {
  {
    ScopedTZ tz("Asia/Taipei");
    EXPECT_EQ(formatRFC3339(at(k20261215, 999'000'000)), "2026-12-15T16:28:29+08:00");
    EXPECT_EQ(formatRFC3339Nano(at(k20261215)), "2026-12-15T16:28:29+08:00");
    EXPECT_EQ(formatRFC3339Nano(at(k20261215, 500'000'000)), "2026-12-15T16:28:29.5+08:00");
    EXPECT_EQ(formatRFC3339Nano(at(k20261215, 123'456'789)), "2026-12-15T16:28:29.123456789+08:00");
    EXPECT_EQ(formatRFC3339Nano(at(k20261215, 1'000)), "2026-12-15T16:28:29.000001+08:00");
    // Before 1970 the second still rounds toward the past.
    EXPECT_EQ(formatRFC3339Nano(at(0, -1)), "1970-01-01T07:59:59.999999999+08:00");
  }
  {
    ScopedTZ tz("UTC");
    EXPECT_EQ(formatRFC3339(at(k20261215)), "2026-12-15T08:28:29Z");
    EXPECT_EQ(formatRFC3339Nano(at(k20261215, 10'000'000)), "2026-12-15T08:28:29.01Z");
  }
  {
    ScopedTZ tz("America/St_Johns");  // -03:30 in winter
    EXPECT_EQ(formatRFC3339(at(k20261215)), "2026-12-15T04:58:29-03:30");
  }
}

TEST(RFC3339Test, NanoUTCIgnoresTheLocalZone) {
  ScopedTZ tz("Asia/Taipei");
  struct Case {
    SysTime t;
    const char* want;
  };
  const Case cases[] = {
      {at(k20261215), "2026-12-15T08:28:29Z"},
      {at(k20261215, 250'000'000), "2026-12-15T08:28:29.25Z"},
      {at(k20261215, 123'456'789), "2026-12-15T08:28:29.123456789Z"},
      {at(k20261215, 1), "2026-12-15T08:28:29.000000001Z"},
      {at(1796083200 - 1, 999'000'000), "2026-11-30T23:59:59.999Z"},  // already Dec 1 in Taipei
      {at(0, -1), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339NanoUTC(c.t), c.want);
}

TEST(DurationTest, MatchesTheShortUnitNotation) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {12500ns, "12.5µs"},
      {1ms, "1ms"},
      {1503us, "1.503ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {2100ms, "2.1s"},
      {1s + 1ns, "1.000000001s"},
      {62500ms, "1m2.5s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {90min, "1h30m0s"},
      {-1500ms, "-1.5s"},
      {-850ns, "-850ns"},
      {-12500ns, "-12.5µs"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count() << "ns";
}

}  // namespace
}  // namespace kelo
