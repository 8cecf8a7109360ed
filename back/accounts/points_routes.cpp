// The points routes: the administrator's view and grant of a member's ledger,
// the balance every account sees, and the check and charge around a
// generation that a backend with -remote asks of its cloud.
#include "back/accounts/accounts_routes.h"
#include "back/accounts/auth.h"
#include "back/accounts/cloud.h"
#include "back/accounts/points.h"
#include "back/accounts/relay_balance.h"
#include "back/accounts/users.h"
#include "back/frame/api.h"

namespace kelo {
namespace {

constexpr std::string_view kBadPointsParams = "参数错误";

// Absent counts as 0; a price of 0 or less leaves it alone.
struct PointsGrant {
  // May be negative: Adjust adds it and stops at 0, so -50 on a ledger of 30 points leaves 0.
  int64_t add = 0;
  int64_t pointsPerImage = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("add", s.add);
    f("pointsPerImage", s.pointsPerImage);
  }
};

// handleGetAIBalance fills this by position, so the members must keep this order; swapping two of
// the int64_t ones would still compile and answer wrong numbers.
struct LedgerBalance {
  bool ok = true;
  bool isLedger = true;
  int64_t points = 0, pointsPerImage = 0, totalSpent = 0, totalImages = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("isLedger", s.isLedger);
    f("points", s.points);
    f("pointsPerImage", s.pointsPerImage);
    f("totalSpent", s.totalSpent);
    f("totalImages", s.totalImages);
  }
};

struct RelayBalance {
  bool ok = true;
  bool isLedger = false;
  double points = 0;  // kPointsPerUnit × the balance; may have a fraction
  // handleGetAIBalance never sets this, so an administrator's answer carries the default price,
  // whatever price a ledger holds.
  int64_t pointsPerImage = kDefaultPointsPerImage;
  double balance = 0;
  std::string unit, planName, relayName, relayBaseUrl;
  std::optional<std::vector<RelayDailyUsage>> dailyUsage;
  std::optional<std::vector<RelayModelStat>> modelStats;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("isLedger", s.isLedger);
    f("points", s.points);
    f("pointsPerImage", s.pointsPerImage);
    f("balance", s.balance);
    f("unit", s.unit);
    f("planName", s.planName);
    f("relayName", s.relayName);
    f("relayBaseUrl", s.relayBaseUrl);
    f("dailyUsage", s.dailyUsage);
    f("modelStats", s.modelStats);
  }
};

void handleGetUserPoints(AccountsContext& c, http::Request& r, http::ResponseWriter& w) {
  std::string name(r.param("username"));
  if (!c.users->ByName(name)) return errJSON(w, 404, "用户不存在");
  writeJSON(w, 200, adminPointsFor(c.balance, name));
}

void handlePutUserPoints(AccountsContext& c, http::Request& r, http::ResponseWriter& w) {
  std::string name(r.param("username"));
  // Adjust creates a missing ledger, so a name without an account has to be turned away first.
  if (!c.users->ByName(name)) return errJSON(w, 404, "用户不存在");
  PointsGrant g;
  if (!decodeBodyOrReply(r, w, g)) return;
  // The add is relative, so sending a grant again after a failed save would add it twice: 100 sent
  // twice gives 200.
  Result<UserPoints> p = c.balance.userPoints->Adjust(name, g.add, g.pointsPerImage);
  // The grant stays in memory; the journal's next write carries it.
  if (writeFailedReply(p.status(), w, 500, "保存积分失败：")) return;
  writeJSON(w, 200, adminPointsFor(c.balance, name));
}

