// The generation check, charge and relay copy, and the cloud's two points
// routes that answer the first two.
#include "back/images/gen_charge.h"

#include <optional>
#include <vector>

#include "back/accounts/auth.h"
#include "back/accounts/cloud.h"
#include "back/accounts/points.h"
#include "back/accounts/relay_balance.h"
#include "back/accounts/user_ai.h"
#include "back/frame/api.h"
#include "back/images/images_routes.h"
#include "common/base/log.h"
#include "common/base/text.h"

namespace kelo {
namespace {

// A parser's complaint can quote the bytes it stopped at; an answer that
// carries keys must not reach the log through it.
std::string withoutEcho(const std::string& message) {
  // Everything from the marker on is dropped, so "bad value; last read: xyz" becomes "bad value";
  // a message without the marker comes back whole.
  size_t at = message.find("; last read:");
  return at == std::string::npos ? message : message.substr(0, at);
}

}  // namespace

Status checkBalanceForGen(const ImagesContext& s, const http::Request& r, const std::string& owner, bool isAdmin,
                          int64_t count) {
  if (s.remoteURL.empty() || isAdmin) return checkBalance(s.balance, owner, isAdmin, count);
  GenPointsCheckBody body{count};
  RemoteReply rep = remoteCallWith<GenPointsCheckBody, GenPointsCheckBody>(
      s.remoteURL, s.cloudShortTimeout, "POST", "/api/v1/gen/points/check", bearerToken(r), &body, nullptr);
  if (rep.ok()) return Status::OK();
  // A nonzero status means the cloud did answer, so whatever that status is, its message becomes
  // the refusal. Status 0 falls through to the log line and lets the generation pass.
  if (rep.status != 0) return Status(Code::kPermission, rep.message);
  logf("【生图】云积分预检不可达，放行本次生图（{} 张）：{}", count, rep.error.message());
  return Status::OK();
}

Status deductForGen(const ImagesContext& s, const http::Request& r, const std::string& owner, const std::string& taskID,
                    bool isAdmin, int64_t count) {
  if (isAdmin || count <= 0) return Status::OK();
  // The task id goes along with the count here and in the cloud body below, so both ledgers can
  // tie the charge to its task.
  if (s.remoteURL.empty()) return s.userPoints->DeductOnce(owner, taskID, count);
  GenPointsChargeBody body{count, taskID};
  RemoteReply rep = remoteCallWith<GenPointsChargeBody, GenPointsChargeBody>(
      s.remoteURL, s.cloudShortTimeout, "POST", "/api/v1/gen/points/deduct", bearerToken(r), &body, nullptr);
  // Handed back as it is: unlike the check above, no failure is turned into a pass here.
  return rep.error;
}

void ensureLocalRelays(const ImagesContext& s, const http::Request& r, const std::string& owner, bool isAdmin) {
  if (s.remoteURL.empty() || isAdmin) return;
  WorkerAIConfig got;
  RemoteReply rep = remoteCallWith<GenPointsCheckBody, WorkerAIConfig>(
      s.remoteURL, s.cloudShortTimeout, "GET", "/api/v1/worker/ai-config", bearerToken(r), nullptr, &got);
  if (!rep.ok()) {
    logf("【生图】拉取成员 {} 中转站配置失败（沿用本地缓存）：{}", owner, withoutEcho(rep.error.message()));
    return;
  }
  if (!got.relays) return;
  // One relay whose key is not blank after trimming is enough, and the whole list is then stored,
  // keyless entries included. A list without such a key leaves the stored override alone.
  bool keyed = false;
  for (const RelayConfig& relay : *got.relays) keyed = keyed || !trimView(relay.apiKey).empty();
  if (!keyed) return;
  UserAIConfig next{*got.relays, got.model, got.size, got.quality, got.ratio};
  if (std::optional<UserAIConfig> have = s.userAI->Get(owner); have && sameAIConfig(*have, next)) return;
  // Counted before the move below, which leaves next.relays unspecified for the final log line.
  size_t n = next.relays.size();
  if (Status st = s.userAI->Set(owner, std::move(next)); !st.ok()) {
    logf("【生图】写入成员 {} 中转站配置失败：{}", owner, st.message());
    return;
  }
  logf("【生图】已从云端同步成员 {} 的中转站配置（{} 个）", owner, n);
}

}  // namespace kelo
