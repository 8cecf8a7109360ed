// POST and GET "/api/v1/shopee/session": the seller-centre session the
// extension posts, and its state as the page shows it.
#include <chrono>
#include <optional>

#include "back/accounts/accounts_routes.h"
#include "back/accounts/auth.h"
#include "back/accounts/shopee_session.h"
#include "back/frame/api.h"
#include "common/base/text.h"
#include "common/base/timeparse.h"

namespace kelo {
namespace {

// A session older than this is shown as stale, so the page asks for a fresh login.
constexpr int64_t kSessionStaleSeconds = 300;

// Without a stored session only ok and ready are written (the optionals are
// then absent; a present false or 0 is still written). No cookie is ever part
// of it.
struct SessionState {
  bool ok = true;
  bool ready = false;
  std::optional<std::string> base, ver, shopId, updatedAt;
  std::optional<int64_t> ageSeconds;
  std::optional<bool> stale;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("ready", s.ready);
    f("base", s.base, json::kOmitEmpty);
    f("ver", s.ver, json::kOmitEmpty);
    f("shopId", s.shopId, json::kOmitEmpty);
    f("updatedAt", s.updatedAt, json::kOmitEmpty);
    f("ageSeconds", s.ageSeconds, json::kOmitEmpty);
    f("stale", s.stale, json::kOmitEmpty);
  }
};

// Whole seconds from updatedAt to now, cut toward zero; 0 when negative or
// when updatedAt does not read as RFC 3339.
int64_t ageSeconds(const std::string& updatedAt, SysTime now) {
  std::optional<SysTime> at = parseRFC3339(updatedAt);
  if (!at) return 0;
  int64_t age = std::chrono::duration_cast<std::chrono::seconds>(now - *at).count();
  return age < 0 ? 0 : age;
}

void handlePutShopeeSession(AccountsContext& c, http::Request& r, http::ResponseWriter& w) {
  // What the extension posts; updatedAt is the server's.
  ShopeeSession s;
  if (!decodeBodyOrReply(r, w, s)) return;
  for (std::string* v :
       {&s.base, &s.spc, &s.scFeSession, &s.scFeVer, &s.scListingSign, &s.scListingSignT, &s.afAcEncSzToken, &s.shopId})
    *v = trim(*v);
  while (!s.base.empty() && s.base.back() == '/') s.base.pop_back();
  if (s.spc.empty()) {
    errJSON(w, 400, "会话缺少 SPC_CDS，请先登录卖家中心");
    return;
  }
  s.updatedAt = formatRFC3339(c.balance.clock->now());
  if (Status st = c.shopeeSessions->Put(userFromCtx(r)->username, std::move(s));
      writeFailedReply(st, w, 500, "保存会话失败："))
    return;
  writeJSON(w, 200, OkBody{});
}

void handleGetShopeeSession(AccountsContext& c, http::Request& r, http::ResponseWriter& w) {
  SessionState out;
  std::optional<ShopeeSession> s = c.shopeeSessions->Get(uploadTarget(*c.users, r, r.query("username")));
  if (s) {
    out.ready = s->ready();
    out.base = s->base;
    out.ver = s->scFeVer;
    out.shopId = s->shopId;
    out.updatedAt = s->updatedAt;
    int64_t age = ageSeconds(s->updatedAt, c.balance.clock->now());
    out.ageSeconds = age;
    out.stale = age > kSessionStaleSeconds;
  }
  writeJSON(w, 200, out);
}

}  // namespace

std::vector<Route> shopeeSessionRoutes(AccountsContext* c) {
  return {
      {"POST", "/api/v1/shopee/session", Access::kLogin, 1 * MiB, false, bindRoute<handlePutShopeeSession>(c)},
      {"GET", "/api/v1/shopee/session", Access::kLogin, 0, false, bindRoute<handleGetShopeeSession>(c)},
  };
}

}  // namespace kelo
