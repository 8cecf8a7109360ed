#include "common/base/files.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/base/log.h"
#include "common/base/text.h"

namespace kelo {
namespace {

// Writes all of bytes; false with errno set when the system refuses.
bool writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Creates or truncates path with mode 0600 and writes bytes. `forceMode` also
// sets 0600 on a file that existed with another mode. On a failure after the
// file was created, `created` tells the caller it exists.
Status writeWhole(const std::string& path, std::string_view bytes, bool forceMode, bool syncData, bool* created) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", path, errno);
  if (created) *created = true;
  if (forceMode && ::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return osError("chmod", path, err);
  }
  if (!writeAll(fd, bytes)) {
    int err = errno;
    ::close(fd);
    return osError("write", path, err);
  }
  if (syncData) (void)::fsync(fd);  // best effort: the rename is what must hold
  if (::close(fd) != 0) return osError("close", path, errno);
  return Status::OK();
}

std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status osError(std::string_view op, std::string_view path, int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  std::string message;
  message.reserve(op.size() + path.size() + text.size() + 3);
  message.append(op).append(" ").append(path).append(": ").append(text);
  return Status(err == ENOENT ? Code::kNotFound : Code::kIO, std::move(message));
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return osError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status writeFileAtomic(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  bool created = false;
  Status st = writeWhole(tmp, bytes, /*forceMode=*/true, /*syncData=*/true, &created);
  if (!st.ok()) {
    // A half-written temporary file must not be mistaken for a good one later.
    if (created) ::unlink(tmp.c_str());
    logf("【保存失败】写入 {} 失败：{}", path, st.message());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Status err = osError("rename", tmp + " " + path, errno);
    logf("【保存失败】重命名 {} 失败：{}", path, err.message());
    return err;
  }
  // The rename is only durable once the folder's entry is on disk; best effort.
  int dfd = ::open(parentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Status::OK();
}

Status writeFilePlain(const std::string& path, std::string_view bytes) {
  return writeWhole(path, bytes, /*forceMode=*/false, /*syncData=*/false, nullptr);
}

Status makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return osError("mkdir", path, ENOENT);
  if (isDir(path)) return Status::OK();
  // Each prefix ending before a "/", then the whole path.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos < path.size() && path[pos] != '/') continue;
    if (path[pos - 1] == '/') continue;  // "a//b": the empty part adds nothing
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    int err = errno;
    // Existing folders are fine, also when another process made one just now.
    if (err == EEXIST && isDir(prefix)) continue;
    return osError("mkdir", prefix, err == EEXIST ? ENOTDIR : err);
  }
  return Status::OK();
}

void randomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) {
      // The kernel source is as good; without either no identifier is safe.
      ssize_t got = ::getrandom(p, static_cast<size_t>(chunk), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) fatal("randomBytes: no cryptographic random source");
      chunk = static_cast<int>(got);
    }
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

std::string newUUID() {
  unsigned char b[16];
  randomBytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10
  std::string hex = hexLower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string extFromContentType(std::string_view contentType) {
  std::string type = asciiLower(contentType.substr(0, contentType.find(';')));
  if (containsText(type, "png")) return "png";
  if (containsText(type, "webp")) return "webp";
  return "jpg";
}

std::string sniffImageMime(std::string_view b) {
  if (b.size() >= 8 && hasPrefix(b, "\x89PNG")) return "image/png";
  if (b.size() >= 3 && hasPrefix(b, "\xFF\xD8\xFF")) return "image/jpeg";
  if (hasPrefix(b, "GIF8")) return "image/gif";
  if (b.size() >= 12 && hasPrefix(b, "RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (hasPrefix(b, "BM")) return "image/bmp";
  return "image/png";
}

std::string sniffMediaMime(std::string_view b) {
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") return "video/mp4";
  if (hasPrefix(b, "\x1A\x45\xDF\xA3")) return "video/webm";
  return sniffImageMime(b);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (name.empty()) return std::string(dir);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace kelo
