// The upload queue routes: the web front end's enqueue, queue, reset, remove,
// clear, resume, pause and stop, and the extension's claim, report and
// diagnostic texts. Body members match their names without regard to case.
//
// Batches: claim, reset, remove, clear and resume close theirs before they
// answer, report inside applyUploadResults, so an answered change is on disk
// (or answered as not written).
#include <algorithm>
#include <map>
#include <set>

#include "back/accounts/auth.h"
#include "back/frame/api.h"
#include "back/library/product_status.h"
#include "back/library/store.h"
#include "back/upload/pairing.h"
#include "back/upload/upload_failures.h"
#include "back/upload/upload_queue.h"
#include "back/upload/upload_routes.h"
#include "back/upload/upload_runner.h"
#include "common/base/log.h"
#include "common/base/text.h"

namespace kelo {

namespace {

constexpr std::string_view kNoIDs = "未选择任何商品";
constexpr std::string_view kNoLogin = "请先登录";
constexpr std::string_view kRunBusy = "已有上传任务正在执行，请等待完成后再开始";
// Sent when the request names no pairingId, when target has no such pairing, or when the pairing's
// uploadConc is zero or negative.
constexpr int kDefaultConc = 3;
// Upper bound on what the queue answer passes on: a pairing that stores 8 is answered as 5, one
// that stores 4 as 4.
constexpr int kMaxConc = 5;

struct IDsBody {
  std::vector<std::string> ids;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ids", s.ids);
  }
};

struct ReportBody {
  std::vector<UploadReportItem> results;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("results", s.results);
  }
};

struct MsgBody {
  std::string msg;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("msg", s.msg);
  }
};

struct UserBody {
  std::string username;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("username", s.username);
  }
};

struct PauseBody {
  bool paused = false;
  std::string username;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("paused", s.paused);
    f("username", s.username);
  }
};

struct ResumeBody {
  std::string folderId;
  std::string username;
  std::string pairingId;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("folderId", s.folderId);
    f("username", s.username);
    f("pairingId", s.pairingId);
  }
};

// Answers are maps on the wire: members in key order.
struct CountAnswer {
  // Not owned: it must outlive the writeCount call. The handlers pass string literals.
  const char* key;
  int64_t n = 0;
};

void writeCount(http::ResponseWriter& w, const CountAnswer& a) {
  // The map sorts its members, so the place of "ok" depends on the key: "claimed" comes before it,
  // "reset" after it.
  std::map<std::string, json::Value> m{{a.key, a.n}, {"ok", true}};
  writeJSON(w, 200, m);
}

// Members stand in key order, as the map form would write them. The handler fills them by
// position, so reordering two of them would swap values without a compile error wherever the types
// convert.
struct ReportAnswer {
  int64_t failed = 0;
  bool ok = true;
  int64_t uploaded = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("failed", s.failed);
    f("ok", s.ok);
    f("uploaded", s.uploaded);
  }
};

// reset counts the products moved back to "ready" by this call, total the items in the new run.
// With 2 products already "ready" and 3 "failed", the answer is normally reset 3, total 5.
struct ResumeAnswer {
  bool ok = true;
  int64_t reset = 0;
  std::string shopName;
  int64_t total = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("reset", s.reset);
    f("shopName", s.shopName);
    f("total", s.total);
  }
};

struct PauseAnswer {
  bool ok = true;
  bool paused = false;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("paused", s.paused);
  }
};

// The web page's form of a queue entry: what its queue column shows, a few
// hundred bytes instead of the whole product the extension lists from.
struct QueuePageSource {
  std::string platform;
  std::string itemId;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("platform", s.platform);
    f("itemId", s.itemId);
  }
};

struct QueuePageCategory {
  std::string categoryId;
  std::string categoryName;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("categoryId", s.categoryId);
    f("categoryName", s.categoryName);
  }
};

