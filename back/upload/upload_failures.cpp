/*
 * Turns failed uploads into JSON lines on disk. A record is built from a product, its reason
 * passes through the sanitiser, and the encoded line goes either to the log of its UTC month or,
 * at start-up, into a one-time archive of products already marked failed. Monthly lines are made
 * and written in two separate steps, so a caller can build the line while it holds the store and
 * write it afterwards. Appends share one mutex; the archive is replaced as a whole, and its mere
 * existence stops a later import.
 */
#include "back/upload/upload_failures.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "back/library/product_status.h"
#include "back/library/store.h"
#include "common/base/file_write.h"
#include "common/base/files.h"
#include "common/base/secret_masks.h"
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
  // The inner class excludes "】", so a match can't run across one tag into the next: of
  // "杯【上传失败：a】【上传失败：b】" only the second tag goes.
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

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Byte offset where code point n (0-based) starts; npos when s holds n or
// fewer. REQUIRES: s is valid UTF-8.
size_t codePointOffset(std::string_view s, size_t n) {
  // For "a中b" and n = 2 the scan counts "a" at byte 0 and "中" at byte 1, skips bytes 2 and 3 as
  // continuations, and returns 4.
  if (s.size() <= n) return std::string_view::npos;  // a code point is at least one byte
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (isContinuation(static_cast<unsigned char>(s[i]))) continue;
    if (count == n) return i;
    ++count;
  }
  return std::string_view::npos;
}

// The monthly logs: private; each record is on disk before the call returns.
const AppendOptions kFailureLogAppend{0600, Flush::kRequired};

// One compact JSON line.
Status encodeLine(const UploadFailureRecord& r, std::string& out) {
  Result<std::string> line = json::marshal(r);
  if (!line.ok()) return line.status();
  out += *line;
  out.push_back('\n');
  return Status::OK();
}

}  // namespace

std::string uploadFailureReason(std::string_view reason) {
  std::string_view t = trimView(reason);
  if (t.empty()) return std::string(kNoReason);
  // Masking comes before the cut; the other way round, a cut could break the pattern that a mask
  // needs to recognise a secret.
  std::string out = maskSecrets(t);
  if (codePointOffset(out, kMaxReasonCodePoints) != std::string_view::npos) {
    // Code point 4096 exists only in a text of 4097 or more. Cutting where code point 4095 starts
    // keeps 4095, and the ellipsis brings the total to exactly 4096 without splitting a character.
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
  // floor rounds down for times before 1970 too, where a plain cast would round towards zero.
  time_t tt = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm ut {};
  gmtime_r(&tt, &ut);
  return fmt::format("{:04d}-{:02d}.jsonl", ut.tm_year + 1900, ut.tm_mon + 1);
}

Result<FailedAttemptLine> failedAttemptLine(const std::string& dataDir, const Product& p, std::string_view stage,
                                            std::string_view reason, SysTime time) {
  FailedAttemptLine a;
  a.folder = joinPath(dataDir, kFailureDir);
  // The file name and the record's time come from the same instant, so a line can't land in
  // another month's file.
  a.path = joinPath(a.folder, failureLogFileName(time));
  if (Status st = encodeLine(failureRecord(p, stage, reason, formatRFC3339NanoUTC(time)), a.line); !st.ok()) return st;
  return a;
}

Status writeFailedAttempt(const FailedAttemptLine& a) {
  static std::mutex mu;  // the failure log's appends; taken without the store lock
  std::lock_guard<std::mutex> lock(mu);
  // Done for each write, so the log recovers if the folder is removed while the program runs.
  if (Status st = makeDirs(a.folder, 0700); !st.ok()) return st;
  return appendFile(a.path, a.line, kFailureLogAppend);
}

Status LockedStore::recordFailedAttempt(const Product& p, std::string_view stage, std::string_view reason,
                                        SysTime time) {
  Result<FailedAttemptLine> a = failedAttemptLine(dir(), p, stage, reason, time);
  if (!a.ok()) return a.status();
  return writeFailedAttempt(*a);
}

Status importFailedQueue(LockedStore& s, const std::string& dir) {
  const std::string folder = joinPath(dir, kFailureDir);
  if (Status st = makeDirs(folder, 0700); !st.ok()) return st;
  const std::string path = joinPath(folder, kExistingQueue);
  struct stat info {};
  // Any existing entry counts as done, even an empty file.
  if (::stat(path.c_str(), &info) == 0) return Status::OK();
  // Only a missing file may lead to a new archive; after any other stat error the state is
  // unknown, so nothing is written.
  if (errno != ENOENT) return osError("stat", path, errno);

  std::string buf;
  for (const ProductRef& p : s.products()) {
    // The keys alone, so only the failed records are decoded.
    if (!p.deletedAt().empty() || p.status() != kStatusFailed) continue;
    if (Status st = encodeLine(failureRecord(*p, kStageExistingQueue, p->uploadError, p->updatedAt), buf); !st.ok())
      return st;
  }
  // Written even when buf is empty, since the file is also the marker that the import has run. The
  // write is atomic because the next start would take a half-written file for a complete one.
  return writeFileAtomic(path, buf);
}

}  // namespace kelo
