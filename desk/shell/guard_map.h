// Test builds started with KELO_TEST_GUARD_MAP="name=127.0.0.1:port[,...]"
// let the address guard reach a loopback fixture host under a public-looking
// name: the window tests' image host stands in for a real image server that
// way. Release builds never read the variable.
#pragma once

#include <string>
#include <vector>

#include "common/base/status.h"
#include "common/net/addr_guard.h"

namespace kelo::desk {

inline constexpr const char* kGuardMapEnv = "KELO_TEST_GUARD_MAP";

struct GuardMapEntry {
  std::string name;  // lower case
  std::string ip;
  int port = 0;
};

// Comma-separated "name=ip:port" entries; an empty text is no entry.
Result<std::vector<GuardMapEntry>> parseGuardMap(const std::string& text);

// Seams answering each mapped name with its own public-looking address and
// sending that address's connections to the entry; other names go to the
// system resolver.
GuardSeams guardMapSeams(const std::vector<GuardMapEntry>& entries);

// In a test build with the variable set: parses it and installs the seams.
// A malformed map is an error, so a test never silently reaches the world.
Status applyGuardMapFromEnv(bool testBuild);

}  // namespace kelo::desk
