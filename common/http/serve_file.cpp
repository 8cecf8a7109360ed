/*
 * Answers requests with a file's contents or with bytes already in memory. For a file, the opened
 * descriptor supplies size, time and data; the conditional check comes first, then the range, and
 * together they settle status and headers before any body byte is written. The body then goes out
 * in blocks from the chosen offset.
 */
#include "common/http/serve_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string_view>

#include "common/base/text.h"

namespace kelo {
namespace {

void notFound(http::ResponseWriter& w) {
  Headers& h = w.header();
  h.set("Content-Type", "text/plain; charset=utf-8");
  // Keeps browsers from guessing another type from the content.
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  w.write("404 page not found\n");
}

std::string_view imageTypeFor(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".webp", "image/webp"}, {".gif", "image/gif"},
  };
  // Lower-cased so that "A.PNG" is recognised too; an unlisted extension falls back to the generic
  // binary type.
  std::string lower = asciiLower(path);
  for (const auto& [ext, type] : kTypes)
    if (hasSuffix(lower, ext)) return type;
  return "application/octet-stream";
}

std::string httpDate(time_t t) {
  struct tm tm;
  // The _r form fills a local struct, so concurrent requests don't share a buffer.
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<time_t> parseHTTPDate(std::string_view text) {
  std::string s(text);
  struct tm tm = {};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole text must match this one date form. Empty or malformed text gives nullopt, and the
  // caller then sends the file as if no date had been given.
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

bool parseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Digits must fill the whole text, so "12x" fails, as does a number too large for 64 bits.
  return ec == std::errc() && p == s.data() + s.size();
}

struct ByteRange {
  uint64_t first = 0, last = 0;  // inclusive
};

// One "bytes=" range. nullopt: no usable Range (serve whole); a range with
// first > last: unsatisfiable.
std::optional<ByteRange> parseRange(std::string_view header, uint64_t size) {
  header = trimView(header);
  if (!hasPrefix(header, "bytes=")) return std::nullopt;
  std::string_view ranges = trimView(header.substr(6));
  if (ranges.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: the whole file
  size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = trimView(ranges.substr(0, dash)), b = trimView(ranges.substr(dash + 1));
  uint64_t x = 0, y = 0;
  if (a.empty()) {  // the last y bytes
    if (!parseUint(b, y)) return std::nullopt;
    // {1, 0} is the unsatisfiable marker. Testing size here also keeps size - 1 below from
    // wrapping on an empty file.
    if (y == 0 || size == 0) return ByteRange{1, 0};
    // For 1000 bytes, "bytes=-200" gives 800 to 999; asking for more than the file holds starts at
    // 0.
    return ByteRange{y >= size ? 0 : size - y, size - 1};
  }
  if (!parseUint(a, x)) return std::nullopt;
  // Also catches every start in an empty file, so the size - 1 below can't wrap.
  if (x >= size) return ByteRange{1, 0};
  if (b.empty()) return ByteRange{x, size - 1};
  // A reversed range such as "5-2" counts as unusable, not unsatisfiable, so the whole file is
  // sent.
  if (!parseUint(b, y) || y < x) return std::nullopt;
  // An end past the file is pulled back: "bytes=900-2000" of 1000 bytes becomes 900 to 999.
  return ByteRange{x, y >= size ? size - 1 : y};
}

// Closes the descriptor on every return path. A copy would close it twice, so keep it a single
// local.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void serveFile(http::Request& r, http::ResponseWriter& w, const std::string& path) {
  // Every file served here was written by this server under a checked name; a
  // link in its place could point anywhere.
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  struct stat st;
  // Checking the open descriptor, not the path, ensures that the file examined is the one read,
  // even if the name is replaced meanwhile.
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    notFound(w);
    return;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  Headers& h = w.header();
  h.set("Last-Modified", httpDate(st.st_mtim.tv_sec));
  h.set("Accept-Ranges", "bytes");
  // Compared in whole seconds, as HTTP dates carry no fractions. A request with a Range skips this
  // check and goes on to the range logic.
  if (std::optional<time_t> since = parseHTTPDate(r.headers.get("If-Modified-Since"));
      since && st.st_mtim.tv_sec <= *since && r.headers.get("Range").empty()) {
    w.writeHeader(304);
    return;
  }
  h.set("Content-Type", imageTypeFor(path));

  uint64_t first = 0, count = size;
  int status = 200;
  if (std::optional<ByteRange> range = parseRange(r.headers.get("Range"), size)) {
    if (range->first > range->last) {
      // The star form tells the client the real size, so it can ask again.
      h.set("Content-Range", "bytes */" + std::to_string(size));
      h.set("Content-Type", "text/plain; charset=utf-8");
      w.writeHeader(416);
      return;
    }
    first = range->first;
    // Both ends are inclusive, hence the + 1: 800 to 999 is 200 bytes.
    count = range->last - range->first + 1;
    status = 206;
    h.set("Content-Range",
          "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" + std::to_string(size));
  }
  h.set("Content-Length", std::to_string(count));
  w.writeHeader(status);
  // Leaves after the headers, so HEAD reports the same length and status as GET.
  if (r.method == "HEAD") return;
  char buf[64 * 1024];
  off_t at = static_cast<off_t>(first);
  while (count > 0) {
    // pread takes its offset explicitly, so no seek is needed. The last block asks only for what
    // remains, keeping the body within Content-Length if the file has grown.
    ssize_t n = ::pread(f.fd, buf, count < sizeof buf ? count : sizeof buf, at);
    if (n <= 0) break;
    // A false result means the client is gone, so reading on would be wasted.
    if (!w.write(std::string_view(buf, static_cast<size_t>(n)))) break;
    at += n;
    count -= static_cast<uint64_t>(n);
  }
}

void serveBytes(http::ResponseWriter& w, std::string_view contentType, std::string_view bytes) {
  w.header().set("Content-Type", contentType);
  w.header().set("Content-Length", std::to_string(bytes.size()));
  w.writeHeader(200);
  w.write(bytes);
}

}  // namespace kelo