// toJson fills this by position, so the order of the members here and of the values there must
// change together.
struct QueuePageItem {
  std::string id;
  std::string name;
  QueuePageSource source;
  double price = 0;
  std::string currency;
  std::string status;
  std::string uploadError;
  std::string uploadedItemId;
  std::string updatedAt;
  QueuePageCategory attributes;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("name", s.name);
    f("source", s.source);
    f("price", s.price);
    f("currency", s.currency);
    f("status", s.status);
    f("uploadError", s.uploadError);
    f("uploadedItemId", s.uploadedItemId);
    f("updatedAt", s.updatedAt);
    f("attributes", s.attributes);
  }
};

// A queue entry is the stored record itself; only one with an undo snapshot
// is copied to carry the flag. pageForm: the web page's short form.
struct QueueEntry {
  ProductEntry e;
  bool pageForm = false;
};

// Picks one of three forms: the short page form, the stored record as it is, or a copy of the
// record with hasSnapshot set. The page form does not carry the snapshot flag.
void toJson(json::Writer& w, const QueueEntry& q) {
  if (q.pageForm) {
    const Product& p = *q.e.product;
    return json::encode(w, QueuePageItem{p.id,
                                         p.name,
                                         {p.source.platform, p.source.itemId},
                                         p.price,
                                         p.currency,
                                         p.status,
                                         p.uploadError,
                                         p.uploadedItemId,
                                         p.updatedAt,
                                         {p.attributes.categoryId, p.attributes.categoryName}});
  }
  // The usual case: encodes straight from the shared record, without copying a whole product per
  // queue entry.
  if (!q.e.hasSnapshot) return json::encode(w, *q.e.product);
  // Stored records are immutable and shared with other readers, so the flag is set on a private
  // copy.
  Product p = *q.e.product;
  p.hasSnapshot = true;
  json::encode(w, p);
}

struct QueueAnswer {
  int conc = kDefaultConc;
  // Seeded with the four queue statuses so that each is present in the answer even at zero; the
  // handler then only increments.
  std::map<std::string, int64_t> counts{{std::string(kStatusReady), 0},
                                        {std::string(kStatusUploading), 0},
                                        {std::string(kStatusUploaded), 0},
                                        {std::string(kStatusFailed), 0}};
  std::vector<QueueEntry> queue;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("conc", s.conc);
    f("counts", s.counts);
    f("queue", s.queue);
  }
};

// Sort rank for the queue answer, lowest first: work still to claim, work in progress, failures,
// then "uploaded" along with any other value.
int queuePriority(const std::string& status) {
  if (status == kStatusReady) return 0;
  if (status == kStatusUploading) return 1;
  if (status == kStatusFailed) return 2;
  return 3;
}

// Null means the 401 has already been written, so the caller must return without writing another
// answer.
const User* requestUser(const http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  if (!u) errJSON(w, 401, std::string(kNoLogin));
  return u;
}

// Decodes a body that may be empty (all members empty then).
template <class T>
bool decodeOptionalBody(http::Request& r, http::ResponseWriter& w, T& out) {
  // A body of only whitespace counts as empty and leaves out at its defaults. The decoder runs
  // only for a body with content; on false the caller returns without answering.
  return trimView(r.body()).empty() || decodeBodyOrReply(r, w, out);
}

// A body whose failure to parse counts as an empty one.
template <class T>
T lenientBody(http::Request& r) {
  T out;
  // Starts over from defaults, so nothing a failed decode may have filled in reaches the caller.
  if (!json::decodeBody(r.body(), out).ok()) out = T{};
  return out;
}

// False means the request has been answered, either for a body that did not decode or for an empty
// id list; callers just return.
bool readIDs(http::Request& r, http::ResponseWriter& w, IDsBody& b) {
  if (!decodeBodyOrReply(r, w, b)) return false;
  if (!b.ids.empty()) return true;
  errJSON(w, 400, std::string(kNoIDs));
  return false;
}

