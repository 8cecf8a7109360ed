/*
 * Takes an exclusive flock without blocking and hands it back as an InstanceLock that owns the
 * descriptor. A lock held elsewhere gives kRefused; trouble with the folder or the file gives a
 * default InstanceLock, kUnguarded, after a log line. The retrying overload repeats the single try
 * only while the answer is kRefused.
 */
#include "desk/shell/singleinstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/base/files.h"
#include "common/base/log.h"
#include "desk/shell/platform/shell.h"

namespace kelo::desk {

// The source must give up its descriptor, or its destructor would close it and drop the lock just
// moved.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : state_(other.state_), fd_(std::exchange(other.fd_, -1)) {
  other.state_ = State::kUnguarded;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::exchange(other.state_, State::kUnguarded);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Setting fd_ to -1 makes a second call do nothing. state_ is not changed, so state() still tells
// how the try went.
void InstanceLock::release() {
  if (fd_ >= 0) {
    // Closing is the unlock: no other descriptor shares this description.
    ::close(fd_);
    fd_ = -1;
  }
}

InstanceLock acquireSingleInstance(const DataPaths& paths) {
  if (Status st = makeDirs(paths.root, 0700); !st.ok()) {
    logf("【单实例】创建数据目录失败：{}", st.message());
    return {};
  }
  const std::string path = paths.under(kSingleInstanceLockName);
  // O_CLOEXEC: a program we start must not hold our lock after we exit.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    logf("【单实例】打开锁文件失败：{}", osError("open", path, errno).message());
    return {};
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return InstanceLock(InstanceLock::State::kOurs, fd);
  // Saved first, since close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return InstanceLock(InstanceLock::State::kRefused, -1);
  logf("【单实例】加锁失败：{}", osError("flock", path, err).message());
  return {};
}

// With 20 retries there are at most 21 tries and 20 calls of wait(); a first try that is not
// refused never waits.
InstanceLock acquireSingleInstance(const DataPaths& paths, int retries, const std::function<void()>& wait) {
  InstanceLock lock = acquireSingleInstance(paths);
  for (int i = 0; i < retries && lock.refused(); ++i) {
    wait();
    lock = acquireSingleInstance(paths);
  }
  return lock;
}

void notifyAlreadyRunning(Shell& shell) { shell.messageBox(kAppName, kAlreadyRunningText, BoxIcon::kInfo); }

}  // namespace kelo::desk
