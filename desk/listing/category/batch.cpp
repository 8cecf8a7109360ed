/*
 * Finds official categories for a selection of products and saves them through the backend. Each
 * product holds one slot, in the order of the ids, through four steps: concurrent reads, a check
 * of the saved data against the catalog, one classifier run for the products still open, and the
 * save. An error text or the skipped mark keeps a slot out of the later steps, so one failing
 * product does not stop the rest. Most saves travel in one POST; in skip mode a product without a
 * review key is read again, compared and PUT on its own. The single-product call runs the same
 * path with one id.
 */
#include "desk/listing/category/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/base/log.h"
#include "common/base/text.h"
#include "desk/app/app.h"
#include "desk/listing/category/classify.h"
#include "desk/listing/category/identity.h"

namespace kelo::desk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBlankID = "商品 ID 为空";
constexpr std::string_view kReadFailed = "读取商品失败：";
constexpr std::string_view kOtherProduct = "读取结果与商品 ID 不符，请重新分类";
constexpr std::string_view kChanged = "商品资料已更改，请重新分类";
constexpr std::string_view kWriteFailed = "写回类目失败";
constexpr std::string_view kNoResult = "未收到此商品的保存结果，请刷新后重试";
constexpr std::string_view kNoTitle = "商品标题为空，无法从台湾官方清单确定类目";
constexpr std::string_view kNotRecognised = "未识别出官方类目";
constexpr std::string_view kSkipped = "已有官方名称和编号配对，按选项跳过";
constexpr std::string_view kFixedPath = "修正已有编号的官方路径";
constexpr std::string_view kFilledID = "按已有路径补官方编号";
constexpr std::string_view kCategoryQuery = "?categoryReview=2";
constexpr std::string_view kReviewedPath = "/api/v1/products/reviewed-categories";

// Variation names that describe the object itself: more than kHintOptions
// options, or one beyond the hint bound, leave the object partly unsaid.
constexpr std::string_view kObjectSpecNames[] = {"品名",     "品类",     "款式",     "规格",
                                                 "包装清单", "商品类型", "商品规格", "产品名称",
                                                 "套装内容", "商品内容", "商品名称", "型号/款式"};

// Only the incoming name is folded, so an entry in the table matches only if it is written the way
// searchCatText leaves it.
bool objectSpecName(const std::string& name) {
  const std::string folded = searchCatText(name);
  return std::find(std::begin(kObjectSpecNames), std::end(kObjectSpecNames), folded) != std::end(kObjectSpecNames);
}

// The reference points into a or to a shared empty list, so it must not outlive a.
const std::vector<std::string>& pathOf(const desktopAttributes& a) {
  static const std::vector<std::string> kNone;
  return a.categoryPath ? *a.categoryPath : kNone;
}

// ok starts false, so a replacement counts as saved only when the answer says so.
struct ReplacementResult {
  std::string id;
  bool ok = false;
  std::string error;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("ok", s.ok);
    f("error", s.error);
  }
};

struct ReplacementAnswer {
  std::vector<ReplacementResult> results;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("results", s.results);
  }
};

// Borrows the list instead of copying it; the list must live until the body is marshalled.
struct ReplacementBody {
  const std::vector<categoryReplacement>* items;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("items", *s.items);
  }
};

struct AttributesBody {
  const desktopAttributes* attributes;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("attributes", *s.attributes);
  }
};

// One position of a batch call.
struct Slot {
  ClassifyProductBatchItem item;
  desktopProduct product;
  ClassifyCategoryResp outcome;
  bool decided = false;       // outcome holds a result
  size_t request = SIZE_MAX;  // index into the classifier run
};

