// Dotted version texts as the extension and the embedded backend carry them.
// Thread-safe: pure functions.
#pragma once

#include <string_view>

// The desktop's built-in version: what CheckUpdate compares with the cloud's
// manifest and every report carries; the page shows it as "v" + this.
#define KELO_DESKTOP_VERSION "470"

namespace kelo::desk {

inline constexpr const char* kAppVersion = KELO_DESKTOP_VERSION;

// -1, 0 or 1 as a is older than, the same as or newer than b. Parts are read
// as decimal integers, a missing or non-numeric part as 0, so "1.2" equals
// "1.2.0" and "1.10" is newer than "1.9".
int versionCmp(std::string_view a, std::string_view b);

}  // namespace kelo::desk
