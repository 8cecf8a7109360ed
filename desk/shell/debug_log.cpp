#include "desk/shell/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/files.h"

namespace kelo::desk {

Status redirectLogTo(const std::string& path) {
  // Opened here rather than through file_write.h: the descriptor is handed to
  // the process as its standard error, not written by us.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return osError("stat", path, err);
  }
  if (st.st_size > kDebugLogMaxBytes && ::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    return osError("truncate", path, err);
  }
  if (::dup2(fd, STDERR_FILENO) < 0) {
    int err = errno;
    ::close(fd);
    return osError("dup2", path, err);
  }
  ::close(fd);
  return Status::OK();
}

}  // namespace kelo::desk
