/*
 * Serves the pre-check of products before upload and the group actions that follow it. The
 * validate route may first repair the chosen products, then reads each one, collects its findings
 * and answers them with keys digested from the product's state. The action route takes those keys
 * back, and each item is applied under the store lock only if the recomputed key still matches.
 * Both routes must build keys with preActionKey and sort findings with preActionState, or a key
 * handed out by one would not be accepted by the other.
 */
#include "back/upload/precheck.h"

#include <memory>
#include <set>

#include "back/accounts/auth.h"
#include "back/frame/api.h"
#include "back/library/digest.h"
#include "back/library/product_status.h"
#include "back/library/store.h"
#include "back/risk/risk_review.h"
#include "back/risk/source_review.h"
#include "back/upload/listing_repair.h"
#include "back/upload/upload_routes.h"
#include "back/upload/upload_validate.h"
#include "common/base/text.h"

namespace kelo {

namespace {

constexpr std::string_view kBadAction = "检测操作或商品范围无效";
constexpr std::string_view kBadItems = "商品缺少检测记录或编号重复";
constexpr std::string_view kReleaseReason = "人工复核：原引文只说明商品款式、材质或用途";

// A product in one of these statuses gets no queue key and is not trashed through "queueIssue".
bool queuedOrListed(const Product& p) {
  return p.status == kStatusReady || p.status == kStatusUploaded || p.status == kStatusUploading;
}

// Warnings do not count, and an empty list has no error.
bool hasError(std::span<const UploadIssue> findings) {
  for (const UploadIssue& i : findings)
    if (i.level == kLevelError) return true;
  return false;
}

// The full table of accepted pairs, for example "pending" with "approve" but not with "review". An
// unknown or empty group is refused, and applyPrecheckAction relies on this having run.
bool allowed(std::string_view group, std::string_view action) {
  if (group == "blocked") return action == "trash" || action == "review";
  if (group == "pending") return action == "trash" || action == "approve";
  if (group == "queueIssue") return action == "trash";
  return false;
}

// The body's members match their keys without regard to letter case.
struct ActionBody {
  std::string group;
  std::string action;
  std::vector<PreActionItem> items;
};

// Absent and null members keep their empty defaults, so "{}" decodes without error and is refused
// later by allowed(). On failure `out` may be partly filled and must be dropped.
Status decodeActionBody(std::string_view body, ActionBody& out) {
  Result<json::Value> v = json::parse(body, json::ParseMode::kFirstValue);
  if (!v.ok()) return v.status();
  if (!v->is_object()) return Status(Code::kInvalid, "not an object");
  // The lookups below, those inside the items too, use lower-case names and so depend on this
  // folded copy.
  json::Value folded = json::foldKeys(*v);
  // Returns false only for a present, non-null value that is not a string; an absent one leaves
  // dst as it was.
  auto text = [](const json::Value& obj, const char* key, std::string& dst) -> bool {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    dst = it->get<std::string>();
    return true;
  };
  if (!text(folded, "group", out.group) || !text(folded, "action", out.action))
    return Status(Code::kInvalid, "bad member");
  auto items = folded.find("items");
  if (items == folded.end() || items->is_null()) return Status::OK();
  if (!items->is_array()) return Status(Code::kInvalid, "bad items");
  for (const json::Value& e : *items) {
    if (!e.is_object()) return Status(Code::kInvalid, "bad item");
    PreActionItem item;
    if (!text(e, "id", item.id) || !text(e, "key", item.key)) return Status(Code::kInvalid, "bad item");
    out.items.push_back(std::move(item));
  }
  return Status::OK();
}

// A list that is already null stays null, so both forms of "nothing" give the same digest.
template <class T>
void nullIfEmpty(std::optional<std::vector<T>>& list) {
  if (list && list->empty()) list.reset();
}

struct ValidateBody {
  std::vector<std::string> ids;
  bool prepare = false;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ids", s.ids);
    f("prepare", s.prepare);
  }
};

struct ActionAnswer {
  std::vector<PreActionReceipt> results;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("results", s.results);
  }
};

struct ValidateAnswer {
  // Stays true even when products have errors; the verdict on a product is the ok of its own
  // result.
  bool ok = true;
  std::vector<UploadValidateResult> results;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("results", s.results);
  }
};

}  // namespace

// The state is digested along with the product, so one product has different keys for "blocked",
// "pending" and "queueIssue", and a key from one group fails in another. Changing the values or
// their order invalidates keys that clients still hold.
std::string preActionKey(std::string_view state, const Product& p) {
  if (state.empty()) return "";
  // Only the lists are brought to the deep-copy form; the rest is digested as it stands.
  Attributes attributes = p.attributes;
  nullIfEmpty(attributes.categoryPath);
  std::optional<std::vector<std::string>> images = p.images;
  nullIfEmpty(images);
  std::optional<std::vector<Variation>> variations = p.variations;
  if (variations)
    for (Variation& v : *variations) nullIfEmpty(v.options);
  std::optional<std::vector<Model>> models = p.models;
  if (models)
    for (Model& m : *models) nullIfEmpty(m.tierIndex);
  return riskDigestOfList(std::string(state), p.id, p.owner, p.updatedAt, p.name, p.description, attributes, images,
                          variations, models, p.collectedRisk, p.cloudRisk, p.riskApproval);
}

