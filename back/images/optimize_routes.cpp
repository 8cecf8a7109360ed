// POST /api/v1/products/{id}/optimize and .../optimize-suite: a seller's
// request for new images becomes one generation task, run here at once unless
// it is marked for a worker; GET /api/v1/generate/status and /stats: the
// server-side images generating and waiting.
#include <algorithm>

#include "back/accounts/auth.h"
#include "back/accounts/user_ai.h"
#include "back/accounts/users.h"
#include "back/frame/api.h"
#include "back/images/gen_charge.h"
#include "back/images/gen_runner.h"
#include "back/images/gen_tasks.h"
#include "back/images/image_slots.h"
#include "back/images/images_routes.h"
#include "back/library/product_routes.h"
#include "common/base/files.h"
#include "common/base/text.h"

namespace kelo {
namespace {

// A requested concurrency below 1 asks for this many.
constexpr int kDefaultGenConcurrency = 20;

// The slot is text because it may be the cover, the size chart, a var- or sku- key or a plain
// number; slotKeyFor sorts them out. With local set, the task is only queued and no run is started
// here.
struct OptimizeRequest {
  std::string prompt;
  std::vector<std::string> refs;
  std::string slot;
  int64_t concurrency = 0;
  bool local = false;

  // Pairs each JSON name with its member in one place. S is deduced, so the same list works for
  // const and non-const objects.
  template <class S, class F>
  static void fields(S &s, F &&f) {
    f("prompt", s.prompt);
    f("refs", s.refs);
    f("slot", s.slot);
    f("concurrency", s.concurrency);
    f("local", s.local);
  }
};

// The slot is a number here, so a suite can address gallery slots but not the size chart or SKU
// images.
struct SuiteSlotRequest {
  std::string prompt;
  std::vector<std::string> refs;
  int64_t slot = 0;

  template <class S, class F>
  static void fields(S &s, F &&f) {
    f("prompt", s.prompt);
    f("refs", s.refs);
    f("slot", s.slot);
  }
};

// Concurrency, local and coverOnly hold for the whole task, not for single slots.
struct OptimizeSuiteRequest {
  std::vector<SuiteSlotRequest> slots;
  int64_t concurrency = 0;
  bool local = false;
  bool coverOnly = false;

  template <class S, class F>
  static void fields(S &s, F &&f) {
    f("slots", s.slots);
    f("concurrency", s.concurrency);
    f("local", s.local);
    f("coverOnly", s.coverOnly);
  }
};

// The slot is echoed as the caller spelled it: a request for "05" gets "05" back although the task
// stores "5".
struct OptimizeAnswer {
  bool ok = true;
  std::string taskId;
  std::string slot;

  template <class S, class F>
  static void fields(S &s, F &&f) {
    f("ok", s.ok);
    f("taskId", s.taskId);
    f("slot", s.slot);
  }
};

struct SuiteAnswer {
  bool ok = true;
  std::string taskId;

  template <class S, class F>
  static void fields(S &s, F &&f) {
    f("ok", s.ok);
    f("taskId", s.taskId);
  }
};

struct StatusAnswer {
  int active = 0;
  int waiting = 0;

  template <class S, class F>
  static void fields(S &s, F &&f) {
    f("active", s.active);
    f("waiting", s.waiting);
  }
};

struct UserStat {
  std::string user;
  int active = 0;
  int waiting = 0;
  bool isAdmin = false;

  template <class S, class F>
  static void fields(S &s, F &&f) {
    f("user", s.user);
    f("active", s.active);
    f("waiting", s.waiting);
    f("isAdmin", s.isAdmin);
  }
};

// The totals are the sums of the rows in users, as handleGenerateStats adds them up row by row.
struct StatsAnswer {
  int active = 0;
  int waiting = 0;
  std::vector<UserStat> users;

