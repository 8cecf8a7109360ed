#include "common/base/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "common/base/files.h"
#include "common/base/log.h"

namespace kelo {
namespace {

std::atomic<file_write_seam::WriteFn> gWrite{&::write};
std::atomic<file_write_seam::SyncFn> gSync{&::fsync};

// 0, or the errno of the write that failed. A short write goes on with the
// rest and EINTR repeats the call, so neither ever reaches a caller.
int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = gWrite.load(std::memory_order_relaxed)(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int openFile(const std::string& path, int flags, unsigned mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// false with errno set when the flush failed.
bool syncFile(int fd) {
  while (gSync.load(std::memory_order_relaxed)(fd) != 0)
    if (errno != EINTR) return false;
  return true;
}

// The journals' appends in flight (AppendFile::append). A background
// writer's flush or cut waits for them before it starts, so a journal's
// fsync is not queued on the disk behind a stretch of a rewrite; the wait is
// bounded, so a journal whose flush hangs never stops a rewrite.
class JournalFlushes {
 public:
  void begin() { running_.fetch_add(1); }
  void end() {
    if (running_.fetch_sub(1) == 1 && waiting_.load() > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      idle_.notify_all();
    }
  }
  void yieldTo() {
    if (running_.load() == 0) return;
    waiting_.fetch_add(1);
    {
      std::unique_lock<std::mutex> lock(mu_);
      idle_.wait_for(lock, kAtMost, [&] { return running_.load() == 0; });
    }
    waiting_.fetch_sub(1);
  }

 private:
  // About five of a journal's flushes on a slow disk: past it the writer goes
  // on, at worst one stretch every few milliseconds.
  static constexpr std::chrono::milliseconds kAtMost{5};
  std::atomic<int> running_{0};
  std::atomic<int> waiting_{0};
  std::mutex mu_;
  std::condition_variable idle_;
};

JournalFlushes& journalFlushes() {
  static JournalFlushes flushes;
  return flushes;
}

std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A rename or link is only durable once the folder's entry is on disk; best effort.
void syncFolder(const std::string& path) {
  int dfd = openFile(parentDir(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd < 0) return;
  (void)syncFile(dfd);
  ::close(dfd);
}

Status joinErrors(const Status& first, const Status& second) {
  if (first.ok()) return second;
  if (second.ok()) return first;
  return Status(first.code(), first.message() + "; " + second.message());
}

// A temporary file open for writing. `fd` is -1 once closed.
struct TempFile {
  std::string path;
  int fd = -1;
  bool created = false;

  Status fail(std::string_view op, int err) {
    Status st = osError(op, path, err);
    closeQuietly();
    return st;
  }
  void closeQuietly() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Status openTemp(const std::string& path, const ReplaceOptions& o, TempFile& t) {
  if (o.temp == TempName::kUnique) {
    t.path = path + ".writing-XXXXXX";
    t.fd = ::mkostemp(t.path.data(), O_CLOEXEC);
  } else {
    t.path = path + ".tmp";
    t.fd = openFile(t.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, o.mode);
  }
  if (t.fd < 0) return osError("open", t.path, errno);
  t.created = true;
  // mkstemp always creates 0600, so a unique name always takes the mode.
  if ((o.exactMode || o.temp == TempName::kUnique) && ::fchmod(t.fd, static_cast<mode_t>(o.mode)) != 0)
    return t.fail("chmod", errno);
  return Status::OK();
}

// ReplaceOptions::writeBehind: flushes each stretch once it is written, so
// the disk (and a caching host under it) never holds more than one stretch
// of this file unflushed, and drops it from the page cache. Each flush
// waits for the journals' flushes in flight first (JournalFlushes). The kernel
// reports a failed flush once, so the final flush would not see it again:
// with Flush::kRequired it fails the write; otherwise write-behind stops.
class WriteBehind {
 public:
  WriteBehind(int fd, uint64_t stretch, bool required) : fd_(fd), stretch_(stretch), required_(required) {}
  // 0, or the errno of a required flush that failed.
  int wrote(size_t n) {
    if (stretch_ == 0) return 0;
    written_ += n;
    if (written_ - flushed_ < stretch_) return 0;
    journalFlushes().yieldTo();
    if (!syncFile(fd_)) {
      stretch_ = 0;
      return required_ ? errno : 0;
    }
    (void)::posix_fadvise(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                          POSIX_FADV_DONTNEED);
    flushed_ = written_;
    return 0;
  }

 private:
  const int fd_;
  uint64_t stretch_;
  const bool required_;
  uint64_t written_ = 0;
  uint64_t flushed_ = 0;
};

// ReplaceOptions::cutReplacedGradually and AppendFile::cutAway: a file no
// name links to any more (a rename replaced it) cut a stretch at a time,
// each after the journals' flushes in flight (freeing blocks queues writes
// and discards). Answers the size it was left at.
uint64_t cutUnnamed(int fd, uint64_t stretch) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (stretch == 0 || st.st_nlink != 0) return size;
  while (size > 0) {
    const uint64_t next = size > stretch ? size - stretch : 0;
    journalFlushes().yieldTo();
    if (::ftruncate(fd, static_cast<off_t>(next)) != 0) return size;
    size = next;
    (void)syncFile(fd);
  }
  return size;
}

// Fills, flushes and closes the open temporary file; closed on every way out.
Status fillTemp(TempFile& t, const std::function<Status(const ChunkSink&)>& fill, Flush flush, uint64_t writeBehind) {
  // After the first failed chunk nothing more is written, so a fill that
  // ignores the failure still cannot commit a file with a hole in it.
  Status sinkFailure;
  WriteBehind behind(t.fd, flush == Flush::kNone ? 0 : writeBehind, flush == Flush::kRequired);
  ChunkSink sink = [&](std::string_view chunk) {
    if (!sinkFailure.ok()) return sinkFailure;
    if (int err = writeAll(t.fd, chunk); err != 0) sinkFailure = osError("write", t.path, err);
    if (sinkFailure.ok())
      if (int err = behind.wrote(chunk.size()); err != 0) sinkFailure = osError("sync", t.path, err);
    return sinkFailure;
  };
  Status filled = fill(sink);
  if (filled.ok()) filled = sinkFailure;
  if (!filled.ok()) {
    t.closeQuietly();
    return filled;
  }
  if (writeBehind > 0 && flush != Flush::kNone) journalFlushes().yieldTo();
  if (flush != Flush::kNone && !syncFile(t.fd) && flush == Flush::kRequired) return t.fail("sync", errno);
  int fd = t.fd;
  t.fd = -1;
  if (::close(fd) != 0) return osError("close", t.path, errno);
  return Status::OK();
}

}  // namespace

Status replaceFileStreamed(const std::string& path, const std::function<Status(const ChunkSink& sink)>& fill,
                           const ReplaceOptions& options) {
  TempFile t;
  Status st = openTemp(path, options, t);
  if (st.ok()) st = fillTemp(t, fill, options.flush, options.writeBehind);
  if (!st.ok()) {
    // A half-written temporary file must not be mistaken for a good one later;
    // one that could not be opened is not ours to remove.
    if (t.created) ::unlink(t.path.c_str());
    if (options.logFailures) logf("【保存失败】写入 {} 失败：{}", path, st.message());
    return st;
  }
  // Held open across the rename, so the rename does not free its blocks.
  const int replaced = options.cutReplacedGradually && options.writeBehind > 0
                           ? openFile(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0)
                           : -1;
  if (::rename(t.path.c_str(), path.c_str()) != 0) {
    Status err = osError("rename", options.renameErrorNamesTarget ? t.path + " " + path : t.path, errno);
    if (!options.keepTempAfterFailedRename) ::unlink(t.path.c_str());
    if (options.logFailures) logf("【保存失败】重命名 {} 失败：{}", path, err.message());
    if (replaced >= 0) ::close(replaced);
    return err;
  }
  if (options.flush != Flush::kNone) syncFolder(path);
  if (replaced >= 0) {
    cutUnnamed(replaced, 4 * options.writeBehind);
    ::close(replaced);
  }
  return Status::OK();
}

Status replaceFile(const std::string& path, std::string_view bytes, const ReplaceOptions& options) {
  return replaceFileStreamed(
      path, [bytes](const ChunkSink& sink) { return sink(bytes); }, options);
}

Status writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
  ReplaceOptions o;
  o.mode = mode;
  // A file renamed in before its data reached the disk can be empty after a crash.
  o.flush = Flush::kRequired;
  o.keepTempAfterFailedRename = true;
  o.logFailures = true;
  return replaceFile(path, bytes, o);
}

Status appendFile(const std::string& path, std::string_view bytes, const AppendOptions& options) {
  int fd = openFile(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, options.mode);
  if (fd < 0) return osError("open", path, errno);
  Status st;
  if (int err = writeAll(fd, bytes); err != 0) st = osError("write", path, err);
  // Only a complete record is worth the flush.
  if (st.ok() && options.flush != Flush::kNone && !syncFile(fd) && options.flush == Flush::kRequired)
    st = osError("fsync", path, errno);
  Status closed = ::close(fd) == 0 ? Status::OK() : osError("close", path, errno);
  return joinErrors(st, closed);
}

Result<std::unique_ptr<AppendFile>> AppendFile::open(const std::string& path, unsigned mode) {
  int fd = openFile(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return osError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Status err = osError("stat", path, errno);
    ::close(fd);
    return err;
  }
  return std::unique_ptr<AppendFile>(new AppendFile(path, fd, static_cast<uint64_t>(st.st_size)));
}

AppendFile::~AppendFile() { ::close(fd_); }

void AppendFile::cutAway(uint64_t stretch) { size_ = cutUnnamed(fd_, stretch); }

Status AppendFile::truncate(uint64_t size) {
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
    if (errno != EINTR) return osError("truncate", path_, errno);
  if (!syncFile(fd_)) return osError("fsync", path_, errno);
  size_ = size;
  cutPending_ = false;
  return Status::OK();
}

Status AppendFile::append(std::string_view bytes) {
  if (cutPending_)
    if (Status st = truncate(size_); !st.ok()) return st;
  Status st;
  journalFlushes().begin();
  if (int err = writeAll(fd_, bytes); err != 0)
    st = osError("write", path_, err);
  else if (!syncFile(fd_))
    st = osError("fsync", path_, errno);
  journalFlushes().end();
  if (st.ok()) {
    size_ += bytes.size();
    return st;
  }
  // What reached the file is a record the caller was told failed: cut it off.
  cutPending_ = true;
  (void)truncate(size_);
  return st;
}

Status writeFileOnce(const std::string& path, std::string_view bytes) {
  std::string tmp = joinPath(parentDir(path), ".writing-XXXXXX");
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return osError("open", tmp, errno);
  struct Cleanup {
    const std::string& path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmp};

  if (int err = writeAll(fd, bytes); err != 0) {
    ::close(fd);
    return osError("write", tmp, err);
  }
  if (!syncFile(fd)) {
    Status st = osError("sync", tmp, errno);
    ::close(fd);
    return st;
  }
  if (::close(fd) != 0) return osError("close", tmp, errno);

  // link(2) never replaces: the one writer that links first wins.
  if (::link(tmp.c_str(), path.c_str()) == 0) return Status::OK();
  if (errno != EEXIST) return osError("link", path, errno);
  return Status(Code::kConflict, osError("link", path, EEXIST).message());
}

Status writeFilePlain(const std::string& path, std::string_view bytes) {
  int fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", path, errno);
  if (int err = writeAll(fd, bytes); err != 0) {
    ::close(fd);
    return osError("write", path, err);
  }
  if (::close(fd) != 0) return osError("close", path, errno);
  return Status::OK();
}

Result<std::unique_ptr<PositionedFile>> PositionedFile::open(const std::string& path, unsigned mode, bool truncate) {
  int fd = openFile(path, O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), mode);
  if (fd < 0) return osError("open", path, errno);
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    ::close(fd);
    return osError("chmod", path, err);
  }
  return std::unique_ptr<PositionedFile>(new PositionedFile(path, fd));
}

PositionedFile::~PositionedFile() { close(); }

Status PositionedFile::setLength(uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return osError("truncate", path_, errno);
  return Status::OK();
}

Status PositionedFile::writeAt(uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path_, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return Status::OK();
}

Status PositionedFile::close() {
  if (fd_ < 0) return Status::OK();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return osError("close", path_, errno);
  return Status::OK();
}

namespace file_write_seam {

WriteFn exchangeWrite(WriteFn fn) { return gWrite.exchange(fn ? fn : &::write); }

SyncFn exchangeSync(SyncFn fn) { return gSync.exchange(fn ? fn : &::fsync); }

}  // namespace file_write_seam

}  // namespace kelo
