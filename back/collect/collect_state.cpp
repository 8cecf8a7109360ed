/*
 * Names, writes and removes the files that the collection keeps for each account. An account name
 * is turned into a safe file name, from which the path of the state folder is built. State files
 * are replaced whole, while the log grows by appends and is cut to its tail first when it is too
 * large. Only removeCollectState takes its lock itself; the write and append functions rely on the
 * caller holding the matching one.
 */
#include "back/collect/collect_state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "common/base/file_write.h"
#include "common/base/files.h"
#include "common/base/hash.h"
#include "common/base/text.h"

namespace kelo {
namespace {

constexpr size_t kMaxAccountFileName = 64;
// The wide gap to the kept tail makes cuts rare: after one, the log must grow by more than 19 MiB
// before the next.
constexpr off_t kLogCutAbove = 20 * 1024 * 1024;
constexpr off_t kLogKeepTail = 1024 * 1024;

bool isSafeByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string safeForm(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    if (isSafeByte(name[i])) {
      out += name[i++];
      continue;
    }
    out += '_';
    while (i < name.size() && !isSafeByte(name[i])) ++i;
  }
  if (out.size() > kMaxAccountFileName) out.resize(kMaxAccountFileName);
  return out;
}

// Collect files are 0644 (folders 0755). A replace (a state file, a cut log)
// goes through a unique temporary file flushed before the rename; an append
// to the log is never flushed.
const ReplaceOptions kCollectReplace{
    .mode = 0644, .temp = TempName::kUnique, .flush = Flush::kRequired, .renameErrorNamesTarget = false};
const AppendOptions kLogAppend{0644, Flush::kNone};

// Replaces path with its last kLogKeepTail bytes, copied in chunks by seeking
// to them; a read that ends early keeps what was read.
void cutToTail(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)replaceFileStreamed(
      path,
      [&](const ChunkSink& sink) {
        std::string buf(64 * 1024, '\0');
        // The caller cuts only files above 20 MiB, so the start is never negative. A log of 21 MiB
        // is read from 20 MiB on, in 16 chunks of 64 KiB.
        for (off_t at = size - kLogKeepTail; at < size;) {
          size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(buf.size()), size - at));
          ssize_t n = ::pread(fd, buf.data(), want, at);
          if (n <= 0) break;
          if (Status st = sink(std::string_view(buf.data(), static_cast<size_t>(n))); !st.ok()) return st;
          at += n;
        }
        return Status::OK();
      },
      kCollectReplace);
  ::close(fd);
}

}  // namespace

Status writeCollectStateFile(const std::string& path, std::string_view bytes) {
  return replaceFile(path, bytes, kCollectReplace);
}

std::string collectAccountFileName(std::string_view account) {
  std::string name = trim(account);
  if (name.empty()) return "unknown";
  std::string safe = safeForm(name);
  if (safe == name) return name;  // only safe bytes and at most 64 of them
  // The digest keeps changed names apart: "a/b" and "a b" both have the safe form "a_b". The
  // result is at most 64 + 1 + 16 = 81 bytes.
  return safe + "-" + sha256Hex(name).substr(0, 16);
}

std::string formatCollectLogLine(int64_t unixMs, std::string_view level, std::string_view msg) {
  time_t secs = static_cast<time_t>(unixMs / 1000);
  // Division rounds toward zero, so times before 1970 need a step down: -1500 ms gives -1,
  // corrected to -2, while -2000 is exact.
  if (unixMs < 0 && unixMs % 1000 != 0) --secs;
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} | {} | {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level, msg);
}

Status appendCollectLog(const std::string& path, std::string_view text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogCutAbove) cutToTail(path, st.st_size);
  return appendFile(path, text, kLogAppend);
}

std::mutex& collectLogMutex() {
  static std::mutex mu;
  return mu;
}

std::mutex& collectStateMutex() {
  static std::mutex mu;
  return mu;
}

std::string collectStateDir(const std::string& dataDir, const std::string& account) {
  return joinPath(joinPath(dataDir, "collect-states"), collectAccountFileName(account));
}

void removeCollectState(const std::string& dataDir, const std::string& account) {
  // The mutex is not recursive, so a caller must not already hold it.
  std::lock_guard<std::mutex> lock(collectStateMutex());
  std::error_code ec;
  std::filesystem::remove_all(collectStateDir(dataDir, account), ec);
}

}  // namespace kelo