// Answers from one of three sources: the cloud's ledger for a member when remoteURL is set, the
// local ledger for other members, and the relay's balance for an administrator.
void handleGetAIBalance(AccountsContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  if (!u->isAdmin && !c.remoteURL.empty()) {
    // The member's ledger lives on the cloud.
    json::Value answer;
    // The caller's own token goes along, so the cloud answers for the same login, and a good
    // answer is passed on as the JSON it came in.
    RemoteReply rep = remoteCallWith<LedgerBalance, json::Value>(
        c.remoteURL, c.cloudTimeout, "GET", "/api/v1/ai/balance", bearerToken(r), nullptr, &answer);
    if (rep.ok()) return writeJSON(w, 200, answer);
    // Status 0 leaves no HTTP status to pass on, so it becomes 502. Any other failure keeps the
    // cloud's status, with its message when there is one.
    if (rep.status == 0) return errJSON(w, 502, rep.error.message());
    return errJSON(w, rep.status, rep.message.empty() ? rep.error.message() : rep.message);
  }
  if (!u->isAdmin) {
    UserPoints p = c.balance.userPoints->Get(u->username);
    return writeJSON(w, 200, LedgerBalance{true, true, p.points, p.pointsPerImage, p.totalSpent, p.totalImages});
  }
  Result<RelayConfig> relay = userRelay(c.balance.ai, u->username);
  if (!relay.ok()) return errJSON(w, 502, relay.status().message());
  Result<RelayUsage> usage = remainingFor(c.balance, u->username);
  if (!usage.ok()) return errJSON(w, 502, usage.status().message());
  RelayBalance out;
  out.balance = usage->amount();
  out.points = static_cast<double>(kPointsPerUnit) * out.balance;
  out.unit = usage->unit;
  out.planName = usage->planName;
  out.relayName = relay->name;
  out.relayBaseUrl = relay->baseUrl;
  out.dailyUsage = usage->daily_usage;
  out.modelStats = usage->model_stats;
  writeJSON(w, 200, out);
}

void handleGenPointsCheck(AccountsContext& c, http::Request& r, http::ResponseWriter& w) {
  GenPointsCheckBody b;
  if (!json::decodeBody(r.body(), b).ok()) return errJSON(w, 400, std::string(kBadPointsParams));
  const User* u = userFromCtx(r);
  // Passing does not bind the later charge: if points are spent in between, DeductOnce takes what
  // is left. With 20 points, 3 images at 10 each cost 20, and all 3 are counted.
  if (Status st = checkBalance(c.balance, u->username, u->isAdmin, b.count); !st.ok())
    return errJSON(w, 402, st.message());
  writeJSON(w, 200, OkBody{});
}

void handleGenPointsDeduct(AccountsContext& c, http::Request& r, http::ResponseWriter& w) {
  GenPointsChargeBody b;
  if (!json::decodeBody(r.body(), b).ok()) return errJSON(w, 400, std::string(kBadPointsParams));
  const User* u = userFromCtx(r);
  if (u->isAdmin) return writeJSON(w, 200, OkBody{});
  // A taskId still kept from an earlier charge is not charged again, so a caller can retry; an
  // empty id is charged on every call, and a count of 0 or less charges nothing.
  Status st = c.balance.userPoints->DeductOnce(u->username, b.taskId, b.count);
  if (st.code() == Code::kInvalid) return errJSON(w, 400, st.message());
  // The store took the charge back, so the same task is charged on its retry.
  if (!st.ok()) return errJSON(w, 503, "积分保存失败，请重试");
  writeJSON(w, 200, OkBody{});
}

}  // namespace

// The two routes that name a member in the path need kAdmin. The others act on the account from
// userFromCtx, which their handlers expect to be set, so they must stay at kLogin or stricter.
std::vector<Route> pointsRoutes(AccountsContext* c) {
  return {
      {"GET", "/api/v1/ai/balance", Access::kLogin, 0, false, bindRoute<handleGetAIBalance>(c)},
      {"GET", "/api/v1/users/{username}/points", Access::kAdmin, 0, true, bindRoute<handleGetUserPoints>(c)},
      {"PUT", "/api/v1/users/{username}/points", Access::kAdmin, 1 * MiB, true, bindRoute<handlePutUserPoints>(c)},
      {"POST", "/api/v1/gen/points/check", Access::kLogin, 1 * MiB, false, bindRoute<handleGenPointsCheck>(c)},
      {"POST", "/api/v1/gen/points/deduct", Access::kLogin, 1 * MiB, false, bindRoute<handleGenPointsDeduct>(c)},
  };
}

}  // namespace kelo
