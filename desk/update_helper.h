// The same executable run as its own update helper ("--update-apply
// <target>"): it replaces the target and starts it again. Answers the
// process's exit code.
#pragma once

#include <string>

namespace kelo::desk {

// Not built yet: logs one line and answers 1.
int runUpdateHelper(const std::string& target);

}  // namespace kelo::desk
