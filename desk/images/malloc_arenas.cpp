/*
 * Sets glibc's arena cap once per process; hardware_concurrency() may answer 0 when unknown, which
 * also becomes two.
 */
#include "desk/images/malloc_arenas.h"

#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace kelo::desk {

void limitMallocArenas() {
  static std::once_flag once;
  std::call_once(once,
                 [] { mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency()))); });
}

}  // namespace kelo::desk
