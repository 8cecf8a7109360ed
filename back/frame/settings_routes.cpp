// GET/PUT "/api/v1/settings/logistics" and POST/GET "/api/v1/shopee/session".
#include <chrono>
#include <optional>

#include "back/frame/api.h"
#include "back/accounts/auth.h"
#include "back/frame/server.h"
#include "back/frame/settings.h"
#include "back/accounts/shopee_session.h"
#include "common/base/timeparse.h"
#include "common/base/text.h"

namespace kelo {
namespace {

// A session older than this is shown as stale, so the page asks for a fresh login.
constexpr int64_t kSessionStaleSeconds = 300;

struct LogisticsBody {
  std::vector<LogisticsChannel> defaultLogistics;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("defaultLogistics", s.defaultLogistics);
  }
};

struct LogisticsSaved {
  bool ok = true;
  std::vector<LogisticsChannel> defaultLogistics;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("defaultLogistics", s.defaultLogistics);
  }
};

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

}  // namespace

void Server::handleGetSettingsLogistics(http::Request&, http::ResponseWriter& w) {
  writeJSON(w, 200, LogisticsBody{settings->DefaultLogisticsCopy()});
}

void Server::handlePutSettingsLogistics(http::Request& r, http::ResponseWriter& w) {
  LogisticsBody body;
  if (!decodeBodyOrReply(r, w, body)) return;
  if (Status st = settings->SetDefaultLogistics(std::move(body.defaultLogistics)); !st.ok()) {
    errJSON(w, 500, "保存默认物流渠道失败：" + st.message());
    return;
  }
  writeJSON(w, 200, LogisticsSaved{true, settings->DefaultLogisticsCopy()});
}

void Server::handlePutShopeeSession(http::Request& r, http::ResponseWriter& w) {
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
  s.updatedAt = formatRFC3339(options.clock->now());
  if (Status st = shopeeSessions->Put(userFromCtx(r)->username, std::move(s)); !st.ok()) {
    errJSON(w, 500, "保存会话失败：" + st.message());
    return;
  }
  writeJSON(w, 200, OkBody{});
}

void Server::handleGetShopeeSession(http::Request& r, http::ResponseWriter& w) {
  SessionState out;
  std::optional<ShopeeSession> s = shopeeSessions->Get(uploadTarget(r, r.query("username")));
  if (s) {
    out.ready = s->ready();
    out.base = s->base;
    out.ver = s->scFeVer;
    out.shopId = s->shopId;
    out.updatedAt = s->updatedAt;
    int64_t age = ageSeconds(s->updatedAt, options.clock->now());
    out.ageSeconds = age;
    out.stale = age > kSessionStaleSeconds;
  }
  writeJSON(w, 200, out);
}

}  // namespace kelo
