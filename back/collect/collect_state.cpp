#include "back/collect/collect_state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "common/base/files.h"
#include "common/base/hash.h"
#include "common/base/text.h"

namespace kelo {
namespace {

constexpr size_t kMaxAccountFileName = 64;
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

// Replaces path with its last kLogKeepTail bytes, read by seeking to them.
void cutToTail(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string tail(static_cast<size_t>(kLogKeepTail), '\0');
  size_t got = 0;
  const off_t from = size - kLogKeepTail;
  while (got < tail.size()) {
    ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  tail.resize(got);
  (void)writeFileAtomic0644(path, tail);
}

}  // namespace

std::string collectAccountFileName(std::string_view account) {
  std::string name = trim(account);
  if (name.empty()) return "unknown";
  std::string safe = safeForm(name);
  if (safe == name) return name;  // only safe bytes and at most 64 of them
  return safe + "-" + sha256Hex(name).substr(0, 16);
}

std::string formatCollectLogLine(int64_t unixMs, std::string_view level, std::string_view msg) {
  time_t secs = static_cast<time_t>(unixMs / 1000);
  if (unixMs < 0 && unixMs % 1000 != 0) --secs;
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} | {} | {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level, msg);
}

void appendCollectLog(const std::string& path, std::string_view text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogCutAbove) cutToTail(path, st.st_size);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) break;
    text.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

Status writeFileAtomic0644(const std::string& path, std::string_view bytes) {
  std::string tmp = path + ".writing-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return osError("open", tmp, errno);
  auto fail = [&](std::string_view op) {
    Status st = osError(op, tmp, errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return st;
  };
  if (::fchmod(fd, 0644) != 0) return fail("chmod");
  for (std::string_view rest = bytes; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) return fail("write");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    Status st = osError("close", tmp, errno);
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Status st = osError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return st;
  }
  return Status::OK();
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
  std::lock_guard<std::mutex> lock(collectStateMutex());
  std::error_code ec;
  std::filesystem::remove_all(collectStateDir(dataDir, account), ec);
}

}  // namespace kelo
