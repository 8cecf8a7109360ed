// The pairing routes: codes for the web front end, the public claim of the
// extension popup, heartbeats, and the listing and editing of pairings.
// Handlers combine store operations without a common lock; a pairing deleted
// in between makes the later operation fail as not found.
#include "back/accounts/auth.h"
#include "back/accounts/users.h"
#include "back/frame/api.h"
#include "back/frame/client_address.h"
#include "back/upload/pairing.h"
#include "back/upload/upload_routes.h"
#include "common/base/text.h"

namespace kelo {
namespace {

// Kept byte for byte: the front end and the extension show these texts.
constexpr std::string_view kBadCode = "配对码无效或已过期";
// Answers 404 when an administrator names an unknown user, and 401 when the user of a claimed code
// no longer exists.
constexpr std::string_view kNoAccount = "账号不存在";

// An empty pairingId asks for a new pairing. username has effect for administrators alone, and
// shopName is used just for a new pairing.
struct PairBody {
  std::string backendUrl, shopName, pairingId, username;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("backendUrl", s.backendUrl);
    f("shopName", s.shopName);
    f("pairingId", s.pairingId);
    f("username", s.username);
  }
};

// expiresIn is in seconds. handleExtensionPair fills the members by position, so their order is
// part of that call.
struct PairAnswer {
  std::string code, backendUrl;
  int expiresIn = static_cast<int>(kPairCodeTTL.count());
  std::string pairingId;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("code", s.code);
    f("backendUrl", s.backendUrl);
    f("expiresIn", s.expiresIn);
    f("pairingId", s.pairingId);
  }
};

struct ClaimBody {
  std::string code;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("code", s.code);
  }
};

// token is the account's token as it stands at the claim, while backendUrl is the text given when
// the code was made.
struct ClaimAnswer {
  std::string token, backendUrl, pairingId;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("token", s.token);
    f("backendUrl", s.backendUrl);
    f("pairingId", s.pairingId);
  }
};

// An empty text member means "unchanged"; loggedIn has no such value and replaces the stored flag
// on each heartbeat.
struct HeartbeatBody {
  std::string pairingId, shopName, account, shopId, version;
  bool loggedIn = false;
  std::string debug;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("pairingId", s.pairingId);
    f("shopName", s.shopName);
    f("account", s.account);
    f("shopId", s.shopId);
    f("version", s.version);
    f("loggedIn", s.loggedIn);
    f("debug", s.debug);
  }
};

// The optionals tell an absent member from an empty one: "tag": "" clears the tag, no tag member
// keeps it. shopName needs no optional because a blank name never replaces the stored one.
struct RenameBody {
  std::string shopName;
  std::optional<std::string> tag, note;
  std::optional<int> uploadConc;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("shopName", s.shopName);
    f("tag", s.tag);
    f("note", s.note);
    f("uploadConc", s.uploadConc);
  }
};

// One listed pairing: lastSeen and debug stay on the server.
struct PairingView {
  // handleListPairings initialises this by position. Most members are strings, so swapping two of
  // them here still compiles and sends values under the wrong names.
  std::string id, username, shopName, account, shopId, tag, note, version, status;
  int64_t ageSeconds = 0;
  bool loggedIn = false;
  std::string claimedAt;
  int uploadConc = 0;
  std::string createdAt, updatedAt;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("username", s.username);
    f("shopName", s.shopName);
    f("account", s.account);
    f("shopId", s.shopId);
    f("tag", s.tag);
    f("note", s.note);
    f("version", s.version);
    f("status", s.status);
    f("ageSeconds", s.ageSeconds);
    f("loggedIn", s.loggedIn);
    f("claimedAt", s.claimedAt);
    f("uploadConc", s.uploadConc);
    f("createdAt", s.createdAt);
    f("updatedAt", s.updatedAt);
  }
};

struct PairingList {
  std::vector<PairingView> pairings;
  std::string latestVersion;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("pairings", s.pairings);
    f("latestVersion", s.latestVersion);
  }
};

// The pair body is never refused: the first JSON value is read member by
// member, and a member that does not fit stays empty.
PairBody readPairBody(std::string_view bytes) {
  PairBody b;
  Result<json::Value> v = json::parse(bytes, json::ParseMode::kFirstValue);
  if (!v.ok() || !v->is_object()) return b;
  // Each member is decoded in an object of its own, so one of the wrong type costs nothing but
  // itself: {"shopName": 5, "pairingId": "ab"} still yields the pairingId. Bytes that are no JSON
  // object yield an empty body, which asks for a new pairing.
  for (auto it = v->begin(); it != v->end(); ++it) {
    json::Value one = json::Value::object();
    one[it.key()] = it.value();
    (void)json::decode(one, b);
  }
  return b;
}

