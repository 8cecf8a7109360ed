// kelo-desktop: the GTK window shell handed to the start-up sequence, with the
// backend and extension this build carries.
#include "desk/backend_launch.h"
#include "desk/embedded_payloads.h"
#include "desk/image_server.h"
#include "desk/malloc_arenas.h"
#include "desk/pdd_driver.h"
#include "desk/platform/gtk_shell.h"
#include "desk/startup.h"
#include "desk/update.h"

int main(int argc, char** argv) {
  kelo::desk::limitMallocArenas();
  kelo::desk::GtkShell shell;
  return kelo::desk::runDesktop(argc, argv, shell, [](kelo::desk::App& app) {
    kelo::desk::LauncherOptions options;
    options.payloads = kelo::desk::builtInPayloads();
    kelo::desk::installBackendLifecycle(app, std::move(options));
    kelo::desk::installImageServer(app);
    kelo::desk::installUpdateLifecycle(app);
    kelo::desk::DriverOptions drivers;
    drivers.payloads = kelo::desk::builtInPayloads();
    kelo::desk::installPddDrivers(app, std::move(drivers));
  });
}