  template <class S, class F>
  static void fields(S &s, F &&f) {
    f("active", s.active);
    f("waiting", s.waiting);
    f("users", s.users);
  }
};

// Accepts var-N-N only. For "var-0-1" the rest is "0-1", split at its first dash into "0" and "1".
// With a third part, as in "var-0-1-2", the second piece becomes "1-2" and fails the digit check.
bool isVarSlot(std::string_view s) {
  if (!s.starts_with("var-")) return false;
  std::string_view rest = s.substr(4);
  size_t dash = rest.find('-');
  return dash != std::string_view::npos && allDigits(rest.substr(0, dash)) && allDigits(rest.substr(dash + 1));
}

// Like isVarSlot, this checks the form alone. Whether the product has such an image comes out
// later, when skuImageForSlot looks for it.
bool isSkuSlot(std::string_view s) { return s.starts_with("sku-") && allDigits(s.substr(4)); }

// The task's slot key of a requested slot; false for anything outside the
// grammar.
bool slotKeyFor(std::string_view slot, std::string &key) {
  if (slot == kSlotCover || slot == kSlotSizeChart || isVarSlot(slot) || isSkuSlot(slot)) {
    key = std::string(slot);
    return true;
  }
  // Numbers are parsed and printed again, so "05" and "+7" become "5" and "7" and one slot can't
  // end up under two keys. The limit itself is allowed; text that is no number, negative values
  // and anything above it are refused.
  int64_t n = 0;
  if (!parseSlotInt(slot, n) || n < 0 || n > kMaxSuiteSlot) return false;
  key = std::to_string(n);
  return true;
}

// Leaves out the empty entries that fill gaps in a gallery. Positions in the result therefore
// don't match slot numbers, so use it for references only.
std::vector<std::string> productImages(const Product &p) {
  std::vector<std::string> out;
  if (!p.images) return out;
  for (const std::string &u : *p.images)
    if (!u.empty()) out.push_back(u);
  return out;
}

// With a cap of 30, a request for 50 gives 30 and a request for 0 gives the default 20. The result
// is at least 1 even if the cap is lower. The value stays 64 bits wide until it is clamped, so a
// huge request can't overflow the int.
int taskConcurrency(const ImagesContext &s, const std::string &owner, int64_t requested) {
  int64_t want = requested < 1 ? kDefaultGenConcurrency : requested;
  return int(std::max<int64_t>(1, std::min<int64_t>(effectiveMaxConc(*s.users, owner), want)));
}

// Steps shared by both routes once the slots are known: relay settings, the
// points check and the relays in force. Answers the error itself and false.
bool genSettingsOrReply(const ImagesContext &s, http::Request &r, http::ResponseWriter &w, const User &u, int64_t count,
                        ServerConfig &cfg, std::vector<RelayConfig> &relays) {
  // The settings are read after this call, so that changes it makes to them are seen.
  ensureLocalRelays(s, r, u.username, u.isAdmin);
  cfg = aiConfigFor(s.balance.ai, u.username);
  // Count is the number of images asked for, one for each slot entry. This comes before the relay
  // check, so a user short of points gets 402 even when no relay is configured.
  Status balance = checkBalanceForGen(s, r, u.username, u.isAdmin, count);
  if (!balance.ok()) {
    errJSON(w, 402, balance.message());
    return false;
  }
  relays = cfg.resolvedRelays();
  if (relays.empty()) {
    errJSON(w, 400, kGenNotOpen);
    return false;
  }
  return true;
}

// The task carries its own copy of the settings and relays. Its owner is the acting user, who may
// be an administrator working on someone else's product. Nothing is stored until the caller passes
// the task to Enqueue.
GenTask newTask(const ImagesContext &s, const User &u, std::string_view productID, std::vector<GenSlot> slots,
                const ServerConfig &cfg, std::vector<RelayConfig> relays, int64_t requestedConc) {
  GenTask t;
  t.id = newUUID();
  t.owner = u.username;
  t.productId = std::string(productID);
  t.slots = std::move(slots);
  t.model = cfg.model;
  t.size = cfg.size;
  t.quality = cfg.quality;
  t.ratio = cfg.ratio;
  t.genProxy = cfg.genProxy;
  t.relays = std::move(relays);
  t.concurrency = taskConcurrency(s, u.username, requestedConc);
  t.status = kGenPending;
  return t;
}

// The checks run from product to body, prompt, slot, references and settings, and the task is
// queued only after all have passed. A failed check sends its answer and returns at once.
void handleOptimize(ImagesContext &c, http::Request &r, http::ResponseWriter &w) {
  const User *u = userFromCtx(r);
  std::string id(r.param("id"));
  // A missing user leaves p empty and ends in the 404 below, so u can be dereferenced from there
  // on. A product refused by getOwned gets the same 404 as an unknown one.
  std::optional<Product> p = u ? getOwned(*c.store, r, id) : std::nullopt;
  if (!p) {
    errJSON(w, 404, "商品不存在");
    return;
  }
  OptimizeRequest req;
  if (!decodeBodyOrReply(r, w, req)) return;
  if (req.prompt.empty()) {
    errJSON(w, 400, "提示词不能为空");
    return;
  }
  std::string key;
  if (!slotKeyFor(req.slot, key)) {
    errJSON(w, 400, "套图槽位非法");
    return;
  }
  std::vector<std::string> refs = req.refs;
  // References sent by the caller win, and then the product is not searched at all. Otherwise the
  // size chart and SKU slots use their own current image, while the cover and numbered slots use
  // the whole gallery.
  if (refs.empty()) {
    if (key == kSlotSizeChart) {
      if (!p->sizeChart.empty()) refs.push_back(p->sizeChart);
    } else if (key.starts_with("var-") || key.starts_with("sku-")) {
      std::string img = skuImageForSlot(*p, key);
      if (!img.empty()) refs.push_back(img);
    } else {
      refs = productImages(*p);
    }
  }
  if (refs.empty()) {
    errJSON(w, 400,
            key == kSlotSizeChart                                ? "商品没有规格图片（尺碼表）"
            : key.starts_with("var-") || key.starts_with("sku-") ? "商品没有对应的 SKU 图"
                                                                 : "商品没有参考图片");
    return;
  }
  ServerConfig cfg;
  std::vector<RelayConfig> relays;
  if (!genSettingsOrReply(c, r, w, *u, 1, cfg, relays)) return;
  GenTask t = newTask(c, *u, id, {GenSlot{key, req.prompt, std::move(refs)}}, cfg, std::move(relays), req.concurrency);
  // Queue first, launch second: the launch is given only the owner and the id, so the task has to
  // be stored by then. A local task stays pending until a worker claims it.
  std::string taskID = c.genTasks->Enqueue(std::move(t));
  if (!req.local) launchServerGen(c, u->username, taskID);
  // The answer doesn't wait for the image. The caller follows the task by its id.
  writeJSON(w, 200, OptimizeAnswer{true, taskID, req.slot});
}

void handleOptimizeSuite(ImagesContext &c, http::Request &r, http::ResponseWriter &w) {
  const User *u = userFromCtx(r);
  std::string id(r.param("id"));
  std::optional<Product> p = u ? getOwned(*c.store, r, id) : std::nullopt;
  if (!p) {
    errJSON(w, 404, "商品不存在");
    return;
  }
  OptimizeSuiteRequest req;
  if (!decodeBodyOrReply(r, w, req)) return;
  if (req.slots.empty()) {
    errJSON(w, 400, "没有要生成的槽位");
    return;
  }
  // All slots are checked before anything is queued, so one bad slot refuses the whole suite. The
  // first bad one in request order decides the message. Repeated slots pass and count as separate
  // images.
  for (const SuiteSlotRequest &s : req.slots) {
    if (s.slot < 0 || s.slot > kMaxSuiteSlot) {
      errJSON(w, 400, "套图槽位非法");
      return;
    }
    if (s.prompt.empty()) {
      errJSON(w, 400, "提示词不能为空");
      return;
    }
  }
  ServerConfig cfg;
  std::vector<RelayConfig> relays;
  if (!genSettingsOrReply(c, r, w, *u, int64_t(req.slots.size()), cfg, relays)) return;
  std::vector<GenSlot> slots;
  slots.reserve(req.slots.size());
  // Built once and copied into each slot that brings no references of its own.
  std::vector<std::string> images = productImages(*p);
  for (SuiteSlotRequest &s : req.slots) {
    slots.push_back(GenSlot{std::to_string(s.slot), s.prompt, s.refs.empty() ? images : std::move(s.refs)});
  }
  GenTask t = newTask(c, *u, id, std::move(slots), cfg, std::move(relays), req.concurrency);
  // newTask doesn't know this flag, so it has to be set before the task is moved into the queue.
  t.coverOnly = req.coverOnly;
  std::string taskID = c.genTasks->Enqueue(std::move(t));
  if (!req.local) launchServerGen(c, u->username, taskID);
  writeJSON(w, 200, SuiteAnswer{true, taskID});
}

void handleGenerateStatus(ImagesContext &, http::Request &r, http::ResponseWriter &w) {
  const User *u = userFromCtx(r);
  // Without a user the answer is zeros rather than an error.
  GateCount c = u ? GenPool::shared().status(u->username) : GateCount{};
  writeJSON(w, 200, StatusAnswer{c.active, c.waiting});
}

// One snapshot serves all rows, so they describe the same moment. Users without an entry in the
// gate are listed with zeros.
void handleGenerateStats(ImagesContext &c, http::Request &, http::ResponseWriter &w) {
  std::map<std::string, GateCount> gate = GenPool::shared().snapshot();
  StatsAnswer a;
  for (const User &u : c.users->List()) {
    auto it = gate.find(u.username);
    GateCount c = it == gate.end() ? GateCount{} : it->second;
    a.users.push_back(UserStat{u.username, c.active, c.waiting, u.isAdmin});
    a.active += c.active;
    a.waiting += c.waiting;
  }
  writeJSON(w, 200, a);
}

}  // namespace

// Only the stats need an administrator. The other routes need a login, and the two that create
// tasks also check access to the product through getOwned.
std::vector<Route> optimizeRoutes(ImagesContext *c) {
  return {
      {"POST", "/api/v1/products/{id}/optimize", Access::kLogin, 8 * MiB, false, bindRoute<handleOptimize>(c)},
      {"POST", "/api/v1/products/{id}/optimize-suite", Access::kLogin, 8 * MiB, false,
       bindRoute<handleOptimizeSuite>(c)},
      {"GET", "/api/v1/generate/status", Access::kLogin, 0, false, bindRoute<handleGenerateStatus>(c)},
      {"GET", "/api/v1/generate/stats", Access::kAdmin, 0, false, bindRoute<handleGenerateStats>(c)},
  };
}

}  // namespace kelo
