// Pre-check reports: the web front end's record of the products that did not
// pass a pre-check run, uploaded in parts of at most 20 products and filed
// write-once under "precheck-reports/<sha256hex(user)>/<run>/<snapshot>/".
// Folders 0700, files 0600; a stored part is never rewritten.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/status.h"
#include "common/json/json.h"

namespace kelo {

// Thread-compatible value type.
struct PreReportIssue {
  std::string level;
  std::string field;
  std::string word;
  std::string message;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("level", s.level);
    f("field", s.field, json::kOmitEmpty);
    f("word", s.word, json::kOmitEmpty);
    f("message", s.message);
  }
};

// One product that did not pass. Thread-compatible value type.
struct PreReportRow {
  std::string id;
  std::string name;
  std::string status;
  std::string category;
  std::string categoryId;
  std::vector<PreReportIssue> issues;
  int64_t omitted = 0;  // findings left out of issues
  std::optional<PreReportIssue> ai;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("name", s.name);
    f("status", s.status);
    f("category", s.category, json::kOmitEmpty);
    f("categoryId", s.categoryId, json::kOmitEmpty);
    f("issues", s.issues);
    f("omitted", s.omitted, json::kOmitEmpty);
    f("ai", s.ai, json::kOmitEmpty);
  }
};

// One uploaded part; the member order is the stored file's. Thread-compatible.
struct PreReportPart {
  std::string account;
  std::string run;       // 32 lower-case hex
  std::string snapshot;  // 32 lower-case hex
  std::string phase;     // "rules" or "ai"
  std::string version;
  std::string at;  // the client's time of the snapshot
  int64_t part = 0;
  int64_t parts = 0;
  int64_t total = 0;  // products examined in the snapshot
  std::map<std::string, int64_t> counts;
  std::vector<PreReportRow> rows;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("account", s.account);
    f("run", s.run);
    f("snapshot", s.snapshot);
    f("phase", s.phase);
    f("version", s.version);
    f("at", s.at);
    f("part", s.part);
    f("parts", s.parts);
    f("total", s.total);
    f("counts", s.counts);
    f("rows", s.rows);
  }

  // Every bound holds: ids, phase, part numbering, the five counts adding up
  // to total, and rows that fit the counts.
  bool valid() const;
};

// "000001.json": six digits with leading zeros, more when larger.
std::string preReportFileName(int64_t part);

// Stores bytes as the part's file in folder, write-once: a temporary
// ".writing-" file, flushed and closed, is hard-linked to the final name, so no
// partial file is ever visible there. OK when the file now holds exactly these
// bytes (also when it existed), Code::kConflict when it holds other bytes,
// else the file system's error. No lock: the link decides between racers.
Status storePreReport(const std::string& folder, int64_t part, std::string_view bytes);

// The answer to one stored part, which a sender's outbox compares with what it
// sent before counting the part delivered. Thread-compatible value type.
struct PartReceipt {
  bool ok = true;
  std::string snapshot;
  int64_t part = 0;
  int64_t received = 0;  // rows stored in the part
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("snapshot", s.snapshot);
    f("part", s.part);
    f("received", s.received);
  }
};

}  // namespace kelo