void handleUploadEnqueue(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = requestUser(r, w);
  if (!u) return;
  IDsBody b;
  if (!readIDs(r, w, b)) return;
  Result<int64_t> n = enqueueChecked(*c.store, b.ids, u->username, u->isAdmin);
  // Tested before the general error branch, so that a failed write gets its own answer instead of
  // the 400 used for refusals such as an unknown product or a failed listing check.
  if (notSavedReply(n.status(), w)) return;
  if (!n.ok()) return errJSON(w, 400, n.status().message());
  writeCount(w, {"enqueued", *n});
}

void handleUploadClaim(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = requestUser(r, w);
  if (!u) return;
  IDsBody b;
  if (!readIDs(r, w, b)) return;
  // One batch spans the claims of the whole request. It is opened only after the body has been
  // accepted, so a refused request never starts one.
  Store::Batch batch(*c.store);
  int64_t claimed = 0;
  // Repeats are not skipped: a repeat finds the product "uploading" already.
  for (const std::string& id : b.ids) {
    // Unlike enqueue, this is not all or nothing: an id that cannot be claimed does not stop the
    // ones after it.
    UploadClaim claim = claimIfReady(*c.store, id, u->username, u->isAdmin);
    // A claim that changed nothing has a null product and matches neither branch, so the run item
    // of a product that was not "ready" or not in scope stays as it was.
    if (claim.claimed) {
      c.uploadRuns->SetItem(u->username, id, kItemUploading, "", "");
      ++claimed;
    } else if (claim.product && claim.product->status == kStatusFailed && !claim.product->uploadError.empty()) {
      c.uploadRuns->SetItem(u->username, id, kItemFailed, "", claim.product->uploadError);
    }
  }
  if (notSavedReply(batch.close(), w)) return;
  writeCount(w, {"claimed", claimed});
}

void handleUploadQueue(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  const std::string target = uploadTarget(*c.users, r, r.query("username"));
  QueueAnswer answer;
  // The pairing is looked up under target, so a pairing id of another account is not found there
  // and the default stays.
  if (std::string pairingId = trim(r.query("pairingId")); !pairingId.empty())
    if (std::optional<Pairing> p = c.pairings->Get(target, pairingId))
      answer.conc = p->uploadConc <= 0 ? kDefaultConc : std::min(p->uploadConc, kMaxConc);
  const bool pageForm = r.query("view") == "page";
  for (ProductEntry& e : c.store->ListQueuedRefs(target)) {
    // Must come before the push below, which moves the entry away and leaves e.product unusable.
    ++answer.counts[e.product->status];
    answer.queue.push_back({std::move(e), pageForm});
  }
  // Orders by rank, then oldest update first; full ties keep the store's order. Entries "failed"
  // 09:00, "ready" 10:05, "ready" 10:01 come out as "ready" 10:01, "ready" 10:05, "failed" 09:00.
  // The times are compared as text, which matches time order only while they share one offset and
  // precision.
  std::stable_sort(answer.queue.begin(), answer.queue.end(), [](const QueueEntry& a, const QueueEntry& b) {
    int pa = queuePriority(a.e.product->status), pb = queuePriority(b.e.product->status);
    if (pa != pb) return pa < pb;
    return a.e.product->updatedAt < b.e.product->updatedAt;
  });
  writeJSON(w, 200, answer);
}

void handleUploadReport(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = requestUser(r, w);
  if (!u) return;
  ReportBody b;
  if (!decodeBodyOrReply(r, w, b)) return;
  if (b.results.empty()) return errJSON(w, 400, "没有要回报的结果");
  // Opens and closes its own store batch and updates the run items, so neither is done here.
  Result<UploadTally> t = applyUploadResults(*c.store, *c.uploadRuns, b.results, u->username, u->isAdmin, c.report);
  if (notSavedReply(t.status(), w)) return;
  // Outcomes before the failing one stay applied. When the extension sends the report again, those
  // products are no longer "uploading", so they are not accepted or counted a second time.
  if (!t.ok()) {
    logf("上传失败记录写入失败：{}", t.status().message());
    return errJSON(w, 500, "上传失败原因存档未完成，请重试回报");
  }
  writeJSON(w, 200, ReportAnswer{t->failed, true, t->uploaded});
}

