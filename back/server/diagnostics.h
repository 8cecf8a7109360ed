// Diagnostics sinks: the public free-text debug log ("debug-reports.log" in
// the data folder) and the write-once operation reports of the web front end
// under "operation-reports". Credentials are masked before anything is stored.
//
// Thread-safe: appends to the debug log are serialised by one process-wide
// lock; each report part is written through a temporary file and linked into
// place once, so it needs no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"

namespace kelo {

// Most bytes of a debug message kept; the cut never splits a character.
inline constexpr size_t kDebugMsgMaxBytes = 4000;
// The debug log is cut back to its last kDebugLogKeep bytes once it passes
// kDebugLogLimit.
inline constexpr uint64_t kDebugLogLimit = 20ull << 20;
inline constexpr uint64_t kDebugLogKeep = 1ull << 20;

// Body of POST "/api/v1/debug-report".
struct DebugReport {
  std::string account;
  std::string msg;
  int64_t ts = 0;  // Unix ms; 0 or less: now

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("account", s.account);
    f("msg", s.msg);
    f("ts", s.ts);
  }
};

// One log entry: "YYYY-MM-DD HH:MM:SS | account padded to 16 code points |
// msg\n" in local time. The message is trimmed and cut at the last whole
// character within kDebugMsgMaxBytes, then escaped as log lines are
// (escapeLogText); control characters of the account become blanks. So neither
// can forge an entry of its own. Pure but for the time zone.
std::string debugReportLine(const DebugReport& report, int64_t nowMillis);

// Appends line to the file at path with mode 0644, cutting a file over
// kDebugLogLimit back to its last kDebugLogKeep bytes first (seeking, not
// reading it whole). Failures are silent: a lost report is never an error.
// An empty path does nothing.
void appendDebugLine(const std::string& path, std::string_view line);

struct OperationRow {
  std::string id;
  std::string name;
  std::string status;
  std::string reason;
  std::string previous;
  std::string category;
  std::string steps;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("name", s.name, json::kOmitEmpty);
    f("status", s.status, json::kOmitEmpty);
    f("reason", s.reason, json::kOmitEmpty);
    f("previous", s.previous, json::kOmitEmpty);
    f("category", s.category, json::kOmitEmpty);
    f("steps", s.steps, json::kOmitEmpty);
  }
};

// Body of POST "/api/v1/diagnostics/report" and content of a stored part.
struct OperationReport {
  std::string account;
  std::string run;
  std::string snapshot;
  std::string at;
  std::string version;
  std::string phase;
  std::string summary;
  int64_t part = 0;
  int64_t parts = 0;
  std::optional<std::vector<OperationRow>> rows;  // absent: stored as null

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("account", s.account);
    f("run", s.run);
    f("snapshot", s.snapshot);
    f("at", s.at);
    f("version", s.version);
    f("phase", s.phase);
    f("summary", s.summary);
    f("part", s.part);
    f("parts", s.parts);
    f("rows", s.rows);
  }
};

// The bounds of a decoded report, in the order the route checks them: ids,
// phase, part and parts, rows, version. Pure.
bool operationReportValid(const OperationReport& r);

// Masks credential headers (whole line), secret pairs (value only), web
// addresses, bearer tokens and API keys with "[已隐藏]", turns control
// characters into blanks and cuts to limit code points (limit - 1 and "…").
// Pure; thread-safe.
std::string diagClean(std::string_view text, size_t limit);

// Cleans every text of the report to its limit.
void cleanOperationReport(OperationReport& r);

// "operation-reports/<sha256hex(user)>/<run>/<snapshot>" under dataDir.
std::string operationReportDir(const std::string& dataDir, std::string_view user, const OperationReport& r);

}  // namespace kelo
