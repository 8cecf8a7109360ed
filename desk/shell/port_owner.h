// Which process listens on a local TCP port, from the kernel's socket tables:
// LISTEN rows of <proc>/net/tcp and tcp6, the socket's inode matched to a
// process through <proc>/<pid>/fd, the name from <proc>/<pid>/comm.
// Thread-safe: reads files only.
#pragma once

#include <string>

#include "common/base/status.h"

namespace kelo::desk {

struct PortOwner {
  int pid = 0;       // 0: nobody listens
  std::string name;  // the process's name; "PID <pid>" when it has none
};

// procRoot is a test seam: a fixture folder laid out like /proc. Errors: both
// socket tables unreadable, or a listener whose process cannot be seen (one of
// another user).
Result<PortOwner> findPortOwner(int port, const std::string& procRoot = "/proc");

}  // namespace kelo::desk
