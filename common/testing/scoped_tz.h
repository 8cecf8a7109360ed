// Time helpers for tests: a process-wide time zone for one scope, and instants
// from Unix seconds.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/base/timeutil.h"

namespace kelo::testing {

// Sets TZ for its lifetime and restores the previous zone. Not thread-safe:
// the zone is process-wide.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

inline SysTime at(int64_t unixSeconds, int64_t nanos = 0) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(unixSeconds) +
                                                               std::chrono::nanoseconds(nanos)));
}

}  // namespace kelo::testing
