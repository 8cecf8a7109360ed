// kelo-desktop: the GTK window shell handed to the start-up sequence.
#include "desk/platform/gtk_shell.h"
#include "desk/startup.h"

int main(int argc, char** argv) {
  kelo::desk::GtkShell shell;
  return kelo::desk::runDesktop(argc, argv, shell);
}
