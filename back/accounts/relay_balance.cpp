/*
 * Reads how much is left at a user's image relay and decides from that, or from the points ledger,
 * whether a generation may start. Live checks resolve the user's first relay and ask it each time.
 * The administrator's view of a member goes through a cache shared between requests, which spares
 * the relay and keeps the last good answer when it fails. A failed query therefore never breaks
 * that view: its relay fields just stay unset.
 */
#include "back/accounts/relay_balance.h"

#include <fmt/format.h>

#include <limits>

#include "back/accounts/points.h"
#include "back/accounts/user_ai.h"
#include "common/base/text.h"
#include "common/net/client.h"

namespace kelo {
namespace {

constexpr size_t kUsageBodyCap = 4u << 20;
constexpr size_t kUsageErrorBytes = 200;

}  // namespace

std::string usageEndpoint(std::string_view base) {
  std::string b = trim(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  // Tested after the slashes are gone, so a base of only spaces or slashes also gets the default.
  if (b.empty()) b = kDefaultImageBaseURL;
  return hasSuffix(b, "/v1") ? b + "/usage" : b + "/v1/usage";
}

Result<RelayUsage> fetchRelayUsageTimeout(const RelayConfig& relay, std::chrono::milliseconds timeout) {
  std::string key = trim(relay.apiKey);
  // A blank key fails here, before any request is sent.
  if (key.empty()) return Invalid("该账号未配置中转站 API Key");
  net::ClientOptions o;
  o.timeout = timeout;
  net::Request req;
  req.url = usageEndpoint(relay.baseUrl);
  req.headers.set("Authorization", "Bearer " + key);
  Result<net::Response> res = net::Client(std::move(o)).send(req, kUsageBodyCap);
  if (!res.ok()) return Status(Code::kNetwork, "查询中转站余额失败：" + res.status().message());
  if (res->status < 200 || res->status > 299)
    return Status(Code::kNetwork,
                  fmt::format("查询余额 HTTP {}：{}", res->status, res->body.substr(0, kUsageErrorBytes)));
  RelayUsage u;
  if (Status st = json::unmarshal(res->body, u); !st.ok())
    return Status(st.code(), "解析余额返回失败：" + st.message());
  return u;
}

Result<RelayConfig> userRelay(const AIConfigSource& s, const std::string& user) {
  std::vector<RelayConfig> relays = aiConfigFor(s, user).resolvedRelays();
  if (relays.empty()) return NotFound("该账号未配置生图中转站");
  return relays.front();
}

Result<RelayUsage> remainingFor(const BalanceSource& s, const std::string& user) {
  Result<RelayConfig> relay = userRelay(s.ai, user);
  if (!relay.ok()) return relay.status();
  return fetchRelayUsageTimeout(*relay, s.relayTimeout);
}

// Returns a copy, so the caller can use the entry after the lock is released.
std::optional<LedgerRelayCache::Entry> LedgerRelayCache::find(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byUser_.find(user);
  if (it == byUser_.end()) return std::nullopt;
  return it->second;
}

void LedgerRelayCache::put(const std::string& user, Entry e) {
  std::lock_guard<std::mutex> lock(mu_);
  byUser_.insert_or_assign(user, std::move(e));
}

// No lock is held during the request, so a slow relay does not hold up other users; two requests
// may then ask at the same time. Failures are not stored, so the next view asks again.
Result<RelayUsage> remainingForLedger(const BalanceSource& s, const std::string& user) {
  LedgerRelayCache& cache = *s.ledgerRelays;
  const SysTime now = s.clock->now();
  std::optional<LedgerRelayCache::Entry> last = cache.find(user);
  if (last && now - last->at < kLedgerRelayTTL) return last->usage;
  Result<RelayConfig> relay = userRelay(s.ai, user);
  if (!relay.ok()) return relay.status();
  Result<RelayUsage> u = fetchRelayUsageTimeout(*relay, s.ledgerRelayTimeout);
  if (!u.ok()) {
    // Another request may have refreshed the entry meanwhile.
    if (std::optional<LedgerRelayCache::Entry> e = cache.find(user)) return e->usage;
    return u.status();
  }
  // Stamped after the answer and not with the earlier time, so a slow request does not shorten the
  // entry's life.
  cache.put(user, {*u, s.clock->now()});
  return u;
}

// Only checks and reserves nothing; points are taken elsewhere. A count of zero or less is treated
// as one image.
Status checkBalance(const BalanceSource& s, const std::string& user, bool isAdmin, int64_t count) {
  if (count <= 0) count = 1;
  if (isAdmin) {
    Result<RelayUsage> u = remainingFor(s, user);
    if (!u.ok()) return Status::OK();  // a relay that cannot be asked never blocks the administrator
    double have = u->amount();
    // count / 100 rather than 0.01 × count: 3 images need exactly 0.03.
    double need = static_cast<double>(count) / 100.0;
    if (have < need)
      return Status(Code::kPermission,
                    fmt::format("余额不足：中转站剩余 {:.2f}，本次生成 {} 张约需 {:.2f}", have, count, need));
    return Status::OK();
  }
  UserPoints p = s.userPoints->Get(user);
  int64_t cost;
  bool overflows = __builtin_mul_overflow(count, p.pointsPerImage, &cost);
  // Used for the message only: with 3 images at half the int64 range the product overflows, and
  // the charge is refused whatever the balance.
  if (overflows) cost = std::numeric_limits<int64_t>::max();
  if (!overflows && p.points >= cost) return Status::OK();
  return Status(Code::kPermission,
                fmt::format("积分不足：当前 {} 积分，本次生成 {} 张需 {} 积分", p.points, count, cost));
}

AdminPointsView adminPointsFor(const BalanceSource& s, const std::string& member) {
  UserPoints p = s.userPoints->Get(member);
  AdminPointsView v;
  v.username = member;
  v.points = p.points;
  v.pointsPerImage = p.pointsPerImage;
  v.totalSpent = p.totalSpent;
  v.totalImages = p.totalImages;
  if (Result<RelayUsage> u = remainingForLedger(s, member); u.ok()) {
    v.relayRemaining = u->amount();
    v.unit = u->unit;
    v.planName = u->planName;
    v.dailyUsage = u->daily_usage;
    v.modelStats = u->model_stats;
  }
  return v;
}

}  // namespace kelo
