// The upload run routes: the web front end starts a run and polls its
// progress; the extension polls the run command for the ids to list. The
// runner's lock and the store lock are taken one after the other, never
// together: progress reclaims stale items first, then resets their products.
#include <fmt/format.h>

#include <chrono>
#include <set>

#include "back/accounts/auth.h"
#include "back/frame/api.h"
#include "back/library/product_status.h"
#include "back/library/store.h"
#include "back/upload/pairing.h"
#include "back/upload/upload_queue.h"
#include "back/upload/upload_routes.h"
#include "back/upload/upload_runner.h"
#include "common/base/text.h"

namespace kelo {
namespace {

// Kept byte for byte: the web front end shows these texts.
constexpr std::string_view kShopNotOwned = "所选店铺不属于该账户或已删除，请重新选择";
constexpr std::string_view kShopUnclaimed = "所选店铺尚未完成配对，请先在「店铺绑定」里完成配对";
constexpr std::string_view kNoReadyProducts = "该账户没有待刊登（ready）的商品，请先「加入上传队列」";
constexpr std::string_view kNoRunItems = "所选商品均不在待上传（ready）状态或不属于该账户";

// An item still "uploading" this long after its claim is handed out again.
constexpr std::chrono::seconds kStaleClaim{300};

// The defaults stand when the body is blank: with no ids the run takes the target's ready
// products, and with no pairingId it goes to the only claimed shop.
struct RunSessionBody {
  std::vector<std::string> ids;
  std::string username;
  std::string pairingId;
  bool uploadVideo = false;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ids", s.ids);
    f("username", s.username);
    f("pairingId", s.pairingId);
    f("uploadVideo", s.uploadVideo);
  }
};

// The answers below are maps: members in key order, none left out.
struct RunSessionAnswer {
  bool ok = true;
  std::string shopName;
  int64_t total = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("shopName", s.shopName);
    f("total", s.total);
  }
};

struct RunCmdStart {
  std::vector<std::string> ids;
  bool ok = true;
  bool start = true;
  int64_t total = 0;
  bool uploadVideo = false;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ids", s.ids);
    f("ok", s.ok);
    f("start", s.start);
    f("total", s.total);
    f("uploadVideo", s.uploadVideo);
  }
};

struct RunCmdIdle {
  bool ok = true;
  bool start = false;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("start", s.start);
  }
};

struct ProgressAnswer {
  bool ok = true;
  bool paused = false;
  UploadRunState run;
  bool running = false;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("paused", s.paused);
    f("run", s.run);
    f("running", s.running);
  }
};

struct ProgressIdle {
  bool ok = true;
  bool running = false;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("running", s.running);
  }
};

