// The backend program and the extension compiled into kelo-desktop (the
// kelo_desk_payloads library; the core and its tests never link it).
// Constant data: thread-safe.
#pragma once

#include "desk/backend/backend_launch.h"

namespace kelo::desk {

BackendPayloads builtInPayloads();

}  // namespace kelo::desk
