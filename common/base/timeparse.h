// Reading the RFC 3339 times that the stores hold.
#pragma once

#include <optional>
#include <string_view>

#include "common/base/timeutil.h"

namespace kelo {

// "2026-12-15T16:28:29+08:00", "…Z", "…-05:30", with optional fractional
// seconds ("…29.25Z"; digits past the ninth are cut). Upper-case "T" and "Z"
// only, every field within its calendar range (second 0..59), offset hours
// 0..23 and minutes 0..59. Anything else gives nullopt. Pure; thread-safe.
std::optional<SysTime> parseRFC3339(std::string_view text);

}  // namespace kelo
