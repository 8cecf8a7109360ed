// The AI verdict, risk trash and confirmation routes. Each holds the store lock
// from the look-up to the write, so the keys it compares are those of the
// record it replaces; the answer is written after the lock is released.
#include "back/risk/risk_routes.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "back/accounts/auth.h"
#include "back/frame/api.h"
#include "back/library/store.h"
#include "back/risk/risk_review.h"
#include "back/risk/source_review.h"
#include "common/base/text.h"

namespace kelo {
namespace {

// Kept byte for byte: the desktop and the front end show these texts.
constexpr std::string_view kBadVerdict = "复核资料不完整，请重试";
constexpr std::string_view kBadState = "复核状态无效";
constexpr std::string_view kNoProduct = "商品不存在";
constexpr std::string_view kStaleToken = "商品或复核结果已改变，请重新复核";
constexpr std::string_view kNoEvidence = "缺少本商品原文证据";
constexpr std::string_view kDowngradeReason = "这处原文只说明款式、材质或用途，请核对该规格是否另含禁售实物";
constexpr std::string_view kNotForbidden = "商品当前没有已确认的禁售实物，已保留";
constexpr std::string_view kBadConfirm = "请重新检测后核对";
constexpr std::string_view kNoConfirmProduct = "商品不存在或无权读取";
constexpr std::string_view kStaleConfirm = "商品或复核结论已变动，请重新检测";

// The only reasons a "retry" keeps: the desktop's own failure texts.
constexpr std::array<std::string_view, 5> kRetryReasons = {
    "AI 服务响应超时",
    "AI 服务限流，请稍后重试",
    "请检查 AI 服务的密钥或访问权限",
    "AI 返回格式或商品引文校验未通过",
    "AI 服务未给出完整结果，请稍后重试",
};

constexpr size_t kKeyLength = 64;

// The verdict body; keys match regardless of case. Thread-compatible value type.
struct VerdictBody {
  std::string token;
  std::string state;
  std::string word;
  std::string reason;
  std::string field;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("token", s.token);
    f("state", s.state);
    f("word", s.word);
    f("reason", s.reason);
    f("field", s.field);
  }
};

// Thread-compatible value type.
struct ConfirmBody {
  std::string key;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("key", s.key);
  }
};

// Thread-compatible value type.
struct VerdictAnswer {
  bool ok = true;
  std::string state;
  std::string reason;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("state", s.state);
    f("reason", s.reason);
  }
};

// What a handler decided under the lock, answered after it.
struct Outcome {
  int status = 200;
  std::string_view error;
  bool bare = false;  // {"ok":true} alone
  VerdictAnswer answer;
};

// Decides under the store lock and answers once the change's write is known.
template <class F>
void decideAndAnswer(Store& store, http::ResponseWriter& w, F&& decide) {
  Status written;
  const Outcome o = store.WithLockWritten(std::forward<F>(decide), written);
  if (notSavedReply(written, w)) return;
  if (o.status != 200) return errJSON(w, o.status, std::string(o.error));
  if (o.bare) return writeJSON(w, 200, OkBody{});
  writeJSON(w, 200, o.answer);
}

Scope scopeOfCaller(const http::Request& r) {
  const User* u = userFromCtx(r);
  return u ? Scope{u->username, u->isAdmin} : Scope{"", false};
}

bool knownState(std::string_view s) {
  return s == kVerdictPass || s == kVerdictHuman || s == kVerdictRetry || s == kVerdictBlocked;
}

bool keptRetryReason(std::string_view reason) {
  for (std::string_view r : kRetryReasons)
    if (reason == r) return true;
  return false;
}

bool holdsVerdict(const CloudRisk& v) { return v.state == kVerdictBlocked || v.state == kVerdictHuman; }

