// The program's entry: debug log, update helper, fixed location, single
// instance, App, window, hooks. Answers the exit code; main only builds the
// window shell and calls it.
#pragma once

#include "desk/platform/shell.h"

namespace kelo::desk {

int runDesktop(int argc, char** argv, Shell& shell);

}  // namespace kelo::desk
