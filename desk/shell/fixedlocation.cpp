/*
 * Moves a program started from elsewhere to its fixed path in the data folder and starts it there.
 * ensureFixedLocation() compares the two paths, takes the instance lock, copies the file and then
 * starts the copy, and its result tells the caller whether to go on or end. The outside steps come
 * in through the deps, while the path comparison and the copying are done here.
 */
#include "desk/shell/fixedlocation.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/base/files.h"
#include "common/base/log.h"

namespace kelo::desk {
namespace {

// Big enough that a program of tens of megabytes is a few dozen reads.
constexpr size_t kCopyChunkBytes = 1 << 20;

bool canonical(const std::string& path, std::string* out) {
  if (path.empty()) return false;
  // With a null buffer realpath allocates the result, which has to be given back with free.
  std::unique_ptr<char, decltype(&free)> p(::realpath(path.c_str(), nullptr), &free);
  if (!p) return false;
  *out = p.get();
  return true;
}

}  // namespace

std::string ownExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path without an error and writes no terminating zero. A completely filled
  // buffer therefore counts as unknown, and the length is passed on explicitly.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

bool sameFilePath(const std::string& a, const std::string& b) {
  std::string ca, cb;
  return canonical(a, &ca) && canonical(b, &cb) && ca == cb;
}

Status copyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return osError("open", src, errno);
  auto fill = [&](const ChunkSink& sink) -> Status {
    std::string buf(kCopyChunkBytes, '\0');
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      // A read interrupted by a signal has moved no bytes, so it is simply tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return osError("read", src, errno);
      if (n == 0) return Status::OK();
      if (Status st = sink(std::string_view(buf.data(), static_cast<size_t>(n))); !st.ok()) return st;
    }
  };
  ReplaceOptions options;
  options.mode = 0700;
  options.exactMode = true;
  options.temp = TempName::kUnique;
  options.flush = Flush::kRequired;
  Status st = replaceFileStreamed(dst, fill, options);
  ::close(in);
  return st;
}

FixedLocation ensureFixedLocation(const DataPaths& paths, const FixedLocationDeps& deps) {
  const std::string self = deps.ownPath();
  if (self.empty()) return FixedLocation::kRunHere;
  const std::string target = paths.fixedAppExe();
  // On a first start the target does not exist, so it does not resolve, the comparison is false
  // and the copy goes ahead.
  if (sameFilePath(self, target)) return FixedLocation::kRunHere;
  // Without the folder nothing can be copied, so the program goes on from where it is instead of
  // ending.
  if (Status st = makeDirs(paths.fixedAppDir(), 0700); !st.ok()) {
    logf("【固定位置】创建目录失败：{}", st.message());
    return FixedLocation::kRunHere;
  }
  {
    // Held while copying, so the fixed copy cannot start half written; let
    // go before starting it, since it takes the lock itself.
    InstanceLock lock = deps.lock();
    if (lock.refused()) {
      deps.notifyAlreadyRunning();
      return FixedLocation::kAlreadyRunning;
    }
    if (Status st = copyFile(self, target); !st.ok()) {
      logf("【固定位置】复制到 {} 失败：{}（固定位置 exe 可能正在运行）", target, st.message());
      deps.notifyAlreadyRunning();
      return FixedLocation::kCopyFailed;
    }
  }
  logf("【固定位置】已从 {} 迁移到 {}", self, target);
  if (Status st = deps.start(target); !st.ok()) logf("【固定位置】从固定位置启动失败：{}", st.message());
  return FixedLocation::kMoved;
}

}  // namespace kelo::desk
