/*
 * Accepts one part of a pre-check report, checks it and files it once. The handler decodes
 * strictly, calls valid(), compares the account with the logged-in user and only then creates
 * folders, because the run and snapshot ids become path names. The part is encoded again before
 * storePreReport writes it, so a resend that differs only in spacing still has the same bytes.
 */
#include "back/upload/precheck_reports.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "back/accounts/auth.h"
#include "back/frame/api.h"
#include "back/upload/upload_routes.h"
#include "common/base/file_write.h"
#include "common/base/files.h"
#include "common/base/hash.h"

namespace kelo {
namespace {

constexpr int64_t kMaxParts = 100000;
constexpr int64_t kMaxTotal = 2000000;
constexpr size_t kMaxRows = 20;
constexpr size_t kMaxIssues = 40;
constexpr size_t kMaxRowID = 512;
constexpr size_t kMaxAt = 48;
constexpr size_t kMaxVersion = 16;
// A part must carry exactly these five keys: valid() compares the map's size and then looks up
// each one.
constexpr const char* kCountKeys[] = {"pass", "blocked", "pending", "repair", "missing"};

// Kept byte for byte: the outbox shows these texts.
constexpr const char* kBadReport = "检测记录格式不完整";

// The fixed length and hex digits leave no room for separators or dots in a folder name.
bool isReportID(std::string_view s) {
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A "pass" row needs no count, while another status needs a positive one: a "repair" row is
// refused when counts has repair 0. Ids must be unique within the part only.
bool validRows(const PreReportPart& p) {
  std::set<std::string_view> seen;
  for (const PreReportRow& row : p.rows) {
    if (row.id.empty() || row.id.size() > kMaxRowID || !seen.insert(row.id).second) return false;
    if (row.status != "pass") {
      auto c = p.counts.find(row.status);
      if (c == p.counts.end() || c->second <= 0) return false;
    }
    if (row.issues.size() > kMaxIssues || row.omitted < 0) return false;
  }
  return true;
}

}  // namespace

bool PreReportPart::valid() const {
  if (!isReportID(run) || !isReportID(snapshot)) return false;
  if (phase != "rules" && phase != "ai") return false;
  // Together the first two tests also force parts to be at least 1.
  if (part < 1 || part > parts || parts > kMaxParts) return false;
  if (total < 1 || total > kMaxTotal || rows.size() > kMaxRows) return false;
  if (counts.size() != std::size(kCountKeys) || at.size() > kMaxAt || version.size() > kMaxVersion) return false;
  int64_t sum = 0;
  for (const char* key : kCountKeys) {
    auto it = counts.find(key);
    // Each count is at most total, so the sum stays within 5 * 2000000 and cannot overflow.
    if (it == counts.end() || it->second < 0 || it->second > total) return false;
    sum += it->second;
  }
  if (sum != total) return false;
  const int64_t failed = total - counts.at("pass");
  if (failed == 0) return parts == 1 && rows.empty();
  // Each part must be able to hold at least 1 and at most 20 failures. For 30 failures, 2 to 30
  // parts fit; 1 part holds too few and 31 would leave one empty.
  if (rows.empty() || failed < parts || failed > static_cast<int64_t>(kMaxRows) * parts) return false;
  return validRows(*this);
}

std::string preReportFileName(int64_t part) { return fmt::format("{:06d}.json", part); }

// The folder must exist already. Only a conflict leads to a comparison; other results of the write
// are returned as they are.
Status storePreReport(const std::string& folder, int64_t part, std::string_view bytes) {
  const std::string final = joinPath(folder, preReportFileName(part));
  Status st = writeFileOnce(final, bytes);
  if (st.code() != Code::kConflict) return st;
  // A resent part with the same bytes is delivered already.
  Result<std::string> held = readFile(final);
  if (!held.ok()) return held.status();
  if (*held == bytes) return Status::OK();
  return st;
}

namespace {

void handlePrecheckReport(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  if (!u || u->username.empty()) return errJSON(w, 401, "请先登录");
  PreReportPart p;
  if (!json::decodeStrictBody(r.body(), p).ok() || !p.valid()) return errJSON(w, 400, kBadReport);
  // The comparison is exact, letter case included.
  if (p.account != u->username) return errJSON(w, 403, "检测记录所属账号已切换");

  const std::string folder =
      joinPath(joinPath(joinPath(joinPath(c.dataDir, "precheck-reports"), sha256Hex(u->username)), p.run), p.snapshot);
  if (!makeDirs(folder, 0700).ok()) return errJSON(w, 500, "无法创建检测记录目录");
  Result<std::string> bytes = json::marshal(p);
  if (!bytes.ok()) return errJSON(w, 500, "检测记录未写入");
  Status st = storePreReport(folder, p.part, *bytes);
  if (st.code() == Code::kConflict) return errJSON(w, 409, "同批记录内容冲突");
  if (!st.ok()) return errJSON(w, 500, "检测记录未写入");

  writeJSON(w, 200, PartReceipt{true, p.snapshot, p.part, static_cast<int64_t>(p.rows.size())});
}

}  // namespace

std::vector<Route> precheckReportRoutes(UploadContext* c) {
  return {
      {"POST", "/api/v1/upload/precheck-report", Access::kLogin, 2 * MiB, true, bindRoute<handlePrecheckReport>(c)},
  };
}

}  // namespace kelo