// The diagnostic texts of the extension, masked like failure reasons but not
// cut, to the remote debug report; nobody waits for the post.
void forwardDiagnostic(UploadContext& c, http::Request& r, http::ResponseWriter& w, std::string_view prefix) {
  const User* u = requestUser(r, w);
  if (!u) return;
  MsgBody b;
  // Stricter than lenientBody: with no text there is nothing to forward, so a body that does not
  // parse is refused.
  if (!json::decodeBody(r.body(), b).ok()) return errJSON(w, 400, "bad body");
  std::string_view text = trimView(b.msg);
  if (text.empty()) return errJSON(w, 400, "empty msg");
  // Without a report sink the text is dropped and the answer is still 200. The prefix is added
  // after masking, so it arrives unchanged.
  if (c.report) c.report(u->username, std::string(prefix) + maskSecrets(text));
  writeJSON(w, 200, OkBody{});
}

void handleUploadSigDump(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  forwardDiagnostic(c, r, w, "【签名探测】");
}

void handleUploadFailureDump(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  forwardDiagnostic(c, r, w, "【上传诊断】");
}

void handleUploadReset(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = requestUser(r, w);
  if (!u) return;
  IDsBody b;
  if (!readIDs(r, w, b)) return;
  Store::Batch batch(*c.store);
  const EditSpec how{.scope = Scope{u->username, u->isAdmin}, .asReplace = true};
  int64_t n = 0;
  for (const std::string& id : b.ids) {
    // The status is tested inside the edit, on the product being changed. "uploaded" is refused,
    // so a reset cannot queue a listed product again. A repeated id is already "ready" on its
    // second turn and is refused too, so ids A, A count as 1.
    Result<Product> p = c.store->Edit(id, how, [](Product& q) {
      if (q.status != kStatusFailed && q.status != kStatusUploading) return Status(Code::kConflict, "");
      q.status = kStatusReady;
      q.uploadError.clear();
      q.name = stripFailSuffix(q.name);
      return Status::OK();
    });
    if (!p.ok()) continue;
    // Keyed by the product's owner, not by the caller: when an admin resets another account's
    // product, it is that account's run item that changes.
    c.uploadRuns->SetItem(p->owner, id, kItemQueued, "", "");
    ++n;
  }
  if (notSavedReply(batch.close(), w)) return;
  writeCount(w, {"reset", n});
}

void handleUploadRemove(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = requestUser(r, w);
  if (!u) return;
  IDsBody b;
  if (!readIDs(r, w, b)) return;
  Store::Batch batch(*c.store);
  const EditSpec how{.scope = Scope{u->username, u->isAdmin}, .asReplace = true};
  int64_t n = 0;
  for (const std::string& id : b.ids) {
    Result<Product> p = c.store->Edit(id, how, [](Product& q) {
      // "uploaded" is not removable here, so a listed product keeps its status and uploadedItemId;
      // only clear takes those out of the queue.
      if (q.status != kStatusReady && q.status != kStatusUploading && q.status != kStatusFailed)
        return Status(Code::kConflict, "");
      q.status = kStatusEdited;
      q.uploadError.clear();
      return Status::OK();
    });
    if (!p.ok()) continue;
    // As in reset, the item is taken from the owner's run, which need not be the caller's.
    c.uploadRuns->RemoveItem(p->owner, id);
    ++n;
  }
  if (notSavedReply(batch.close(), w)) return;
  writeCount(w, {"removed", n});
}

