// Placeholder until the window layer lands.
#include "desk/platform/shell.h"