int64_t wholeMs(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Both parts are required because the save steps dereference path once this has said yes.
bool hasCategory(const ClassifyCategoryResp& r) { return r.categoryId > 0 && r.path && !r.path->empty(); }

// The leaf's path must not be empty, since its last part becomes the name.
ClassifyCategoryResp leafOutcome(const catalogLeaf& leaf, std::string_view decision) {
  ClassifyCategoryResp r;
  r.categoryId = leaf.id();
  r.path = leaf.node.path;
  r.name = leaf.node.path.back();
  r.decision = std::string(decision);
  return r;
}

// Needs one slot per id. The shared counter hands each index to exactly one reader, so the slots
// need no lock, but backend is called from several threads at once.
void readSlots(std::vector<Slot>& slots, const std::vector<std::string>& ids, const BackendCall& backend) {
  std::atomic<size_t> next{0};
  auto reader = [&] {
    for (size_t i = next.fetch_add(1); i < ids.size(); i = next.fetch_add(1)) {
      Slot& s = slots[i];
      s.item.id = ids[i];
      if (trimView(ids[i]).empty()) {
        s.item.error = std::string(kBlankID);
        continue;
      }
      Result<desktopProduct> p = readDesktopProduct(backend, ids[i], kCategoryQuery);
      if (!p.ok()) {
        s.item.error = p.status().message();
      } else if (p->id != ids[i]) {
        // Going on would classify one product's data and save the result under another's id.
        s.item.error = std::string(kOtherProduct);
      } else {
        s.product = std::move(*p);
      }
    }
  };
  std::vector<std::jthread> readers;
  // The calling thread is a reader too, so three ids start at most two extra threads. The jthreads
  // join when the function ends, so every slot is filled on return.
  const size_t n = std::min(kBatchReaders, ids.size());
  for (size_t r = 1; r < n; ++r) readers.emplace_back(reader);
  reader();
}

// Skip mode settles what the saved data decides; answers whether the slot
// joins the classifier run.
bool prepare(const leafCatalog& catalog, Slot& s, bool skipMode) {
  const desktopAttributes& a = s.product.attributes;
  const ResolveCategoryByIDResp r = catalog.resolveByID(a.categoryId);
  // The id is compared as text with its plain decimal form, so a saved "0123" is no pair for 123
  // even if the catalog resolves it. Name and path must match as well.
  s.item.officialPair = r.found && a.categoryId == std::to_string(r.categoryId) && a.categoryName == r.fullName &&
                        r.path && pathOf(a) == *r.path;
  // A full pair is skipped. An id the catalog knows, with a differing name or path, is settled
  // from its leaf, and an unknown id is looked up by the saved path. If no leaf turns up, the
  // product goes on to the classifier. Outside skip mode the pair is only recorded and even paired
  // products are classified.
  if (skipMode) {
    if (r.found && s.item.officialPair) {
      s.item.skipped = true;
      return false;
    }
    if (r.found) {
      if (const catalogLeaf* leaf = catalog.leaf(r.categoryId)) {
        s.outcome = leafOutcome(*leaf, kFixedPath);
        s.decided = true;
        return false;
      }
    } else if (const catalogLeaf* leaf = missingIDFromPath(catalog, savedCategoryOf(s.product))) {
      s.outcome = leafOutcome(*leaf, kFilledID);
      s.decided = true;
      return false;
    }
  }
  // Tested after the skip-mode cases, because those need no title: a product without one can still
  // be settled from its saved id or path.
  if (trimView(s.product.name).empty()) {
    s.item.error = std::string(kNoTitle);
    return false;
  }
  return true;
}

// Skip mode without a review key: read again, compare whole, then PUT.
void writeCompared(const BackendCall& backend, Slot& s) {
  // The classifier run may have taken a while, and the PUT below sends the full attributes from
  // the first read. If the second read shows any difference, the product is refused so that the
  // newer data is not overwritten.
  Result<desktopProduct> again = readDesktopProduct(backend, s.item.id, kCategoryQuery);
  if (!again.ok()) {
    s.item.error = again.status().message();
    return;
  }
  if (!(*again == s.product)) {
    s.item.error = std::string(kChanged);
    return;
  }
  const ClassifyCategoryResp& o = s.outcome;
  ApiStatus st = putAttributes(backend, s.item.id, withCategory(s.product.attributes, o.categoryId, "", *o.path));
  if (!st.ok()) {
    s.item.error = std::string(kWriteFailed) + "：" + st.message();
    return;
  }
  s.item.categoryId = o.categoryId;
  s.item.path = o.path;
  s.item.name = o.name;
}

// Runs for every slot, also failed ones; after a failed read the product is still empty and so are
// the saved fields.
void fillItem(Slot& s) {
  const desktopProduct& p = s.product;
  ClassifyProductBatchItem& it = s.item;
  it.productName = p.name;
  it.reviewKey = p.categoryReviewKey;
  it.savedCategoryId = p.attributes.categoryId;
  it.savedCategoryName =
      p.attributes.categoryName.empty() ? join(pathOf(p.attributes), " ＞ ") : p.attributes.categoryName;
  it.decision = s.outcome.decision;
  // The save failed although a category was found, so the decision also names what would have been
  // written: path A, B with id 12 adds 拟写入 A ＞ B（ID 12）.
  if (!it.error.empty() && hasCategory(s.outcome))
    it.decision += "拟写入 " + join(*s.outcome.path, " ＞ ") + "（ID " + std::to_string(s.outcome.categoryId) + "）";
  // Comes last because it replaces whatever decision was set above.
  if (it.skipped) it.decision = std::string(kSkipped);
}

}  // namespace