void handleUploadClear(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = requestUser(r, w);
  if (!u) return;
  // A body that does not parse is treated as one that names no username, not as an error.
  const std::string target = uploadTarget(*c.users, r, lenientBody<UserBody>(r).username);
  // Never an admin scope, even for an admin caller: the edits are confined to the target account's
  // own products.
  const Scope scope{target, false};
  Store::Batch batch(*c.store);
  const EditSpec how{.scope = scope, .asReplace = true};
  int64_t n = 0;
  for (const ProductEntry& e : c.store->ListQueuedRefs(target)) {
    Result<Product> p = c.store->Edit(e.product->id, how, [](Product& q) {
      // The list was read before this edit, so a product may have left the queue since; it is then
      // passed over and not counted.
      if (!isUploadStatus(q.status)) return Status(Code::kConflict, "");
      q.status = kStatusEdited;
      // Clearing covers "uploaded" products too, so the marketplace id goes together with the
      // status.
      q.uploadedItemId.clear();
      q.uploadError.clear();
      return Status::OK();
    });
    if (p.ok()) ++n;
  }
  // Runs before the batch result is known: the run is dropped even when the answer turns out to be
  // that the change was not saved.
  c.uploadRuns->Clear(target);
  if (notSavedReply(batch.close(), w)) return;
  writeCount(w, {"cleared", n});
}

// Puts the target's unfinished products back to "ready" and starts a new run over them. The
// refusals for shop and running run come first, before anything changes; then the statuses are
// reset and saved, and only then is the item list built from a fresh read and the run started.
void handleUploadResume(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = requestUser(r, w);
  if (!u) return;
  ResumeBody b;
  if (!decodeOptionalBody(r, w, b)) return;
  const std::string target = uploadTarget(*c.users, r, b.username);
  UploadShop shop = resolveUploadShop(*c.pairings, target, b.pairingId);
  if (!shop.error.empty()) return errJSON(w, 400, shop.error);
  // Resetting under a running run would put products being listed right now
  // back to "ready", and the next run would list them a second time.
  if (std::optional<UploadRunState> run = c.uploadRuns->Snapshot(target); run && run->status == kRunRunning)
    return errJSON(w, 409, std::string(kRunBusy));
  // No value means no folder filter; otherwise the set holds the chosen folder and all folders
  // below it.
  const std::optional<std::set<std::string>> folders = folderSubtreeIDs(*c.store, target, false, b.folderId);

  Store::Batch batch(*c.store);
  const Scope scope{target, false};
  const EditSpec how{.scope = scope, .asReplace = true};
  std::vector<std::string> collected;
  int64_t reset = 0;
  for (const ProductEntry& e : c.store->ListQueuedRefs(target)) {
    const Product& p = *e.product;
    // The queue list also holds "uploaded" products; including them would list them a second time.
    if (p.status != kStatusReady && p.status != kStatusUploading && p.status != kStatusFailed) continue;
    if (folders && !folders->count(p.folderId)) continue;
    // Collected before the edit and whatever its result; the fresh read further down drops those
    // that did not end up "ready".
    collected.push_back(p.id);
    // Already in the wanted state: it joins the run but is not counted in reset.
    if (p.status == kStatusReady) continue;
    Result<Product> done = c.store->Edit(p.id, how, [](Product& q) {
      if (q.status != kStatusUploading && q.status != kStatusFailed) return Status(Code::kConflict, "");
      q.status = kStatusReady;
      q.uploadError.clear();
      q.name = stripFailSuffix(q.name);
      return Status::OK();
    });
    if (done.ok()) ++reset;
  }
  // The batch is closed before the run is built, so no run starts from statuses that failed to
  // reach the disk.
  if (notSavedReply(batch.close(), w)) return;
  if (collected.empty()) return errJSON(w, 400, "该账户当前文件夹没有可续传的商品（可能都已上传成功）");

  std::vector<UploadRunItem> items;
  std::set<std::string> seen;
  for (const std::string& id : collected) {
    if (!seen.insert(id).second) continue;
    std::optional<Product> p = c.store->Get(id);
    // Read again because a product may have been deleted, claimed or edited since the list was
    // taken. Get is given no scope, so the owner is compared here. If 6 were collected and one has
    // been claimed meanwhile, the run gets 5.
    if (!p || p->owner != target || p->status != kStatusReady) continue;
    items.push_back({.id = id, .name = p->name, .status = std::string(kItemQueued)});
  }
  if (items.empty()) return errJSON(w, 400, "没有可续传的商品");
  // Taken now because items is moved into Start below and cannot be counted afterwards.
  const int64_t total = static_cast<int64_t>(items.size());
  // Removes what is left of the target's previous run before the new one starts. If Start refuses,
  // the answer is 409 and the products reset above remain "ready".
  c.uploadRuns->Clear(target);
  if (Status st = c.uploadRuns->Start(target, shop.pairingId, shop.shopName, false, std::move(items)); !st.ok())
    return errJSON(w, 409, st.message());
  writeJSON(w, 200, ResumeAnswer{true, reset, shop.shopName, total});
}

