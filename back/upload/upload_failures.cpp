#include "back/upload/upload_failures.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "back/library/product_status.h"
#include "back/library/store.h"
#include "common/base/files.h"
#include "common/base/text.h"
#include "common/json/json.h"

namespace kelo {
namespace {

constexpr std::string_view kFailureDir = "upload-failures";
constexpr std::string_view kExistingQueue = "existing-queue.jsonl";
constexpr std::string_view kNoReason = "上传失败，未收到具体原因";
constexpr size_t kMaxReasonCodePoints = 4096;

// Process-lifetime patterns, never destroyed, so a handler running at exit
// still sees valid objects. The texts are fixed: a mistake fails every test.
struct Masks {
  re2::RE2 header{R"((?im)\b(cookie|set-cookie|authorization|proxy-authorization)\s*:\s*[^\r\n]*)", options()};
  re2::RE2 secret{
      R"re((?i)(["']?(?:access[_-]?token|refresh[_-]?token|token|api[_-]?key|password|cookie|authorization|spc_[a-z0-9_]+)["']?\s*[:=]\s*)(?:"[^"]*"|'[^']*'|[^&\s,;}]+))re",
      options()};
  re2::RE2 failSuffix{R"(【上传失败：[^】]*】\s*$)", options()};

  static re2::RE2::Options options() {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingUTF8);
    o.set_log_errors(false);
    return o;
  }
};

const Masks& masks() {
  static const Masks* m = new Masks;
  return *m;
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Every match of `re` becomes its first `kept(match)` bytes followed by `mask`.
// Asking RE2 for the match bounds alone keeps it on its DFA; the group that
// the replacement keeps is always a prefix of the match, found by `kept`.
// That halves the time of a 1 MiB reason.
template <class Kept>
std::string replaceMatches(std::string_view text, const re2::RE2& re, std::string_view mask, Kept kept) {
  std::string out;
  out.reserve(text.size());
  const re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  re2::StringPiece m;
  while (pos < text.size() && re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    std::string_view match(m.data(), m.size());
    out.append(text.substr(pos, start - pos));
    out.append(match.substr(0, kept(match)));
    out.append(mask);
    pos = start + match.size();
    if (match.empty()) {  // never for these patterns; guards the loop anyway
      out.push_back(text[pos]);
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// Group 1 of the header pattern: the name, which holds no white space or colon.
size_t headerNameLength(std::string_view match) {
  size_t i = 0;
  while (i < match.size() && match[i] != ':' && !isAsciiSpace(match[i])) ++i;
  return i;
}

// Group 1 of the pair pattern: the key and its quotes hold no ":" or "=", so
// the first one is the separator; the white space after it is all kept,
// since no value starts with white space.
size_t pairKeyLength(std::string_view match) {
  size_t i = match.find_first_of(":=");
  if (i == std::string_view::npos) return 0;
  ++i;
  while (i < match.size() && isAsciiSpace(match[i])) ++i;
  return i;
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Byte offset where code point n (0-based) starts; npos when s holds n or
// fewer. REQUIRES: s is valid UTF-8.
size_t codePointOffset(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string_view::npos;  // a code point is at least one byte
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (isContinuation(static_cast<unsigned char>(s[i]))) continue;
    if (count == n) return i;
    ++count;
  }
  return std::string_view::npos;
}

Status joinErrors(const Status& a, const Status& b) {
  if (a.ok()) return b;
  if (b.ok()) return a;
  return Status(a.code(), a.message() + "; " + b.message());
}

Status appendAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

// One compact JSON line.
Status encodeLine(const UploadFailureRecord& r, std::string& out) {
  Result<std::string> line = json::marshal(r);
  if (!line.ok()) return line.status();
  out += *line;
  out.push_back('\n');
  return Status::OK();
}

}  // namespace

std::string maskSecrets(std::string_view text) {
  const Masks& m = masks();
  // Invalid bytes would stop a mask in the middle of a secret; the stored
  // texts replace them anyway.
  std::string clean;
  if (!validUTF8(text)) {
    clean = sanitizeUTF8(text);
    text = clean;
  }
  // "$1: [已隐藏]" and "${1}[已隐藏]".
  std::string headers = replaceMatches(text, m.header, ": [已隐藏]", headerNameLength);
  return replaceMatches(headers, m.secret, "[已隐藏]", pairKeyLength);
}

std::string maskSecretsWholeHeaders(std::string_view text) {
  const Masks& m = masks();
  std::string clean;
  if (!validUTF8(text)) {
    clean = sanitizeUTF8(text);
    text = clean;
  }
  std::string headers = replaceMatches(text, m.header, "[已隐藏]", [](std::string_view) { return size_t{0}; });
  return replaceMatches(headers, m.secret, "[已隐藏]", pairKeyLength);
}

std::string uploadFailureReason(std::string_view reason) {
  std::string_view t = trimView(reason);
  if (t.empty()) return std::string(kNoReason);
  std::string out = maskSecrets(t);
  if (codePointOffset(out, kMaxReasonCodePoints) != std::string_view::npos) {
    out.resize(codePointOffset(out, kMaxReasonCodePoints - 1));
    out += "…";
  }
  return out;
}

std::string stripFailSuffix(std::string_view name) {
  std::string out(name);
  re2::RE2::Replace(&out, masks().failSuffix, "");
  return trim(out);
}

UploadFailureRecord failureRecord(const Product& p, std::string_view stage, std::string_view reason,
                                  std::string_view timeText) {
  UploadFailureRecord r;
  r.time = timeText;
  r.stage = stage;
  r.owner = p.owner;
  r.productId = p.id;
  r.product = p.name;
  r.category = p.attributes.categoryName;
  r.categoryId = p.attributes.categoryId;
  r.reason = uploadFailureReason(reason);
  return r;
}

std::string failureLogFileName(SysTime t) {
  time_t tt = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm ut {};
  gmtime_r(&tt, &ut);
  return fmt::format("{:04d}-{:02d}.jsonl", ut.tm_year + 1900, ut.tm_mon + 1);
}

Status LockedStore::recordFailedAttempt(const Product& p, std::string_view stage, std::string_view reason,
                                        SysTime time) {
  const std::string folder = joinPath(dir(), kFailureDir);
  if (Status st = makeDirs(folder, 0700); !st.ok()) return st;
  const std::string path = joinPath(folder, failureLogFileName(time));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", path, errno);

  std::string line;
  Status st = encodeLine(failureRecord(p, stage, reason, formatRFC3339NanoUTC(time)), line);
  if (st.ok()) st = appendAll(fd, line, path);
  // Only a complete record is worth the flush.
  if (st.ok() && ::fsync(fd) != 0) st = osError("fsync", path, errno);
  Status closed = ::close(fd) == 0 ? Status::OK() : osError("close", path, errno);
  return joinErrors(st, closed);
}

Status importFailedQueue(LockedStore& s, const std::string& dir) {
  const std::string folder = joinPath(dir, kFailureDir);
  if (Status st = makeDirs(folder, 0700); !st.ok()) return st;
  const std::string path = joinPath(folder, kExistingQueue);
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return Status::OK();
  if (errno != ENOENT) return osError("stat", path, errno);

  std::string buf;
  for (const ProductRef& p : s.products()) {
    if (!p->deletedAt.empty() || p->status != kStatusFailed) continue;
    if (Status st = encodeLine(failureRecord(*p, kStageExistingQueue, p->uploadError, p->updatedAt), buf); !st.ok())
      return st;
  }
  return writeFileAtomic(path, buf);
}

}  // namespace kelo
