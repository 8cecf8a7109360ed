#include "desk/startup.h"

#include <thread>

#include "common/base/files.h"
#include "common/base/log.h"
#include "desk/app/app.h"
#include "desk/listing/category/candidates.h"
#include "desk/methods.h"
#include "desk/shell/bridge.h"
#include "desk/shell/build_settings.h"
#include "desk/shell/cloud_base.h"
#include "desk/shell/debug_log.h"
#include "desk/shell/fixedlocation.h"
#include "desk/shell/guard_map.h"
#include "desk/shell/singleinstance.h"
#include "desk/shell/spawn.h"
#include "desk/updates/update_helper.h"

namespace kelo::desk {
namespace {

void openDebugLog(const DataPaths& paths) {
  Status st = makeDirs(paths.root, 0700);
  if (st.ok()) st = redirectLogTo(paths.debugLogPath());
  // Standard error is still where log lines go, so the reason is seen there.
  if (!st.ok()) logf("【启动】打开 debug.log 失败：{}", st.message());
}

}  // namespace

StartArgs parseStartArgs(const std::vector<std::string>& args) {
  StartArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--update-restart") out.updateRestart = true;
    if (args[i] == "--update-apply" && i + 1 < args.size() && !out.updateApply) out.updateApply = args[i + 1];
  }
  return out;
}

StartupDeps defaultStartupDeps() {
  StartupDeps d;
  d.paths = defaultDataPaths();
  d.cloudBaseUrl = cloudBaseUrl();
  d.ownPath = ownExecutablePath;
  d.start = [](const std::string& exe) -> Status {
    Result<pid_t> pid = spawnProgram(exe);
    return pid.ok() ? Status::OK() : pid.status();
  };
  d.retryWait = [] { std::this_thread::sleep_for(kUpdateRestartWait); };
  d.updateHelper = runUpdateApply;
  return d;
}

int runDesktopWith(const std::vector<std::string>& args, Shell& shell, const StartupDeps& deps) {
  const DataPaths& paths = deps.paths;
  openDebugLog(paths);
  logLine("【启动】main() 开始");
  // The program's read-only tables; a broken English-name table stops it here.
  if (Status st = initCategoryTables(); !st.ok()) {
    logf("【启动】{}", st.message());
    return 1;
  }

  const StartArgs start = parseStartArgs(args);
  if (start.updateApply) return deps.updateHelper(*start.updateApply);

  const int retries = start.updateRestart ? kUpdateRestartRetries : 0;
  auto takeLock = [&] { return acquireSingleInstance(paths, retries, deps.retryWait); };

  FixedLocationDeps fixed;
  fixed.ownPath = deps.ownPath;
  fixed.start = deps.start;
  fixed.lock = takeLock;
  fixed.notifyAlreadyRunning = [&] { notifyAlreadyRunning(shell); };
  if (ensureFixedLocation(paths, fixed) != FixedLocation::kRunHere) return 0;

  InstanceLock lock = takeLock();
  if (lock.refused()) {
    notifyAlreadyRunning(shell);
    return 0;
  }

  int code = 0;
  {
    App app(paths, deps.cloudBaseUrl);
    if (deps.installLifecycle) deps.installLifecycle(app);
    Bridge bridge([&shell](std::function<void()> task) { shell.post(std::move(task)); });
    if (Status bound = bindMethods(app, bridge); !bound.ok()) {
      logf("【启动】{}", bound.message());
      return 1;
    }

    WindowSpec spec;
    spec.title = kAppName;
    spec.width = 1360;
    spec.height = 900;
    spec.minWidth = 1080;
    spec.minHeight = 700;
    spec.webDataDir = paths.webDataDir();
    WindowHost host;
    host.bridge = &bridge;
    host.startup = [&] { app.startup(shell); };
    host.shutdown = [&] { app.shutdown(); };
    // A followed link obeys the page's own rules for opening links.
    host.openLink = [&](const std::string& url) {
      Status opened = app.OpenBrowser(url);
      if (!opened.ok()) logf("【启动】打开链接失败：{}", opened.message());
    };
    Status st = shell.runWindow(spec, host);
    bridge.close();
    if (!st.ok()) {
      logf("【启动】窗口运行失败：{}", st.message());
      code = 1;
    }
  }
  lock.release();
  return code;
}

int runDesktop(int argc, char** argv, Shell& shell, std::function<void(App&)> installLifecycle) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (Status st = applyGuardMapFromEnv(build::kTestOverrides); !st.ok()) {
    logf("【启动】{}", st.message());
    return 1;
  }
  StartupDeps deps = defaultStartupDeps();
  deps.installLifecycle = std::move(installLifecycle);
  return runDesktopWith(args, shell, deps);
}

}  // namespace kelo::desk