// The verdict checks and the new record. REQUIRES: store lock held.
Outcome saveVerdict(LockedStore& l, std::string_view id, const Scope& scope, const VerdictBody& b) {
  ProductRef stored = l.findScoped(id, scope, Reach::kLive);
  if (!stored) return {404, kNoProduct};
  const Product& p = *stored;
  const std::vector<RiskField> fields = reviewFields(p, false);
  const std::string key = aiContentKey(fields, p);
  if (b.token != riskToken(key, p)) return {409, kStaleToken};

  CloudRisk v{.key = key, .state = b.state};
  if (v.state == kVerdictBlocked || v.state == kVerdictHuman) {
    v.word = trim(b.word);
    v.reason = b.reason;
    v.evidence = findRiskEvidence(fields, v.word, b.field, v.state == kVerdictBlocked, p);
    if (v.evidence.empty() && v.state == kVerdictBlocked) {
      v.evidence = findRiskEvidence(fields, v.word, b.field, false, p);
      if (!v.evidence.empty()) {
        v.state = kVerdictHuman;
        v.reason = kDowngradeReason;
      }
    }
    if (trimView(v.reason).empty() || v.evidence.empty()) return {400, kNoEvidence};
  } else if (v.state == kVerdictRetry && keptRetryReason(b.reason)) {
    v.reason = b.reason;
  }

  // A failed AI run never replaces a standing block or hand-off of this content.
  if (v.state == kVerdictRetry && p.cloudRisk && p.cloudRisk->key == key && holdsVerdict(*p.cloudRisk))
    return {.bare = true};

  v.revision = (p.cloudRisk ? p.cloudRisk->revision : 0) + 1;
  Product next = p;
  next.cloudRisk = std::make_shared<const CloudRisk>(v);
  l.put(std::move(next));
  l.signal();
  return {.answer = {.state = v.state, .reason = v.reason}};
}

void handleSaveCloudRisk(RiskContext& c, http::Request& r, http::ResponseWriter& w) {
  VerdictBody b;
  if (!json::decodeBody(r.body(), b).ok() || b.token.size() != kKeyLength)
    return errJSON(w, 400, std::string(kBadVerdict));
  if (!knownState(b.state)) return errJSON(w, 400, std::string(kBadState));
  const std::string id(r.param("id"));
  const Scope scope = scopeOfCaller(r);
  decideAndAnswer(*c.store, w, [&](LockedStore& l) { return saveVerdict(l, id, scope, b); });
}

void handleTrashForbidden(RiskContext& c, http::Request& r, http::ResponseWriter& w) {
  const std::string id(r.param("id"));
  const Scope scope = scopeOfCaller(r);
  decideAndAnswer(*c.store, w, [&](LockedStore& l) -> Outcome {
    ProductRef stored = l.findScoped(id, scope, Reach::kLive);
    if (!stored) return {404, kNoProduct};
    const std::vector<UploadIssue> issues = productRiskIssues(*stored);
    if (std::none_of(issues.begin(), issues.end(), [](const UploadIssue& i) { return i.forbidden; }))
      return {409, kNotForbidden};
    Product next = *stored;
    next.deletedAt = l.now();
    l.put(std::move(next));
    l.signal();
    return {.bare = true};
  });
}

// The body is read through the route's cap, so an object longer than the cap
// arrives cut and fails to decode.
void handleConfirmRisk(RiskContext& c, http::Request& r, http::ResponseWriter& w) {
  ConfirmBody b;
  if (!json::decodeBody(r.body(), b).ok() || b.key.size() != kKeyLength)
    return errJSON(w, 400, std::string(kBadConfirm));
  const std::string id(r.param("id"));
  const Scope scope = scopeOfCaller(r);
  decideAndAnswer(*c.store, w, [&](LockedStore& l) -> Outcome {
    ProductRef stored = l.findScoped(id, scope, Reach::kLive);
    if (!stored) return {404, kNoConfirmProduct};
    const std::vector<UploadIssue> issues = productRiskIssues(*stored);
    if (std::none_of(issues.begin(), issues.end(),
                     [&](const UploadIssue& i) { return i.pending && i.reviewKey == b.key; }))
      return {409, kStaleConfirm};
    Product next = *stored;
    next.riskApproval = b.key;
    l.put(std::move(next));
    l.signal();
    return {.bare = true};
  });
}

}  // namespace

std::vector<Route> riskRoutes(RiskContext* c) {
  return {
      {"POST", "/api/v1/products/{id}/risk-ai", Access::kLogin, 96 * KiB, false, bindRoute<handleSaveCloudRisk>(c)},
      {"POST", "/api/v1/products/{id}/risk-trash", Access::kLogin, 0, false, bindRoute<handleTrashForbidden>(c)},
      {"POST", "/api/v1/products/{id}/risk-confirm", Access::kLogin, 1 * KiB, false, bindRoute<handleConfirmRisk>(c)},
  };
}

}  // namespace kelo
