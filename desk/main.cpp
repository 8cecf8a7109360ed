// kelo-desktop: the GTK window shell handed to the start-up sequence, with the
// backend and extension this build carries.
#include "desk/backend/backend_launch.h"
#include "desk/backend/embedded_payloads.h"
#include "desk/drivers/pdd_driver.h"
#include "desk/images/image_server.h"
#include "desk/images/malloc_arenas.h"
#include "desk/shell/platform/gtk_shell.h"
#include "desk/startup.h"
#include "desk/updates/update.h"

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