// An empty body and one of nothing but spaces, tabs and line ends both give npos. The session
// handler then skips decoding and keeps the defaults, so a bare POST is a valid request.
bool blankBody(std::string_view body) { return body.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

UploadShop resolveUploadShop(const PairingStore& pairings, const std::string& target, std::string_view pairingId) {
  // Trimming comes before the choice, so " pu " names "pu" and an id of blanks alone falls through
  // to the automatic pick below.
  std::string wanted = trim(pairingId);
  if (!wanted.empty()) {
    // The lookup is made under the target's name, so a pairing that belongs to another user is
    // refused with the same text as an unknown id.
    std::optional<Pairing> p = pairings.Get(target, wanted);
    if (!p) return {"", "", std::string(kShopNotOwned)};
    if (p->claimedAt.empty()) return {"", "", std::string(kShopUnclaimed)};
    return {p->id, p->shopName, ""};
  }
  std::vector<Pairing> claimed;
  for (Pairing& p : pairings.List(target, false))
    if (!p.claimedAt.empty()) claimed.push_back(std::move(p));
  // Unclaimed pairings do not count: one claimed and one unclaimed picks the claimed one. With
  // none or with two claimed the caller has to choose, and the refusal shows that number.
  if (claimed.size() == 1) return {claimed[0].id, claimed[0].shopName, ""};
  return {"", "", fmt::format("该账户绑定了 {} 家店铺，请先在上传页选择要上传到的店铺", claimed.size())};
}

namespace {

// Checks run from body to shop to products to runner, and the first refusal ends the request.
// Nothing is stored before Start succeeds, so a refused request leaves an existing run as it was.
void handleUploadRunSession(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  RunSessionBody body;
  if (!blankBody(r.body()) && !decodeBodyOrReply(r, w, body)) return;
  const std::string target = uploadTarget(*c.users, r, body.username);
  UploadShop shop = resolveUploadShop(*c.pairings, target, body.pairingId);
  if (!shop.error.empty()) return errJSON(w, 400, shop.error);

  const Scope own{target, false};
  std::vector<std::string> candidates = std::move(body.ids);
  // No ids means everything ready in the target's queue. An empty result here has its own text,
  // apart from the refusal for ids that were named but proved unusable.
  if (candidates.empty()) {
    for (const ProductEntry& e : c.store->ListQueuedRefs(target))
      if (e.product.status() == kStatusReady) candidates.push_back(e.product.id());
    if (candidates.empty()) return errJSON(w, 400, std::string(kNoReadyProducts));
  }

  std::vector<UploadRunItem> items;
  std::set<std::string, std::less<>> seen;
  for (const std::string& id : candidates) {
    // A repeated id keeps its first position and is taken once, so the ids x, y, x give two items.
    if (!seen.insert(id).second) continue;
    // A member scope reaches only the target's own live products.
    ProductEntry e = c.store->Find(id, own);
    // Unknown, foreign, trashed and not-ready ids are dropped without a word; the request is
    // refused only when no item is left.
    if (!e.product || e.product->status != kStatusReady) continue;
    items.push_back({.id = id, .name = e.product->name, .status = std::string(kItemQueued)});
  }
  if (items.empty()) return errJSON(w, 400, std::string(kNoRunItems));

  // Counted before the items are moved into Start, since the vector can't be relied on afterwards.
  const int64_t total = static_cast<int64_t>(items.size());
  // Start tests for an open run and stores the new one under a single lock, so the decision is
  // left to it and a refusal becomes a 409.
  if (Status st = c.uploadRuns->Start(target, shop.pairingId, shop.shopName, body.uploadVideo, std::move(items));
      !st.ok())
    return errJSON(w, 409, st.message());
  writeJSON(w, 200, RunSessionAnswer{true, shop.shopName, total});
}

void handleGetUploadRunCmd(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  // Always the caller's own run: the extension lists for the account it is paired to.
  const std::string& user = userFromCtx(r)->username;
  std::vector<std::string> ids = c.uploadRuns->PendingIDs(user, trim(r.query("pairingId")));
  // No run, a paused run, another pairing and nothing left in "queued" all look the same here and
  // answer idle.
  if (ids.empty()) return writeJSON(w, 200, RunCmdIdle{});
  RunCmdStart answer;
  // This counts the ids handed out now, not the whole run: with 5 items of which 2 are still
  // queued it is 2. It is read before the ids are moved.
  answer.total = static_cast<int64_t>(ids.size());
  answer.ids = std::move(ids);
  answer.uploadVideo = c.uploadRuns->UploadVideo(user);
  writeJSON(w, 200, answer);
}

// Polling is also what recovers abandoned claims: stale items are put back before the snapshot is
// taken, so the answer already shows them as "queued".
void handleUploadProgress(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  const std::string target = uploadTarget(*c.users, r, r.query("username"));
  Status written;
  // A failed reset does not stop the loop, so each reclaimed id gets its attempt; the first
  // failure is the one kept for the reply.
  for (const std::string& id : c.uploadRuns->ReclaimStaleUploads(target, kStaleClaim))
    if (Result<bool> reset = resetIfUploading(*c.store, id); !reset.ok() && written.ok()) written = reset.status();
  if (notSavedReply(written, w)) return;
  std::optional<UploadRunState> run = c.uploadRuns->Snapshot(target);
  if (!run) return writeJSON(w, 200, ProgressIdle{});
  ProgressAnswer answer;
  // Both flags come from the computed status, not the stored pause flag, so a paused run with
  // nothing open answers false for both. They must be read before the run is moved into the
  // answer.
  answer.paused = run->status == kRunPaused;
  answer.running = run->status == kRunRunning;
  answer.run = std::move(*run);
  writeJSON(w, 200, answer);
}

}  // namespace

std::vector<Route> uploadRunRoutes(UploadContext* c) {
  return {
      {"POST", "/api/v1/upload/run-session", Access::kLogin, 8 * MiB, false, bindRoute<handleUploadRunSession>(c)},
      {"GET", "/api/v1/upload/run-cmd", Access::kLogin, 0, false, bindRoute<handleGetUploadRunCmd>(c)},
      {"GET", "/api/v1/upload/progress", Access::kLogin, 0, false, bindRoute<handleUploadProgress>(c)},
  };
}

}  // namespace kelo