// A forbidden error wins wherever it stands, since a retry seen earlier only sets a flag. Without
// one, a single retryAI finding cancels every pending key: keyed findings k1 and k2 give "pending"
// with k2, but adding a retryAI finding gives the empty state.
PreActionState preActionState(std::span<const UploadIssue> findings) {
  bool retry = false;
  std::string pendingKey;
  for (const UploadIssue& i : findings) {
    if (i.forbidden && i.level == kLevelError) return {"blocked", ""};
    if (i.retryAI) retry = true;
    if (i.pending && !i.reviewKey.empty()) pendingKey = i.reviewKey;
  }
  if (retry || pendingKey.empty()) return {};
  return {"pending", pendingKey};
}

// The comparison of the key, the fresh findings and the write all happen inside one WithLock call,
// so the product cannot change between the check and the put.
std::string applyPrecheckAction(Store& store, const std::string& user, bool isAdmin, std::string_view group,
                                std::string_view action, const PreActionItem& item) {
  return store.WithLock([&](LockedStore& l) -> std::string {
    ProductRef stored = l.find(item.id);
    // A missing product and one of another owner get the same answer, so the caller cannot learn
    // which ids exist.
    if (!stored || !(isAdmin || stored->owner == user)) return "unavailable";
    const Product& p = *stored;
    if (preActionKey(group, p) != item.key) return "changed";
    // deletedAt is not part of the digest, so a key can still match a product already in the
    // trash. Trashing it again is then reported as done without a second write.
    if (!p.deletedAt.empty()) return action == "trash" ? "trashed" : "unavailable";

    auto trash = [&] {
      Product next = p;
      next.deletedAt = l.now();
      l.put(std::move(next));
      l.signal();
      return "trashed";
    };

    // This group never comes from preActionState, so it is settled here. The status is not in the
    // digest either, which is why it is tested again along with the errors.
    if (group == "queueIssue") {
      if (action == "trash" && !queuedOrListed(p) && hasError(validateProduct(p))) return trash();
      return "changed";
    }

    std::vector<UploadIssue> findings = productRiskIssues(p);
    PreActionState st = preActionState(findings);
    // The findings are computed anew, so the group can differ although the key matched. A review
    // of a product that is no longer blocked is told apart as "revalidated".
    if (st.state != group) return group == "blocked" && action == "review" ? "revalidated" : "changed";
    if (action == "trash") return trash();
    if (action == "approve") {
      if (st.state != "pending" || st.reviewKey.empty()) return "changed";
      Product next = p;
      // riskApproval is part of the digest, so once it changes the key sent with this request no
      // longer matches.
      next.riskApproval = st.reviewKey;
      l.put(std::move(next));
      l.signal();
      return "approved";
    }
    // "review" of a blocked product.
    for (const UploadIssue& i : findings)
      if (i.forbidden && i.level == kLevelError && i.field != kIssueFieldAI) return "blocked";
    // From here on, each forbidden error lies in the AI field; one in another field has already
    // returned "blocked".
    std::vector<RiskField> fields = reviewFields(p, false);
    std::string contentKey = aiContentKey(fields, p);
    // The stored verdict must be a block made for the present content. A verdict with another
    // content key says nothing about this text.
    if (!p.cloudRisk || p.cloudRisk->state != kVerdictBlocked || p.cloudRisk->key != contentKey) return "changed";
    // The blocked word is searched twice, differing in the fourth argument. Release needs a hit in
    // the first search and none in the second; otherwise the answer is "needsAI".
    std::string plain = findRiskEvidence(fields, p.cloudRisk->word, "", false, p);
    std::string independent = findRiskEvidence(fields, p.cloudRisk->word, "", true, p);
    if (plain.empty() || !independent.empty()) return "needsAI";
    // A new verdict is built because the old one is held by pointer and copies of the product may
    // share it. Its revision goes up by one, for example from 3 to 4.
    auto released = std::make_shared<CloudRisk>();
    released->key = contentKey;
    released->state = "pass";
    released->reason = std::string(kReleaseReason);
    released->revision = p.cloudRisk->revision + 1;
    Product next = p;
    next.cloudRisk = std::move(released);
    l.put(std::move(next));
    l.signal();
    return "released";
  });
}

