// Makes every flush of common/base/file_write fail while it lives, so appends
// and atomic replaces fail even when the tests run as root (who can write any
// file a permission change would protect). The seam is process-wide: use it
// only while the writes of interest are the only ones running.
#pragma once

#include <cerrno>

#include "common/base/file_write.h"

namespace kelo::testing {

class FailingDisk {
 public:
  FailingDisk() : old_(file_write_seam::exchangeSync(&fail)) {}
  ~FailingDisk() { mend(); }
  FailingDisk(const FailingDisk&) = delete;
  FailingDisk& operator=(const FailingDisk&) = delete;

  // Flushes work again from here on.
  void mend() {
    if (old_) file_write_seam::exchangeSync(old_), old_ = nullptr;
  }

 private:
  static int fail(int) {
    errno = EIO;
    return -1;
  }
  file_write_seam::SyncFn old_;
};

}  // namespace kelo::testing