// Makes a code for a new pairing or, when pairingId is given, for one the target user already has.
// In the second case no pairing is changed until the code is claimed.
void handleExtensionPair(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  const User& caller = *userFromCtx(r);
  PairBody b = readPairBody(r.body());
  std::string target = caller.username;
  // A username sent by someone who is not an administrator is ignored, not refused; the code is
  // then for the caller.
  if (std::string named = trim(b.username); caller.isAdmin && !named.empty()) {
    if (!c.users->ByName(named)) return errJSON(w, 404, std::string(kNoAccount));
    target = named;
  }
  std::string backend = trim(b.backendUrl);
  std::string pairingID = trim(b.pairingId);
  bool fresh = pairingID.empty();
  // The lookup is under the target's name, so an id belonging to another user is answered like an
  // unknown one.
  if (!fresh && !c.pairings->Get(target, pairingID)) return errJSON(w, 404, kErrPairingNotFound);
  if (fresh) {
    Result<std::string> id = c.pairing->newPairingID();
    if (!id.ok()) return errJSON(w, 500, "生成配对码失败，请重试");
    pairingID = *id;
  }
  // The code is drawn before anything is stored, so a failing random source
  // leaves the user's pairings as they were.
  Result<std::string> code = c.pairing->create(target, backend, pairingID);
  if (!code.ok()) return errJSON(w, 500, "生成配对码失败，请重试");
  if (fresh) {
    // A new pairing replaces the user's unclaimed ones. Their codes may still be live, but a claim
    // then finds no pairing and is refused. Dropping must come before Add, since the new pairing
    // is itself unclaimed.
    c.pairings->DropPending(target);
    Pairing p;
    p.id = pairingID;
    p.username = target;
    p.shopName = trim(b.shopName);
    // claimedAt stays empty, which is what makes pairingStatus report "pending". The client learns
    // the code from the answer below, after the pairing has been added.
    p.createdAt = p.updatedAt = formatRFC3339(c.clock->now());
    (void)c.pairings->Add(std::move(p));  // a failed write is logged and retried by the next change
  }
  writeJSON(w, 200, PairAnswer{*code, backend, static_cast<int>(kPairCodeTTL.count()), pairingID});
}

void handleExtensionClaim(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  // Only JSON from no foreign page reaches here (admitPublicWrite), so a
  // cross-site post spends no attempt.
  if (!c.pairing->allowClaim(clientAddress(r, c.trustProxy))) return errJSON(w, 429, "尝试次数过多，请稍后再试");
  ClaimBody b;
  // The address has already spent an attempt here, so a malformed body or a missing code uses one
  // up. Neither counts as a wrong guess, because claim() is not reached.
  if (!json::decodeBody(r.body(), b).ok()) return errJSON(w, 400, "请求体 JSON 解析失败");
  std::string code = trim(b.code);
  if (code.empty()) return errJSON(w, 400, "缺少配对码");
  // The code is used up from here on: a refusal further down does not put it back, and the user
  // needs a new one.
  std::optional<PairEntry> e = c.pairing->claim(code);
  if (!e) return errJSON(w, 401, std::string(kBadCode));
  std::optional<User> u = c.users->ByName(e->username);
  if (!u) return errJSON(w, 401, std::string(kNoAccount));
  if (!e->pairingID.empty()) {
    std::string now = formatRFC3339(c.clock->now());
    Status st = c.pairings->Update(e->username, e->pairingID, [&](Pairing& p) {
      // Claiming a new code for an existing pairing keeps the time of its first claim.
      if (p.claimedAt.empty()) p.claimedAt = now;
      p.loggedIn = true;
      // Counts as a heartbeat, so the pairing lists as online before the extension has sent one.
      p.lastSeen = now;
      p.updatedAt = now;
    });
    // A pairing deleted or dropped since the code was made withdraws the
    // code; a failed write is not the claimant's concern.
    if (st.code() == Code::kNotFound) return errJSON(w, 401, std::string(kBadCode));
  }
  writeJSON(w, 200, ClaimAnswer{u->token, e->backendURL, e->pairingID});
}

void handlePairingHeartbeat(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  HeartbeatBody b;
  if (!json::decodeBody(r.body(), b).ok()) return errJSON(w, 400, "请求体 JSON 解析失败");
  std::string id = trim(b.pairingId);
  if (id.empty()) return errJSON(w, 400, "缺少绑定ID");
  std::string now = formatRFC3339(c.clock->now());
  // Looked up under the caller's own name, for administrators too, so a heartbeat cannot reach
  // another user's pairing. claimedAt is left alone: an unclaimed pairing stays "pending" however
  // often it reports.
  Status st = c.pairings->Update(userFromCtx(r)->username, id, [&](Pairing& p) {
    for (auto [from, to] :
         {std::pair{&b.shopName, &p.shopName}, std::pair{&b.account, &p.account}, std::pair{&b.shopId, &p.shopId},
          std::pair{&b.version, &p.version}, std::pair{&b.debug, &p.debug}}) {
      // Blank values keep what is stored: a version of " 1.2 " is saved as "1.2", while "" leaves
      // the earlier version in place.
      if (std::string v = trim(*from); !v.empty()) *to = std::move(v);
    }
    p.loggedIn = b.loggedIn;
    p.lastSeen = now;
    p.updatedAt = now;
  });
  // Must come before the general test below, which would report a failed write as a missing
  // pairing.
  if (notSavedReply(st, w)) return;
  if (!st.ok()) return errJSON(w, 404, "店铺绑定不存在或不属于当前账号");
  writeJSON(w, 200, OkBody{});
}

