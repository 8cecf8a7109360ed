/*
 * Turns reports sent by clients into bounded, masked text for the data folder. A debug message is
 * trimmed, cut and escaped into one line by debugReportLine, and appendDebugLine then adds it to
 * the log, first shortening a log that has grown too large. An operation report is checked by
 * operationReportValid, stripped of credentials by cleanOperationReport and given its folder by
 * operationReportDir. The check has to come before the folder is built, because run and snapshot
 * become parts of the path. Only the log needs the process-wide mutex; the other functions work on
 * their arguments and on constant patterns.
 */
#include "back/server/diagnostics.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "back/frame/api.h"
#include "back/upload/upload_failures.h"
#include "common/base/file_write.h"
#include "common/base/files.h"
#include "common/base/hash.h"
#include "common/base/log.h"
#include "common/base/re2_options.h"
#include "common/base/text.h"
#include "common/base/timeparse.h"

namespace kelo {
namespace {

constexpr std::string_view kMask = "[已隐藏]";
constexpr size_t kAccountWidth = 16;  // code points, as "%-16s"
constexpr int64_t kMaxParts = 100000;
// Inclusive, like the other two bounds: 40 rows pass and 41 are refused.
constexpr size_t kMaxRows = 40;
constexpr size_t kMaxVersionBytes = 16;

// Serialises appends and the cut-back of every debug log of the process.
std::mutex debugReportMu;

// Process-lifetime patterns, never destroyed (a handler may run at exit).
struct DiagPatterns {
  // Applied to run and snapshot, which become folder names, so it also keeps separators and dots
  // out of the path.
  re2::RE2 reportID{"^[0-9a-f]{32}$", utf8PatternOptions()};
  re2::RE2 phase{
      "^(start|result|end|interrupted|select|choice|lookup|save-request|save-result|queue-check|queue-action|"
      "batch-result|request-error)$",
      utf8PatternOptions()};
  // Three alternatives: an address up to the next blank, a bearer token up to a blank, comma or
  // semicolon, and "sk-" with at least 8 characters after it. The leading (?i) holds for all
  // three.
  re2::RE2 secret{R"((?i)https?://\S+|\bbearer\s+[^\s,;]+|\bsk-[A-Za-z0-9_-]{8,})", utf8PatternOptions()};
};

const DiagPatterns& patterns() {
  static const DiagPatterns* p = new DiagPatterns;
  return *p;
}

// In UTF-8 every byte after the first of a character has the form 10xxxxxx.
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest prefix of s within max bytes that ends on a character boundary.
std::string_view cutBytes(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte dropped, and it exists because s is longer than max. With 3-byte
  // characters and max 4000, byte 4000 is the middle of a character, so n steps back to 3999 and
  // 1333 whole characters stay.
  size_t n = max;
  while (n > 0 && isContinuation(s[n])) --n;
  return s.substr(0, n);
}

std::string localStamp(int64_t millis) {
  time_t secs = static_cast<time_t>(millis / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The debug log: created 0644 (masked by the umask), never flushed; a lost
// line or cut is harmless.
const AppendOptions kDebugLogAppend{0644, Flush::kNone};
const ReplaceOptions kDebugLogCut{.mode = 0644, .flush = Flush::kNone};

// Replaces the file by its last kDebugLogKeep bytes, copied in chunks; a short
// read leaves the file as it was. REQUIRES: debugReportMu.
void cutDebugLog(const std::string& path, uint64_t size) {
  // Opened before the replacement starts, so the old content stays readable through this
  // descriptor. If it cannot be opened the log just stays uncut.
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  (void)replaceFileStreamed(
      path,
      [&](const ChunkSink& sink) {
        std::string buf(64 * 1024, '\0');
        // The caller passes a size above kDebugLogLimit, so the subtraction cannot wrap. The 1 MiB
        // kept goes through in 16 chunks of 64 KiB.
        for (uint64_t at = size - kDebugLogKeep; at < size;) {
          size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
          ssize_t got = ::pread(in, buf.data(), want, static_cast<off_t>(at));
          if (got != static_cast<ssize_t>(want)) return IOError("read " + path + ": short read");
          if (Status st = sink(std::string_view(buf.data(), want)); !st.ok()) return st;
          at += want;
        }
        return Status::OK();
      },
      kDebugLogCut);
  ::close(in);
}

}  // namespace

// The cut comes before the escaping, so kDebugMsgMaxBytes bounds the raw message and the logged
// text can be longer: a line break, for one, turns into two characters.
std::string debugReportLine(const DebugReport& report, int64_t nowMillis) {
  // Escaped like every log line, so a message cannot forge another entry.
  std::string msg = escapeLogText(cutBytes(trimView(report.msg), kDebugMsgMaxBytes));
  std::string account = report.account;
  for (char& c : account)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  // Counted in characters, not bytes: "卖家" has 6 bytes but gets 14 blanks. A longer account is
  // kept whole.
  size_t width = countCodePoints(account);
  if (width < kAccountWidth) account.append(kAccountWidth - width, ' ');
  int64_t ts = report.ts > 0 ? report.ts : nowMillis;
  return localStamp(ts) + " | " + account + " | " + msg + "\n";
}

void appendDebugLine(const std::string& path, std::string_view line) {
  if (path.empty()) return;
  // Held over the size check, the cut and the append together; otherwise a line appended by
  // another thread during a cut could go to the file being replaced and vanish.
  std::lock_guard<std::mutex> lock(debugReportMu);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kDebugLogLimit)
    cutDebugLog(path, static_cast<uint64_t>(st.st_size));
  (void)appendFile(path, line, kDebugLogAppend);
}

bool operationReportValid(const OperationReport& r) {
  const DiagPatterns& p = patterns();
  if (!re2::RE2::FullMatch(r.run, p.reportID) || !re2::RE2::FullMatch(r.snapshot, p.reportID)) return false;
  if (!re2::RE2::FullMatch(r.phase, p.phase)) return false;
  // With part at least 1 and parts at least part, parts needs no lower bound of its own.
  if (r.part < 1 || r.parts < r.part || r.parts > kMaxParts) return false;
  if (r.rows && r.rows->size() > kMaxRows) return false;
  return r.version.size() <= kMaxVersionBytes;
}

std::string diagClean(std::string_view text, size_t limit) {
  if (text.empty()) return "";
  // Header masking works by line, so it has to run before line breaks are turned into blanks.
  std::string out = maskSecretsWholeHeaders(text);
  re2::RE2::GlobalReplace(&out, patterns().secret, std::string(kMask));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  // The cut comes last, since one made earlier could shorten a key until the pattern no longer
  // matched it. A limit of 0 means no cut, which also keeps limit - 1 from wrapping.
  if (limit > 0 && countCodePoints(out) > limit) out = firstCodePoints(out, limit - 1) + "…";
  return out;
}

void cleanOperationReport(OperationReport& r) {
  r.summary = diagClean(r.summary, 1200);
  if (!r.rows) return;
  for (OperationRow& row : *r.rows) {
    row.id = diagClean(row.id, 160);
    row.name = diagClean(row.name, 320);
    row.status = diagClean(row.status, 64);
    row.reason = diagClean(row.reason, 1200);
    row.steps = diagClean(row.steps, 1200);
    row.category = diagClean(row.category, 320);
    row.previous = diagClean(row.previous, 320);
  }
}

// The hash gives a name of 64 hex digits whatever characters the user name holds.
std::string operationReportDir(const std::string& dataDir, std::string_view user, const OperationReport& r) {
  return joinPath(joinPath(joinPath(joinPath(dataDir, "operation-reports"), sha256Hex(user)), r.run), r.snapshot);
}

}  // namespace kelo
