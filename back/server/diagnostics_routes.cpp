// POST "/api/v1/debug-report" and POST "/api/v1/diagnostics/report".
#include "back/accounts/auth.h"
#include "back/frame/api.h"
#include "back/server/diagnostics.h"
#include "back/server/frame_routes.h"
#include "back/upload/precheck_reports.h"
#include "common/base/files.h"
#include "common/base/text.h"
#include "common/base/timeparse.h"

namespace kelo {
namespace {

void handleDebugReport(FrameContext& c, http::Request& r, http::ResponseWriter& w) {
  DebugReport rep;
  if (!json::decodeBody(r.body(), rep).ok()) return errJSON(w, 400, "bad body");
  if (trimView(rep.msg).empty()) return errJSON(w, 400, "empty msg");
  // appendDebugLine returns nothing, so the client gets 200 even when the line could not be
  // written.
  appendDebugLine(c.debugReportPath, debugReportLine(rep, unixMillis(c.clock->now())));
  writeJSON(w, 200, OkBody{});
}

void handleOperationReport(FrameContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  if (!u || u->username.empty()) return errJSON(w, 401, "请先登录");
  OperationReport rep;
  // Strict decoding also refuses unknown members and trailing text. The bounds are checked here
  // because run and snapshot later form the folder path.
  if (!json::decodeStrictBody(r.body(), rep).ok() || !operationReportValid(rep))
    return errJSON(w, 400, "操作记录格式不完整");
  if (!parseRFC3339(rep.at)) return errJSON(w, 400, "操作时间无效");
  // An exact comparison that holds for administrators too: a report made under one account cannot
  // be stored with another's login.
  if (rep.account != u->username) return errJSON(w, 403, "操作所属账号已切换");
  // Cleaned before marshalling, so the masked text is what gets stored. The result depends on the
  // report alone, so a resend yields the same bytes and is not taken for a conflict.
  cleanOperationReport(rep);
  std::string dir = operationReportDir(c.dataDir, u->username, rep);
  if (!makeDirs(dir, 0700).ok()) return errJSON(w, 500, "诊断目录暂不可写");
  Result<std::string> bytes = json::marshal(rep);
  if (!bytes.ok()) return errJSON(w, 500, "操作记录未写入");
  Status st = storePreReport(dir, rep.part, *bytes);
  if (st.code() == Code::kConflict) return errJSON(w, 409, "同一记录的内容已改变");
  if (!st.ok()) return errJSON(w, 500, "操作记录未写入");
  // Absent rows count as 0, the same as an empty list.
  writeJSON(w, 200, PartReceipt{true, rep.snapshot, rep.part, rep.rows ? static_cast<int64_t>(rep.rows->size()) : 0});
}

}  // namespace

std::vector<Route> diagnosticsRoutes(FrameContext* c) {
  return {
      {"POST", "/api/v1/debug-report", Access::kPublic, 1 * MiB, false, bindRoute<handleDebugReport>(c)},
      {"POST", "/api/v1/diagnostics/report", Access::kLogin, 512 * KiB, true, bindRoute<handleOperationReport>(c)},
  };
}

}  // namespace kelo