void handleListPairings(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  const User& caller = *userFromCtx(r);
  std::string name = caller.username;
  bool all = false;
  if (caller.isAdmin) {
    // An administrator who gives no username gets everyone's pairings; a name without pairings
    // gives an empty list, not an error. For other callers the parameter is not read.
    name = trim(r.query("username"));
    all = name.empty();
  }
  // Read once, so all ages in one answer are measured from the same moment.
  SysTime now = c.clock->now();
  PairingList out;
  out.latestVersion = c.extVersion;
  for (Pairing& p : c.pairings->List(name, all)) {
    // Has to run before the moves below, which empty the claimedAt it reads. The moves take from
    // List's copies, not from the store.
    PairingState st = pairingStatus(p, now);
    out.pairings.push_back(PairingView{
        std::move(p.id), std::move(p.username), std::move(p.shopName), std::move(p.account), std::move(p.shopId),
        std::move(p.tag), std::move(p.note), std::move(p.version), std::move(st.status), st.ageSeconds, p.loggedIn,
        std::move(p.claimedAt), p.uploadConc, std::move(p.createdAt), std::move(p.updatedAt)});
  }
  writeJSON(w, 200, out);
}

void handleRenamePairing(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  RenameBody b;
  if (!json::decodeBody(r.body(), b).ok()) return errJSON(w, 400, "参数错误");
  std::string shopName = trim(b.shopName);
  // A shopName of spaces counts as absent, so a body with nothing else is refused here instead of
  // rewriting the file for no change.
  if (shopName.empty() && !b.tag && !b.note && !b.uploadConc) return errJSON(w, 400, "没有需要更新的内容");
  if (b.uploadConc && (*b.uploadConc < 0 || *b.uploadConc > 5))
    return errJSON(w, 400, "上传并发数需在 1~5 之间（0 恢复默认）");
  std::string id(r.param("id"));
  // The path carries an id but no user, while the store is keyed by user; the owner found here
  // serves both the permission test and the update.
  std::optional<std::string> owner = c.pairings->OwnerOf(id);
  if (!owner) return errJSON(w, 404, kErrPairingNotFound);
  const User& caller = *userFromCtx(r);
  if (!caller.isAdmin && caller.username != *owner) return errJSON(w, 403, "无权操作该绑定");
  std::string now = formatRFC3339(c.clock->now());
  Status st = c.pairings->Update(*owner, id, [&](Pairing& p) {
    if (!shopName.empty()) p.shopName = shopName;
    // A tag that is present but blank after trimming clears the stored one.
    if (b.tag) p.tag = trim(*b.tag);
    if (b.note) p.note = trim(*b.note);
    if (b.uploadConc) p.uploadConc = *b.uploadConc;
    p.updatedAt = now;
  });
  if (st.code() == Code::kNotFound) return errJSON(w, 404, kErrPairingNotFound);
  // The change stays in memory; the failed write is not a missing pairing.
  if (!st.ok()) return errJSON(w, 500, st.message());
  writeJSON(w, 200, OkBody{});
}

void handleDeletePairing(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  std::string id(r.param("id"));
  std::optional<std::string> owner = c.pairings->OwnerOf(id);
  if (!owner) return errJSON(w, 404, kErrPairingNotFound);
  const User& caller = *userFromCtx(r);
  if (!caller.isAdmin && caller.username != *owner) return errJSON(w, 403, "无权操作该绑定");
  // Codes made for this pairing are not removed from the code store; a later claim finds no
  // pairing and is refused.
  Status st = c.pairings->Delete(*owner, id);
  if (st.code() == Code::kNotFound) return errJSON(w, 404, kErrPairingNotFound);
  // The pairing has already left memory when the write fails, so repeating the request answers
  // 404.
  if (!st.ok()) return errJSON(w, 500, st.message());
  writeJSON(w, 200, OkBody{});
}

}  // namespace

// The claim is public because the extension has no token until that answer brings it one. The
// other handlers dereference userFromCtx without a test and so depend on Access::kLogin.
std::vector<Route> pairingRoutes(UploadContext* c) {
  return {
      {"POST", "/api/v1/extension/pair", Access::kLogin, 1 * MiB, false, bindRoute<handleExtensionPair>(c)},
      {"POST", "/api/v1/extension/claim", Access::kPublic, 1 * MiB, false, bindRoute<handleExtensionClaim>(c)},
      {"POST", "/api/v1/pairing/heartbeat", Access::kLogin, 1 * MiB, false, bindRoute<handlePairingHeartbeat>(c)},
      {"GET", "/api/v1/pairings", Access::kLogin, 0, false, bindRoute<handleListPairings>(c)},
      {"PUT", "/api/v1/pairings/{id}", Access::kLogin, 1 * MiB, false, bindRoute<handleRenamePairing>(c)},
      {"DELETE", "/api/v1/pairings/{id}", Access::kLogin, 0, false, bindRoute<handleDeletePairing>(c)},
  };
}

}  // namespace kelo
