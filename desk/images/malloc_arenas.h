// The allocator's arenas of the desktop process, limited once at start.
#pragma once

namespace kelo::desk {

// Caps glibc's malloc arenas at one per hardware thread (at least two). The
// default, eight per core, lets the image worker's hundreds of slot threads
// spread megabyte buffers over 64 arenas, each keeping its freed pages: the
// resident size then far exceeds what is live. Call before threads start;
// thread-safe, and a later call changes nothing.
void limitMallocArenas();

}  // namespace kelo::desk