ClassifyCategoryReq categoryRequest(const desktopProduct& p) {
  ClassifyCategoryReq req;
  req.title = p.name;
  req.description = p.description;
  if (p.attributes.attrs) req.attrs = *p.attributes.attrs;
  if (!p.attributes.brand.empty()) req.hints.push_back("品牌=" + p.attributes.brand);
  if (p.variations) {
    for (const desktopVariation& v : *p.variations) {
      // The brand takes one of the kMaxProductHints places. Once they are used up the loop still
      // runs on, since a later variation that names the object must still set partialSpecs.
      const bool full = req.hints.size() >= kMaxProductHints;
      const size_t options = v.options ? v.options->size() : 0;
      if (objectSpecName(v.name) && (options > kHintOptions || full)) req.partialSpecs = true;
      if (full || options == 0) continue;
      // The hint carries only the first kHintOptions options; when an object-naming variation has
      // more, partialSpecs records that some were left out.
      std::vector<std::string> first(v.options->begin(), v.options->begin() + std::min(options, kHintOptions));
      req.hints.push_back(v.name + "=" + join(first, "、"));
    }
  }
  return req;
}

savedCategoryFields savedCategoryOf(const desktopProduct& p) {
  return {p.attributes.categoryId, p.attributes.categoryName, pathOf(p.attributes)};
}

Result<desktopProduct> readDesktopProduct(const BackendCall& backend, const std::string& id, std::string_view query) {
  std::string body;
  ApiStatus st = backend("GET", "/api/v1/products/" + pathSegment(id) + std::string(query), nullptr, body);
  if (!st.ok()) return st.error.wrap(std::string(kReadFailed));
  desktopProduct p;
  if (Status d = json::decodeBody(body, p); !d.ok()) return d.wrap(std::string(kReadFailed));
  return p;
}

ApiStatus putAttributes(const BackendCall& backend, const std::string& id, const desktopAttributes& attributes) {
  std::string body = json::marshalOrEmpty(AttributesBody{&attributes}), answer;
  return backend("PUT", "/api/v1/products/" + pathSegment(id), &body, answer);
}

// Changes only the three category members and keeps all other attributes as read. With an empty
// name, the path A, B gives the name "A/B".
desktopAttributes withCategory(const desktopAttributes& read, int64_t id, const std::string& name,
                               const std::vector<std::string>& path) {
  desktopAttributes out = read;
  out.categoryId = std::to_string(id);
  out.categoryName = name.empty() ? join(path, "/") : name;
  out.categoryPath = path;
  return out;
}

