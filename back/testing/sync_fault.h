// Makes every flush of one file fail (EIO) for a scope, through the seam of
// common/base/file_write.h: the way to break a journal that is kept open, where
// a folder in place of a ".tmp" file does not reach. Install only while the
// test controls which threads write; one at a time.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "common/base/file_write.h"

namespace kelo::testing {

class SyncFault {
 public:
  // `name`: the file's name, e.g. "products.journal".
  explicit SyncFault(std::string name) {
    suffix() = "/" + std::move(name);
    old_ = file_write_seam::exchangeSync(&failing);
  }
  ~SyncFault() { mend(); }
  SyncFault(const SyncFault&) = delete;
  SyncFault& operator=(const SyncFault&) = delete;

  void mend() {
    if (!old_) return;
    file_write_seam::exchangeSync(old_);
    old_ = nullptr;
  }

 private:
  static std::string& suffix() {
    static std::string s;
    return s;
  }
  static int failing(int fd) {
    char target[512];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    std::string path = len > 0 ? std::string(target, static_cast<size_t>(len)) : "";
    if (path.ends_with(suffix())) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  }

  file_write_seam::SyncFn old_ = nullptr;
};

}  // namespace kelo::testing
