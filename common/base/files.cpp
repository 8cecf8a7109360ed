/*
 * Reads whole files, creates folder chains, draws random bytes and identifiers, and guesses media
 * types from leading bytes or a Content-Type. A failed system call in readFile or makeDirs goes
 * through osError, so callers see one message form and can tell a missing file by its code. The
 * sniffers look only at the bytes handed in and differ in their fallback: the strict one answers
 * "" where the others settle on a default type.
 */
#include "common/base/files.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/base/image_sniff.h"
#include "common/base/log.h"
#include "common/base/text.h"

namespace kelo {
namespace {

// stat follows symbolic links, so a link to a folder counts as one; any stat failure reads as "not
// a folder".
bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status osError(std::string_view op, std::string_view path, int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // Lowers only an ASCII capital at the front, so "No such file or directory" reads on smoothly
  // after the colon.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  std::string message;
  // The 3 covers the space after op and the ": " before the reason.
  message.reserve(op.size() + path.size() + text.size() + 3);
  message.append(op).append(" ").append(path).append(": ").append(text);
  return Status(err == ENOENT ? Code::kNotFound : Code::kIO, std::move(message));
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  std::string out;
  struct stat st {};
  // The size is only a hint for the reservation: the loop reads until end of file, so a file that
  // grows meanwhile, or reports size 0, is still read to its end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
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

Status makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return osError("mkdir", path, ENOENT);
  if (isDir(path)) return Status::OK();
  // Each prefix ending before a "/", then the whole path.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    // For "/a//b" the prefixes tried are "/a" and "/a//b"; a trailing "/" adds none, since the
    // character before the end is then a slash.
    if (pos < path.size() && path[pos] != '/') continue;
    if (path[pos - 1] == '/') continue;  // "a//b": the empty part adds nothing
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    int err = errno;
    // Existing folders are fine, also when another process made one just now.
    if (err == EEXIST && isDir(prefix)) continue;
    // EEXIST here means the name is taken by something other than a folder, so it is reported as
    // ENOTDIR.
    return osError("mkdir", prefix, err == EEXIST ? ENOTDIR : err);
  }
  return Status::OK();
}

void randomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // RAND_bytes takes an int length, so larger requests are split.
    int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) {
      // The kernel source is as good; without either no identifier is safe.
      ssize_t got = ::getrandom(p, static_cast<size_t>(chunk), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) fatal("randomBytes: no cryptographic random source");
      // getrandom may deliver fewer bytes than asked; only those advance p, and the loop fetches
      // the rest.
      chunk = static_cast<int>(got);
    }
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

std::string newUUID() {
  unsigned char b[16];
  randomBytes(b, sizeof b);
  // Byte 6 becomes hex digits 12 and 13, so the third group starts with "4": 0xAB turns into 0x4B.
  // Byte 8 likewise opens the fourth group with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10
  std::string hex = hexLower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string extFromContentType(std::string_view contentType) {
  // Parameters are cut off first, so "image/PNG; q=png" is judged by "image/png" alone; without a
  // ";" find gives npos and the whole text is kept.
  std::string type = asciiLower(contentType.substr(0, contentType.find(';')));
  if (containsText(type, "png")) return "png";
  if (containsText(type, "webp")) return "webp";
  return "jpg";
}

std::string sniffImageMime(std::string_view b) {
  if (b.size() >= 8 && hasPrefix(b, "\x89PNG")) return "image/png";
  if (b.size() >= 3 && hasPrefix(b, "\xFF\xD8\xFF")) return "image/jpeg";
  if (hasPrefix(b, "GIF8")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF length and are skipped. The size test comes first because substr
  // throws when its start lies past the end.
  if (b.size() >= 12 && hasPrefix(b, "RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (hasPrefix(b, "BM")) return "image/bmp";
  return "image/png";
}

std::string sniffImageMimeStrict(std::string_view b) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes: as a plain C string the prefix would end at its first
  // byte, be empty and match everything.
  if (hasPrefix(b, "\x00\x00\x01\x00"sv) || hasPrefix(b, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (hasPrefix(b, "BM")) return "image/bmp";
  if (hasPrefix(b, "GIF87a") || hasPrefix(b, "GIF89a")) return "image/gif";
  if (b.size() >= 14 && hasPrefix(b, "RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  if (hasPrefix(b, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (hasPrefix(b, "\xFF\xD8\xFF")) return "image/jpeg";
  return "";
}

std::string sniffMediaMime(std::string_view b) {
  // An MP4 opens with a four-byte box length, so its "ftyp" mark sits at offset 4.
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") return "video/mp4";
  if (hasPrefix(b, "\x1A\x45\xDF\xA3")) return "video/webm";
  return sniffImageMime(b);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  // With either side empty the other is returned as it is, slashes included. Otherwise "/a//" and
  // "//b" give "/a/b", while a dir of "/" keeps its one slash and gives "/b".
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