// Answers one text per item, in the order of items; an empty text means saved.
std::vector<std::string> sendReplacements(const BackendCall& backend, const std::vector<categoryReplacement>& items) {
  std::vector<std::string> out(items.size());
  std::string body = json::marshalOrEmpty(ReplacementBody{&items}), answer;
  ApiStatus st = backend("POST", std::string(kReviewedPath), &body, answer);
  ReplacementAnswer a;
  if (st.ok()) {
    // An answer that cannot be read is treated like a failed call, so every item is reported as
    // not saved.
    if (Status d = json::decodeBody(answer, a); !d.ok()) st = ApiStatus{0, d};
  }
  if (!st.ok()) {
    std::fill(out.begin(), out.end(), std::string(kWriteFailed) + "：" + st.message());
    return out;
  }
  for (size_t k = 0; k < items.size(); ++k) {
    // Results are matched by position and checked by id. If the counts differ, no position can be
    // relied on: two results for three items mark all three as without a result. The size test
    // comes first and also keeps the index in range.
    if (a.results.size() != items.size() || a.results[k].id != items[k].id) {
      out[k] = std::string(kNoResult);
    } else if (!a.results[k].ok) {
      const std::string why = trim(a.results[k].error);
      out[k] = std::string(kWriteFailed) + (why.empty() ? "" : "：" + why);
    }
  }
  return out;
}

// Below a second the text is whole milliseconds, such as 999ms. Above that, 61500 ms leaves 1500
// after the minutes, printed as 1.500, cut to 1.5 and given as 1m1.5s.
std::string durationText(std::chrono::nanoseconds d) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ms % 60000) / 1000.0);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  // The zero trimming stops at the point, so 60000 ms goes from 0.000 to 0. and then to 0, giving
  // 1m0s; 10.000 keeps its 10.
  if (s.back() == '.') s.pop_back();
  return (ms >= 60000 ? std::to_string(ms / 60000) + "m" : "") + s + "s";
}

std::vector<ClassifyProductBatchItem> classifyProductSelection(const leafCatalog& catalog,
                                                               const std::vector<std::string>& ids,
                                                               const CategoryBatchOptions& options,
                                                               const ChatFunction& chat, const BackendCall& backend) {
  std::vector<ClassifyProductBatchItem> out;
  // Besides saving work, this guarantees the first item that batchStats is written to at the end.
  if (ids.empty()) return out;
  const Clock::time_point t0 = Clock::now();
  std::vector<Slot> slots(ids.size());
  readSlots(slots, ids, backend);

  std::vector<ClassifyCategoryReq> requests;
  // Entry k is the slot that request k came from; slots settled earlier have no request, so the
  // two indexes drift apart.
  std::vector<size_t> requestSlot;
  for (size_t i = 0; i < slots.size(); ++i) {
    Slot& s = slots[i];
    if (!s.item.error.empty() || !prepare(catalog, s, options.skipMode)) continue;
    ClassifyCategoryReq req = categoryRequest(s.product);
    const desktopAttributes& a = s.product.attributes;
    // A product saved without a category name is represented by its path joined with "/".
    req.savedID =
        priorCategoryID(catalog, a.categoryId, a.categoryName.empty() ? join(pathOf(a), "/") : a.categoryName);
    requests.push_back(std::move(req));
    requestSlot.push_back(i);
  }

  const Clock::time_point t1 = Clock::now();
  std::atomic<int> calls{0};
  std::atomic<int64_t> waitedNs{0};
  // The counters are atomic so that chat calls may overlap. Waiting time is summed per call: two
  // overlapping calls of 3 s count as 6 s, so the sum can exceed the time the step took.
  ChatFunction counted = [&](const std::string& system, const std::string& user) {
    const Clock::time_point start = Clock::now();
    Result<std::string> r = chat(system, user);
    calls.fetch_add(1);
    waitedNs.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    return r;
  };
  if (!requests.empty()) {
    std::vector<ClassifyCategoryResp> outcomes = classifyWithCatalog(catalog, std::move(requests), counted);
    for (size_t k = 0; k < outcomes.size() && k < requestSlot.size(); ++k) {
      slots[requestSlot[k]].outcome = std::move(outcomes[k]);
      slots[requestSlot[k]].decided = true;
    }
  }

  const Clock::time_point t2 = Clock::now();
  std::vector<categoryReplacement> queued;
  std::vector<size_t> queuedSlot;
  for (size_t i = 0; i < slots.size(); ++i) {
    Slot& s = slots[i];
    // What remains was settled by prepare or answered by the classifier.
    if (s.item.skipped || !s.item.error.empty() || !s.decided) continue;
    const ClassifyCategoryResp& o = s.outcome;
    if (!hasCategory(o)) {
      // A review case passes on the classifier's suggestion and its raw text unchanged; any other
      // miss gets the general error with the trimmed raw text behind it.
      if (o.needsReview) {
        s.item.needsReview = true;
        s.item.suggestion = o.suggestion;
        s.item.individualReview = o.individualReview;
        s.item.error = o.raw;
      } else {
        const std::string raw = trim(o.raw);
        s.item.error = std::string(kNotRecognised) + (raw.empty() ? "" : "：" + raw);
      }
      continue;
    }
    // Outside skip mode a product is queued even with an empty review key. In skip mode the key
    // decides between the common POST and the compared write.
    if (!options.skipMode || !s.product.categoryReviewKey.empty()) {
      const bool sameID = s.product.attributes.categoryId == std::to_string(o.categoryId);
      // The last member is false only in skip mode when the id would change: saved 12 and found 34
      // gives false, saved 12 and found 12 gives true.
      queued.push_back({s.item.id, o.categoryId, *o.path, s.product.categoryReviewKey, !options.skipMode || sameID});
      queuedSlot.push_back(i);
    } else {
      writeCompared(backend, s);
    }
  }
  if (!queued.empty()) {
    std::vector<std::string> results = sendReplacements(backend, queued);
    for (size_t k = 0; k < queued.size(); ++k) {
      Slot& s = slots[queuedSlot[k]];
      if (!results[k].empty()) {
        s.item.error = results[k];
        continue;
      }
      // Category id, name and path enter the item only after its save succeeded, here as in
      // writeCompared, so a filled categoryId means stored.
      s.item.categoryId = s.outcome.categoryId;
      s.item.name = s.outcome.name;
      s.item.path = s.outcome.path;
    }
  }
  out.reserve(slots.size());
  for (Slot& s : slots) {
    // Must run before the move below, since it reads and completes s.item.
    fillItem(s);
    out.push_back(std::move(s.item));
  }

  const Clock::time_point t3 = Clock::now();
  const std::string model = trim(options.model).empty() ? std::string(kChatDefaultModel) : trim(options.model);
  const auto waited = std::chrono::nanoseconds(waitedNs.load());
  // The figures describe the whole batch and are put on the first item alone.
  out.front().batchStats =
      "模型配置=" + model + " 读取准备=" + std::to_string(wholeMs(t1 - t0)) +
      "ms 分类=" + std::to_string(wholeMs(t2 - t1)) + "ms AI逻辑调用=" + std::to_string(calls.load()) +
      " AI等待=" + std::to_string(wholeMs(waited)) + "ms 保存=" + std::to_string(wholeMs(t3 - t2)) + "ms";
  logf("【批量分类耗时】商品={} 读取与准备={} 分类={} AI调用={} AI等待={} 保存={}", ids.size(), durationText(t1 - t0),
       durationText(t2 - t1), calls.load(), durationText(waited), durationText(t3 - t2));
  return out;
}

