// Time: an injectable clock, and the text forms the stored records use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace kelo {

using SysTime = std::chrono::system_clock::time_point;

// Thread-safe. Handlers and stores read the time only through a Clock so tests
// can move it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;
};

// The real wall clock.
const Clock& systemClock();

// A clock that stands still until a test moves it. Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SysTime start);
  SysTime now() const override;
  void set(SysTime t);
  void advance(std::chrono::nanoseconds d);

 private:
  std::atomic<int64_t> nanos_;
};

int64_t unixMillis(SysTime t);
SysTime fromUnixMillis(int64_t ms);

// RFC 3339 with the local offset, whole seconds: "2026-12-15T16:28:29+08:00"
// ("Z" when the local zone is UTC).
std::string formatRFC3339(SysTime t);
// The same with the fractional seconds, trailing zeros removed.
std::string formatRFC3339Nano(SysTime t);
// UTC with the fractional seconds, trailing zeros removed, and "Z":
// "2026-01-05T08:09:10.25Z" (no point when the fraction is zero).
std::string formatRFC3339NanoUTC(SysTime t);

// A duration in the short unit notation of the timing log lines:
// "0s", "850ns", "12.5µs", "1.503ms", "2.1s", "1m2.5s", "1h0m0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace kelo
