// Starting another program: argv as given, no shell, the environment
// inherited, not waited for. Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/base/status.h"

namespace kelo::desk {

// Runs exe with argv[0] = exe followed by args. Answers the child's pid.
Result<pid_t> spawnProgram(const std::string& exe, const std::vector<std::string>& args = {});

}  // namespace kelo::desk
