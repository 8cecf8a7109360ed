// The window's two hooks.
//
// DESIGN: startup runs on the main thread and returns at once, so the page
// paints while the backend starts. A starter thread runs the image-server and
// start steps in order; each background step has a thread of its own that
// waits for the starter first (the watchdog must not start a second backend
// beside the first); the shortcut writer needs nobody. shutdown sets stopping_
// under the write lock before anything is stopped, so a watchdog that checks
// stopping() never restarts what is being stopped, and adoptServer refuses a
// backend started meanwhile; the background threads are joined when App goes.
#include <future>
#include <memory>

#include "common/base/log.h"
#include "desk/app/app.h"
#include "desk/shell/paths.h"
#include "desk/shell/shortcut.h"

namespace kelo::desk {
namespace {

void runSteps(const std::vector<LifecycleStep>& steps) {
  for (const LifecycleStep& step : steps)
    if (step.run) step.run();
}

}  // namespace

void App::startup(Shell& shell) {
  shell_ = &shell;
  logLine("【startup】OnStartup 触发，准备启动图床");
  auto started = std::make_shared<std::promise<void>>();
  std::shared_future<void> afterStart = started->get_future().share();
  background_.emplace_back([this, started] {
    runSteps(lifecycle_.imageServer);
    logLine("【startup】图床已启动");
    runSteps(lifecycle_.onStart);
    started->set_value();
  });
  for (const LifecycleStep& step : lifecycle_.inBackground) {
    if (!step.run) continue;
    background_.emplace_back([run = step.run, afterStart] {
      afterStart.wait();
      run();
    });
  }
  background_.emplace_back([this] { createDesktopShortcut(paths_, desktopDir()); });
  logLine("【startup】startup 返回");
}

void App::shutdown() {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
  }
  runSteps(lifecycle_.onStop);
}

}  // namespace kelo::desk