void handleUploadPause(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = requestUser(r, w);
  if (!u) return;
  PauseBody b;
  // An empty body leaves paused at false, so it asks for the run to continue.
  if (!decodeOptionalBody(r, w, b)) return;
  const std::string target = uploadTarget(*c.users, r, b.username);
  if (!c.uploadRuns->SetPaused(target, b.paused)) return errJSON(w, 409, "没有进行中的上传任务");
  writeJSON(w, 200, PauseAnswer{true, b.paused});
}

// Drops only the run. Product statuses in the store are untouched, so a product that is
// "uploading" stays so until it is reported, reset, removed, cleared or resumed.
void handleUploadStop(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = requestUser(r, w);
  if (!u) return;
  c.uploadRuns->Clear(uploadTarget(*c.users, r, lenientBody<UserBody>(r).username));
  writeJSON(w, 200, OkBody{});
}

}  // namespace

// Every route asks for a login. All handlers but the queue one also fetch the user through
// requestUser and answer 401 when there is none.
std::vector<Route> uploadQueueRoutes(UploadContext* c) {
  return {
      {"POST", "/api/v1/upload/enqueue", Access::kLogin, 8 * MiB, false, bindRoute<handleUploadEnqueue>(c)},
      {"POST", "/api/v1/upload/claim", Access::kLogin, 8 * MiB, false, bindRoute<handleUploadClaim>(c)},
      {"GET", "/api/v1/upload/queue", Access::kLogin, 0, false, bindRoute<handleUploadQueue>(c)},
      {"POST", "/api/v1/upload/report", Access::kLogin, 8 * MiB, false, bindRoute<handleUploadReport>(c)},
      {"POST", "/api/v1/upload/sig-dump", Access::kLogin, 1 * MiB, false, bindRoute<handleUploadSigDump>(c)},
      {"POST", "/api/v1/upload/failure-dump", Access::kLogin, 1 * MiB, false, bindRoute<handleUploadFailureDump>(c)},
      {"POST", "/api/v1/upload/reset", Access::kLogin, 8 * MiB, false, bindRoute<handleUploadReset>(c)},
      {"POST", "/api/v1/upload/remove", Access::kLogin, 8 * MiB, false, bindRoute<handleUploadRemove>(c)},
      {"POST", "/api/v1/upload/clear", Access::kLogin, 8 * MiB, false, bindRoute<handleUploadClear>(c)},
      {"POST", "/api/v1/upload/resume", Access::kLogin, 8 * MiB, false, bindRoute<handleUploadResume>(c)},
      {"POST", "/api/v1/upload/pause", Access::kLogin, 8 * MiB, false, bindRoute<handleUploadPause>(c)},
      {"POST", "/api/v1/upload/stop", Access::kLogin, 8 * MiB, false, bindRoute<handleUploadStop>(c)},
  };
}

}  // namespace kelo
