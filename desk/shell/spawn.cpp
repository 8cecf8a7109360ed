/*
 * Starts a program with posix_spawn and returns at once with its pid, leaving the wait to the
 * caller.
 */
#include "desk/shell/spawn.h"

#include <spawn.h>

#include "common/base/files.h"

extern char** environ;

namespace kelo::desk {

Result<pid_t> spawnProgram(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(exe);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into owned, which must stay unchanged until the spawn returns.
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno.
  int err = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
  if (err != 0) return osError("spawn", exe, err);
  return pid;
}

}  // namespace kelo::desk