namespace {

// Shape, size and keys of the request are checked before the store is touched, so one bad item
// refuses the whole batch of 1 to 50.
void handlePrecheckAction(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  ActionBody b;
  if (!decodeActionBody(r.body(), b).ok() || !allowed(b.group, b.action) || b.items.empty() || b.items.size() > 50)
    return errJSON(w, 400, std::string(kBadAction));
  // Holds views into b.items, which must stay unchanged while the set is in use. Only the length
  // of a key is tested here; its content is compared under the lock.
  std::set<std::string_view> seen;
  for (const PreActionItem& item : b.items)
    if (item.id.empty() || !seen.insert(item.id).second || item.key.size() != 64)
      return errJSON(w, 400, std::string(kBadItems));
  const User* u = userFromCtx(r);
  if (!u || u->username.empty()) return errJSON(w, 401, "请先登录");

  ActionAnswer answer;
  // One write for all items, answered before the answer.
  Store::Batch batch(*c.store);
  // Receipts follow the request order. An outcome such as "changed" does not stop the remaining
  // items, and the route still answers 200.
  for (const PreActionItem& item : b.items) {
    // Nobody waits for the answer: what is applied stays, the rest is left.
    if (r.cancelled()) return;
    answer.results.push_back(
        {item.id, applyPrecheckAction(*c.store, u->username, u->isAdmin, b.group, b.action, item)});
  }
  // The receipts go out only after the batch has closed, as they would otherwise report changes
  // that were not saved.
  if (notSavedReply(batch.close(), w)) return;
  writeJSON(w, 200, answer);
}

void handleUploadValidate(UploadContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  if (!u) return errJSON(w, 401, "请先登录");
  ValidateBody b;
  if (!trimView(r.body()).empty() && !decodeBodyOrReply(r, w, b)) return;
  if (b.ids.empty()) return errJSON(w, 400, "未选择任何商品");
  TitleCounts titles = TitleDupCounts(*c.store);
  if (b.prepare && b.ids.size() > 100) return errJSON(w, 400, "每次最多修复 100 件商品");

  std::map<std::string, ListingRepairs, std::less<>> repairs;
  // Repairs come before the products are read below, so findings and keys describe the repaired
  // state. Keys taken earlier could be stale at once.
  if (b.prepare) {
    Store::Batch batch(*c.store);
    for (const std::string& id : b.ids) {
      // A repeated id is repaired once, which keeps the report of its first repair.
      if (id.empty() || repairs.count(id)) continue;
      repairs[id] = prepareForUpload(*c.store, id, u->username, u->isAdmin);
    }
    // The repairs stay in memory; the store's next write carries them.
    if (!batch.close().ok()) return errJSON(w, 500, "保存修复失败，请重试");
  }

  ValidateAnswer answer;
  answer.results.reserve(b.ids.size());
  for (const std::string& id : b.ids) {
    UploadValidateResult res;
    res.id = id;
    std::optional<Product> p = id.empty() ? std::nullopt : c.store->Get(id);
    // An unreadable product becomes an error result of its own and the other ids are still
    // checked.
    if (!p || !(u->isAdmin || p->owner == u->username)) {
      res.name = "未能读取商品";
      UploadIssue missing;
      missing.level = kLevelError;
      missing.message = "商品不存在或无权读取，本次未完成检测";
      res.issues = std::vector<UploadIssue>{missing};
      answer.results.push_back(std::move(res));
      continue;
    }
    std::vector<UploadIssue> findings = validateProduct(*p);
    // The count includes the product itself and covers one owner: n = 3 warns of 2 others, n = 1
    // gives no warning.
    int n = 0;
    if (auto owner = titles.find(p->owner); owner != titles.end())
      if (auto t = owner->second.find(normalizeTitleForDup(p->name)); t != owner->second.end()) n = t->second;
    if (n > 1) {
      UploadIssue dup;
      dup.level = kLevelWarn;
      dup.message = "标题与其他 " + std::to_string(n - 1) + " 件商品重复（虾皮同店铺重复上架可能被下架或扣分）";
      findings.push_back(std::move(dup));
    }
    const bool bad = hasError(findings);
    PreActionState st = preActionState(findings);
    // The same two conditions are tested again when "queueIssue" is applied.
    if (bad && !queuedOrListed(*p)) res.queueKey = preActionKey("queueIssue", *p);
    if (auto it = repairs.find(id); it != repairs.end()) {
      res.priceRepairs = it->second.prices;
      res.dimRepair = it->second.dims;
    }
    // With no group state the key is empty.
    res.actionKey = preActionKey(st.state, *p);
    res.reportCategory = p->attributes.categoryName;
    res.reportCategoryId = p->attributes.categoryId;
    res.aiReviewed = p->cloudRisk != nullptr;
    res.name = p->name;
    res.ok = !bad;
    if (!findings.empty()) res.issues = std::move(findings);
    answer.results.push_back(std::move(res));
  }
  writeJSON(w, 200, answer);
}

}  // namespace

// The action body is held to 64 KiB, ample for 50 items whose keys take 50 * 64 = 3200 bytes.
std::vector<Route> precheckRoutes(UploadContext* c) {
  return {
      {"POST", "/api/v1/upload/validate", Access::kLogin, 8 * MiB, false, bindRoute<handleUploadValidate>(c)},
      {"POST", "/api/v1/upload/precheck-action", Access::kLogin, 64 * KiB, false, bindRoute<handlePrecheckAction>(c)},
  };
}

}  // namespace kelo
