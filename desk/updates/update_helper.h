// The same executable run as its own update helper ("--update-apply
// <target>"): it replaces the target with itself and starts it again with
// "--update-restart". Answers the process's exit code.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/base/status.h"

namespace kelo::desk {

inline constexpr int kHelperCopyTries = 20;
// The old window quits 500 ms after starting us.
inline constexpr std::chrono::milliseconds kHelperFirstWait{1500};
inline constexpr std::chrono::milliseconds kHelperRetryWait{500};

struct UpdateApplyDeps {
  std::function<std::string()> ownPath;  // "" when unknown
  std::function<void(std::chrono::milliseconds)> sleep;
  // Replaces dst with src whole (through a temporary file).
  std::function<Status(const std::string& src, const std::string& dst)> copy;
  std::function<Status(const std::string& exe, const std::vector<std::string>& args)> start;
};

// The real ones: /proc/self/exe, a plain sleep, copyFile, posix_spawn.
UpdateApplyDeps defaultUpdateApplyDeps();

int runUpdateApplyWith(const std::string& target, const UpdateApplyDeps& deps);
int runUpdateApply(const std::string& target);

}  // namespace kelo::desk