ClassifyCategoryResp classifyOneProduct(const leafCatalog& catalog, const std::string& id, const std::string& model,
                                        const ChatFunction& chat, const BackendCall& backend) {
  // One id gives exactly one item, so items[0] exists. Skip mode is always on here, so a product
  // with a full official pair comes back without a category, only with the skip text in raw.
  std::vector<ClassifyProductBatchItem> items =
      classifyProductSelection(catalog, {id}, CategoryBatchOptions{true, model}, chat, backend);
  ClassifyCategoryResp r;
  if (items[0].skipped) {
    r.raw = "已有类目，已跳过";
    return r;
  }
  r.path = items[0].path;
  r.name = items[0].name;
  // raw carries the item's error and is empty when the category was saved.
  r.raw = items[0].error;
  r.categoryId = items[0].categoryId;
  return r;
}

std::vector<ClassifyProductBatchItem> classifyProductsBatch(App& app, const std::vector<std::string>& ids,
                                                            bool skipMode) {
  // Within this batch the model name only labels the timing figures; the calls themselves go
  // through app.categoryChat().
  CategoryBatchOptions options{skipMode, app.configSnapshot().titleModel};
  return classifyProductSelection(listingCatalog(), ids, options, app.categoryChat(),
                                  backendCallOf(*app.backendClient()));
}

}  // namespace kelo::desk
