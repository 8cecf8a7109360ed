// The one way our code writes a file: atomic replace (whole or streamed),
// append, write-once and the plain in-place copy. Short writes and EINTR are
// retried here, so no caller sees them; OS failures become values through
// osError ("write <path>: <reason>").
//
// No function here locks: callers serialise the writes of one path, except
// that unique temporary names (TempName::kUnique, write-once) never collide.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/status.h"

namespace kelo {

// How much of a write reaches the disk before the call returns.
enum class Flush {
  kNone,        // nothing flushed: caches and logs whose loss in a crash is harmless
  kBestEffort,  // data flushed (a replace also flushes the folder); a failed flush is ignored
  kRequired,    // a failed data flush fails the write; the folder flush stays best effort
};

enum class TempName {
  kFixedSuffix,  // path + ".tmp": one writer per path; a leftover is overwritten by the next write
  kUnique,       // path + ".writing-XXXXXX" (mkstemp): overlapping writers never share one
};

// Kept byte for byte in the error texts: "open", "chmod", "write", "sync",
// "close" and "rename" name the temporary file.
struct ReplaceOptions {
  // Mode of the finished file.
  unsigned mode = 0600;
  // true: the mode is set with fchmod, so neither the umask nor a leftover
  // temporary file changes it. false: the file is created with `mode` masked by
  // the umask, and a leftover keeps its own (TempName::kFixedSuffix only).
  bool exactMode = true;
  TempName temp = TempName::kFixedSuffix;
  Flush flush = Flush::kBestEffort;
  // After a failed rename the temporary file stays (the next write truncates
  // it); otherwise every failure removes it.
  bool keepTempAfterFailedRename = false;
  // The rename error names both paths ("rename a.tmp a: …"); false: only the
  // temporary file ("rename a.tmp: …").
  bool renameErrorNamesTarget = true;
  // Logs "【保存失败】写入 <path> 失败：<error>" or "【保存失败】重命名 <path>
  // 失败：<error>" on failure.
  bool logFailures = false;
  // 0: off. Otherwise the data is flushed (and dropped from the page cache)
  // each time this many bytes more were written, so the final flush is short
  // and other files' flushes (a journal's) never queue behind the whole
  // file; each such flush first waits, a few milliseconds at most, for the
  // AppendFile appends in flight. Such a flush that fails fails the write as
  // the final one would (kRequired) or is ignored (kBestEffort); nothing
  // with kNone.
  uint64_t writeBehind = 0;
  // With writeBehind: the file replaced is cut a few stretches at a time
  // after the rename, each cut flushed, rather than freed whole by it, so
  // that freeing a large file's blocks does not hold the disk for every
  // other file at once; only when no other name links to it. Never for a
  // file something maps: it would lose its pages.
  bool cutReplacedGradually = false;
};

// Receives the next chunk of a streamed replace; the chunk goes to the disk
// before the call returns, so nothing accumulates in memory.
using ChunkSink = std::function<Status(std::string_view chunk)>;

// Writes the file through a temporary file in the same folder: fill calls the
// sink once per chunk; then the file is flushed (as options.flush says),
// renamed over path, and the folder flushed. A failure of fill (its own or the
// sink's, handed back) or of any step leaves the old file as it was; the
// temporary file is removed (but see keepTempAfterFailedRename).
Status replaceFileStreamed(const std::string& path, const std::function<Status(const ChunkSink& sink)>& fill,
                           const ReplaceOptions& options = {});

// replaceFileStreamed with one chunk.
Status replaceFile(const std::string& path, std::string_view bytes, const ReplaceOptions& options = {});

// The store files' replace: path + ".tmp" with exactly `mode`, flushed (a
// failed flush fails the write, keeps the old file and removes the temporary
// one), renamed over path. Logs "【保存失败】写入 %s 失败：%v" or
// "【保存失败】重命名 %s 失败：%v" on failure; after a failed rename the
// temporary file stays.
Status writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode = 0600);

struct AppendOptions {
  // Mode of a file the append creates, masked by the umask; an existing file
  // keeps its own.
  unsigned mode = 0600;
  // kRequired: a failed flush fails the append ("fsync <path>: …").
  Flush flush = Flush::kRequired;
};

