// The program's entry: debug log, update helper, fixed location, single
// instance, App, window, hooks. Answers the exit code; main only builds the
// window shell and calls it. Runs on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/base/status.h"
#include "desk/shell/paths.h"
#include "desk/shell/platform/shell.h"

namespace kelo::desk {

class App;

// installLifecycle: what the real program adds to App's hooks (the backend).
int runDesktop(int argc, char** argv, Shell& shell, std::function<void(App&)> installLifecycle = {});

// The arguments that count; anything else is ignored.
struct StartArgs {
  // The target of the first "--update-apply" that has one after it.
  std::optional<std::string> updateApply;
  // "--update-restart" anywhere: the old copy may still hold the lock.
  bool updateRestart = false;
};
// args: without the program name.
StartArgs parseStartArgs(const std::vector<std::string>& args);

// What the start-up reaches outside itself, so tests run it in-process.
struct StartupDeps {
  DataPaths paths;
  std::string cloudBaseUrl;
  // The running executable; "" when unknown.
  std::function<std::string()> ownPath;
  // Starts the fixed copy without arguments.
  std::function<Status(const std::string& exe)> start;
  // The pause before each retry of the lock after an update.
  std::function<void()> retryWait;
  // The update helper; answers the exit code.
  std::function<int(const std::string& target)> updateHelper;
  // Called once App is built, before the window; empty: nothing.
  std::function<void(App&)> installLifecycle;
};
// The real ones: the default data folder, /proc/self/exe, posix_spawn.
StartupDeps defaultStartupDeps();

// runDesktop with its outside pieces given. args: without the program name.
int runDesktopWith(const std::vector<std::string>& args, Shell& shell, const StartupDeps& deps);

}  // namespace kelo::desk
