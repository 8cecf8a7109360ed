// Placeholder until the start-up sequence lands: App, bridge, window.
#include "desk/startup.h"

#include "desk/app.h"
#include "desk/bridge.h"

namespace kelo::desk {

int runDesktop(int, char**, Shell& shell) {
  App app(defaultDataPaths(), "");
  Bridge bridge([&shell](std::function<void()> task) { shell.post(std::move(task)); });
  app.bind(bridge);
  WindowSpec spec;
  spec.title = kAppName;
  spec.webDataDir = app.paths().webDataDir();
  WindowHost host;
  host.bridge = &bridge;
  host.startup = [&] { app.startup(shell); };
  host.shutdown = [&] { app.shutdown(); };
  Status st = shell.runWindow(spec, host);
  bridge.close();
  return st.ok() ? 0 : 1;
}

}  // namespace kelo::desk