// Opens path with O_APPEND (creating it), writes all of bytes, flushes once
// they are all written, and closes it on every way out. The first failure
// ("open", "write", "fsync") is the answer; a failed close is added to it as
// "<first>; close <path>: …".
Status appendFile(const std::string& path, std::string_view bytes, const AppendOptions& options = {});

// An append-only file kept open across appends, for journals whose every
// append must reach the disk without the cost of reopening. Each append is all
// or nothing: a failed write or flush cuts the file back to its size before the
// call (retried before the next append when the cut itself fails), so a later
// append never lands behind a partial record. The write-behind flushes and
// gradual cuts above wait for appends in flight. Not thread-safe: one writer
// at a time (the journal's leader).
class AppendFile {
 public:
  // Opens path with O_APPEND, creating it with `mode` (masked by the umask).
  static Result<std::unique_ptr<AppendFile>> open(const std::string& path, unsigned mode = 0600);
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Writes all of bytes at the end and flushes them ("write", "fsync").
  Status append(std::string_view bytes);
  // Cuts the file to `size` bytes and flushes it ("truncate", "fsync").
  Status truncate(uint64_t size);
  // The size of the file as this writer left it.
  uint64_t size() const { return size_; }
  // For a file renamed over, that no name links to any more: cuts it to
  // nothing `stretch` bytes at a time, each cut flushed (best effort), so its
  // blocks are freed in pieces rather than all at the close.
  void cutAway(uint64_t stretch);
  const std::string& path() const { return path_; }

 private:
  AppendFile(std::string path, int fd, uint64_t size) : path_(std::move(path)), fd_(fd), size_(size) {}
  const std::string path_;
  const int fd_;
  uint64_t size_;
  bool cutPending_ = false;  // a failed append's cut back to size_ is still owed
};

// A file written in place at explicit offsets, for downloads whose parts land
// side by side in one preallocated file. Thread-safe for writes of disjoint
// ranges (pwrite); close once, after every writer is done.
class PositionedFile {
 public:
  // Opens path for writing, created with exactly `mode`; truncate empties it.
  static Result<std::unique_ptr<PositionedFile>> open(const std::string& path, unsigned mode, bool truncate);
  PositionedFile(const PositionedFile&) = delete;
  PositionedFile& operator=(const PositionedFile&) = delete;
  ~PositionedFile();

  // Sets the file's length ("truncate").
  Status setLength(uint64_t size);
  // Writes all of bytes at offset ("write"); short writes and EINTR retried.
  Status writeAt(uint64_t offset, std::string_view bytes);
  // Closes the file ("close"); later calls do nothing.
  Status close();
  const std::string& path() const { return path_; }

 private:
  PositionedFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  const std::string path_;
  int fd_;
};

// Writes bytes to a unique temporary file beside path (".writing-XXXXXX" in
// path's folder, mode 0600), flushes it (a failed flush fails: "sync") and
// links it to path, so path appears whole or not at all and is never
// replaced. When path exists: Code::kConflict "link <path>: file exists", its
// bytes untouched. The temporary file is removed on every way out.
Status writeFileOnce(const std::string& path, std::string_view bytes);

// Writes bytes in place (truncating; created 0600 masked by the umask; no
// flush): for copies whose tearing harms nothing, such as the ".bak" of a
// damaged file.
Status writeFilePlain(const std::string& path, std::string_view bytes);

namespace file_write_seam {

// The write(2) every function above goes through. Tests swap it to simulate
// short writes and EINTR; swap only while no other thread writes a file.
using WriteFn = ssize_t (*)(int fd, const void* buf, size_t n);
// Installs fn (null: the real write(2)); answers the one it replaces.
WriteFn exchangeWrite(WriteFn fn);

// The fsync(2) every flush above goes through (files and folders). Tests swap
// it to simulate a failing disk; same rule as exchangeWrite.
using SyncFn = int (*)(int fd);
SyncFn exchangeSync(SyncFn fn);

}  // namespace file_write_seam

}  // namespace kelo
