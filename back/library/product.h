// The product record and its neighbours: the stored JSON form of a product, the
// list form the product list answers, the store's deep copy, folders, and the
// exact bytes of the three store files.
//
// The JSON keys, their order and the omit rules below are both wire format and
// stored format (content digests are computed over them): change nothing here
// without a migration. A list declared std::optional must tell missing (null)
// from present-but-empty ([]); the two encode, and therefore digest, differently.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "back/frame/logistics.h"
#include "back/library/risk_field.h"
#include "common/base/status.h"
#include "common/json/json.h"

namespace kelo {

// The product's `collectedRisk`: texts of the collected source kept for
// screening, and listing texts that an edit replaced. Owned by its product and
// replaced whole. Thread-compatible value type.
//
// Written as {"beforeEdit" (left out when empty), "fields"}; `fields` is null
// when empty, never [].
struct SourceReview {
  std::vector<RiskField> beforeEdit;  // earlier listing texts an edit replaced
  std::vector<RiskField> fields;      // source texts captured at collection

  bool operator==(const SourceReview&) const = default;
};
void toJson(json::Writer& w, const SourceReview& r);
Status fromJson(const json::Value& j, SourceReview& out, const json::DecodeOptions& options);

// The product's last AI verdict. Never changed in place: writers build a new
// record and swap the product's pointer, so copies may share one record.
// Thread-compatible value type; immutable once shared.
struct CloudRisk {
  std::string key;    // AI content key of the product when stored
  std::string state;  // "pass", "human", "retry" or "blocked"
  std::string word;
  std::string reason;
  std::string evidence;
  uint64_t revision = 0;  // 1 for the product's first verdict, then +1 each

  bool operator==(const CloudRisk&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("key", s.key);
    f("state", s.state);
    f("word", s.word, json::kOmitEmpty);
    f("reason", s.reason, json::kOmitEmpty);
    f("evidence", s.evidence, json::kOmitEmpty);
    f("revision", s.revision);
  }
};
using CloudRiskRef = std::shared_ptr<const CloudRisk>;
// Reading a verdict builds a new immutable record (null: none).
Status fromJson(const json::Value& j, CloudRiskRef& out, const json::DecodeOptions& options);

// Where a product was collected. Thread-compatible value type.
struct SourceInfo {
  std::string platform;  // "shopee" by default
  std::string itemId;
  std::string link;
  std::string shopName;

  bool operator==(const SourceInfo&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("platform", s.platform);
    f("itemId", s.itemId);
    f("link", s.link);
    f("shopName", s.shopName);
  }
};

// One variation dimension; images[N] belongs to options[N].
// Thread-compatible value type.
struct Variation {
  std::string name;
  std::optional<std::vector<std::string>> options;
  std::vector<std::string> images;

  bool operator==(const Variation&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("options", s.options);
    f("images", s.images, json::kOmitEmpty);
  }
};

// One SKU; tierIndex[V] is its option index in variation V.
// Thread-compatible value type.
struct Model {
  std::string name;
  double price = 0;
  int64_t stock = 0;
  std::string sku;
  std::string image;
  // Left out of the record when empty, but model evidence digests tell a
  // missing list (null) from an empty one, so both are kept.
  std::optional<std::vector<int64_t>> tierIndex;

  bool operator==(const Model&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("price", s.price);
    f("stock", s.stock);
    f("sku", s.sku);
    f("image", s.image);
    f("tierIndex", s.tierIndex, json::kOmitEmpty);
  }
};

// Category and attributes. Thread-compatible value type.
struct Attributes {
  std::string categoryId;  // the marketplace's id, as text
  std::string categoryName;
  std::optional<std::vector<std::string>> categoryPath;  // root first
  std::string brand;
  std::string condition;  // "used": second-hand; anything else new
  std::optional<std::map<std::string, std::string>> attrs;

  bool operator==(const Attributes&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("categoryId", s.categoryId);
    f("categoryName", s.categoryName);
    f("categoryPath", s.categoryPath);
    f("brand", s.brand);
    f("condition", s.condition);
    f("attrs", s.attrs);
  }
};

// Parcel weight. Thread-compatible value type.
struct Weight {
  std::string value;  // as the seller typed it
  int64_t unit = 0;   // 1 kilograms, 2 grams; clients read 0 as 1

  bool operator==(const Weight&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("value", s.value);
    f("unit", s.unit);
  }
};

// Parcel size in centimetres, as typed. Thread-compatible value type.
struct Dimension {
  std::string length;
  std::string width;
  std::string height;

  bool operator==(const Dimension&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("length", s.length);
    f("width", s.width);
    f("height", s.height);
  }
};

// Preparation time. Thread-compatible value type.
struct Shipping {
  int64_t daysToShip = 0;
  bool preOrder = false;

  bool operator==(const Shipping&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("daysToShip", s.daysToShip);
    f("preOrder", s.preOrder);
  }
};

// One wholesale price tier. Thread-compatible value type.
struct WholesaleTier {
  int64_t min = 0;
  int64_t max = 0;
  double price = 0;

  bool operator==(const WholesaleTier&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("min", s.min);
    f("max", s.max);
    f("price", s.price);
  }
};

// Generated images. Thread-compatible value type.
struct Optimized {
  std::string cover;
  std::optional<std::vector<std::string>> suite;  // entry k: slot k, "" where none
  std::string sizeChart;
  bool coverOnly = false;  // the last generation asked for the cover alone

  bool operator==(const Optimized&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("cover", s.cover);
    f("suite", s.suite);
    f("sizeChart", s.sizeChart, json::kOmitEmpty);
    f("coverOnly", s.coverOnly, json::kOmitEmpty);
  }
};

// A value made from the record that holds it, at most once and kept for the
// record's life. It belongs to that one record: a copy, move or assignment
// starts with none, so an edited copy never answers the bytes of the record it
// was made from. Thread-safe: racing makers each make one, the first is kept
// and every reader sees it whole.
template <class T>
class RecordCache {
 public:
  RecordCache() = default;
  RecordCache(const RecordCache&) noexcept {}
  RecordCache& operator=(const RecordCache&) noexcept {
    delete value_.exchange(nullptr);
    return *this;
  }
  ~RecordCache() { delete value_.load(); }

  // The kept value, made by make() (which answers a T) when there is none.
  template <class Make>
  const T& get(Make&& make) const {
    const T* have = value_.load(std::memory_order_acquire);
    if (have) return *have;
    auto* made = new T(make());
    if (value_.compare_exchange_strong(have, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *have;
  }
  // The kept value, or null when none was made yet.
  const T* peek() const { return value_.load(std::memory_order_acquire); }
  // Takes over a copy of from's value, if it has one and this has none: for a
  // new record that differs from its source only in what the value was not
  // made from.
  void keepFrom(const RecordCache& from) {
    const T* have = from.value_.load(std::memory_order_acquire);
    if (!have) return;
    auto* copy = new T(*have);
    const T* none = nullptr;
    if (!value_.compare_exchange_strong(none, copy, std::memory_order_acq_rel)) delete copy;
  }

 private:
  mutable std::atomic<const T*> value_{nullptr};
};

// A stored record's JSON as the journal wrote it, with where each top-level
// member lies (Product::fields order; a member left out is an empty span), so
// that a record made from it by changing a few members is encoded by writing
// those alone (record_json.h). Thread-safe: immutable once kept.
struct RecordJson {
  static constexpr size_t kMaxMembers = 48;
  std::string bytes;
  std::array<uint32_t, kMaxMembers> from{};
  std::array<uint32_t, kMaxMembers> to{};
  size_t members = 0;  // 0: the spans are not known
};

// The RecordJson kept with the record that holds it, until dropped. It
// belongs to that one record: a copy, move or assignment starts with none.
// Readers hold what they got for as long as they use it, so a drop never
// frees bytes in use. Thread-safe.
class KeptJson {
 public:
  KeptJson() = default;
  KeptJson(const KeptJson&) noexcept {}
  KeptJson& operator=(const KeptJson&) noexcept {
    value_.store(nullptr);
    return *this;
  }

  // The kept JSON, or null.
  std::shared_ptr<const RecordJson> get() const { return value_.load(std::memory_order_acquire); }
  // Keeps `json` unless one is kept; answers the one kept.
  std::shared_ptr<const RecordJson> keep(std::shared_ptr<const RecordJson> json) const {
    std::shared_ptr<const RecordJson> none;
    if (value_.compare_exchange_strong(none, json, std::memory_order_acq_rel)) return json;
    return none;
  }
  void drop() const { value_.store(nullptr, std::memory_order_release); }

 private:
  mutable std::atomic<std::shared_ptr<const RecordJson>> value_;
};

// The encoded list form of a record (its SlimProduct) without hasSnapshot,
// which an answer puts in at snapshotAt when the record has an undo snapshot.
// `bytes` begins with the list's comma, so that a record without the flag is
// one piece of the answer; the first record of a list leaves it out.
// Thread-safe: immutable once kept.
struct ListForm {
  // What an answer puts in at snapshotAt for a record with an undo snapshot.
  static constexpr std::string_view kSnapshotFlag = ",\"hasSnapshot\":true";
  std::string bytes;
  size_t snapshotAt = 0;
};

// The stored product. Copying it is a shallow copy in the store's sense (the
// verdict record is shared); cloneProduct() is the store's deep copy.
// Thread-compatible value type.
struct Product {
  std::optional<SourceReview> collectedRisk;
  std::string riskApproval;  // review key of the last confirmation by a person
  CloudRiskRef cloudRisk;    // replaced whole, never edited in place
  std::string id;            // random v4 UUID, lower case
  std::string owner;
  SourceInfo source;
  std::string name;
  std::string description;
  double price = 0;
  std::string currency;
  int64_t stock = 0;
  std::optional<std::vector<std::string>> images;  // slot k = entry k; 0 is the cover
  std::string video;
  std::vector<std::string> originalImages;  // images before the first generated one
  bool imagesReplaced = false;
  bool watermarked = false;
  bool skuDemarked = false;
  std::vector<std::string> skuDemarkedSlots;  // "var-V-N", "sku-N", first-written order
  std::optional<std::vector<Variation>> variations;
  std::optional<std::vector<Model>> models;
  Attributes attributes;
  Weight weight;
  Dimension dimension;
  Shipping shipping;
  std::string publishMode;  // "unlisted" saves unlisted; anything else publishes
  std::optional<std::vector<LogisticsChannel>> logistics;
  std::string sizeChart;
  int64_t maxPurchase = 0;  // 0: not set
  std::optional<std::vector<WholesaleTier>> wholesale;
  Optimized optimized;
  std::string folderId;  // "": not filed
  std::string status;    // "" reads as "collected"
  std::string uploadedItemId;
  std::string uploadError;
  std::string createdAt;  // RFC 3339, whole seconds, local offset; compared as text
  std::string updatedAt;
  std::string deletedAt;     // non-empty: in the trash since then
  bool hasSnapshot = false;  // only in copies the store hands out
  // Not a member of the JSON: the list form of a stored record (listFormOf).
  RecordCache<ListForm> listForm;
  // Not a member of the JSON: its page form (pageFormOf, page_list.h).
  RecordCache<ListForm> pageForm;
  // Not a member of the JSON: the listing check's verdict on a stored record
  // (storedUploadBlock, back/upload/upload_queue.h).
  RecordCache<Status> listingBlock;
  // Not a member of the JSON: the stored record's JSON as its journal entry
  // wrote it, kept for a record one edit stored (not a batch), so that the
  // edit's answer, the next edit's undo snapshot and a rewrite of the files
  // write these bytes rather than encode the record again, and the next edit
  // encodes only the members it changed. Dropped once a rewrite of the files
  // has written it.
  KeptJson journaled;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("collectedRisk", s.collectedRisk, json::kOmitEmpty);
    f("riskApproval", s.riskApproval, json::kOmitEmpty);
    f("cloudRisk", s.cloudRisk, json::kOmitEmpty);
    f("id", s.id);
    f("owner", s.owner, json::kOmitEmpty);
    f("source", s.source);
    f("name", s.name);
    f("description", s.description);
    f("price", s.price);
    f("currency", s.currency);
    f("stock", s.stock);
    f("images", s.images);
    f("video", s.video);
    f("originalImages", s.originalImages, json::kOmitEmpty);
    f("imagesReplaced", s.imagesReplaced, json::kOmitEmpty);
    f("watermarked", s.watermarked, json::kOmitEmpty);
    f("skuDemarked", s.skuDemarked, json::kOmitEmpty);
    f("skuDemarkedSlots", s.skuDemarkedSlots, json::kOmitEmpty);
    f("variations", s.variations);
    f("models", s.models);
    f("attributes", s.attributes);
    f("weight", s.weight);
    f("dimension", s.dimension);
    f("shipping", s.shipping);
    f("publishMode", s.publishMode);
    f("logistics", s.logistics);
    f("sizeChart", s.sizeChart);
    f("maxPurchase", s.maxPurchase);
    f("wholesale", s.wholesale);
    f("optimized", s.optimized);
    f("folderId", s.folderId);
    f("status", s.status);
    f("uploadedItemId", s.uploadedItemId);
    f("uploadError", s.uploadError);
    f("createdAt", s.createdAt);
    f("updatedAt", s.updatedAt);
    f("deletedAt", s.deletedAt, json::kOmitEmpty);
    f("hasSnapshot", s.hasSnapshot, json::kOmitEmpty);
  }
};

// The list form of a product (the product list route). Thread-compatible value type.
struct SlimProduct {
  std::string id;
  std::string owner;
  SourceInfo source;  // link always empty
  std::string name;
  std::string description;  // at most 160 code points
  double price = 0;
  std::string currency;
  std::string status;
  std::optional<std::vector<std::string>> images;
  std::string video;
  std::vector<std::string> originalImages;
  bool imagesReplaced = false;
  bool watermarked = false;
  bool skuDemarked = false;
  std::vector<std::string> skuDemarkedSlots;
  Shipping shipping;
  Optimized optimized;
  std::string folderId;
  std::string uploadedItemId;
  std::string uploadError;  // at most 4096 code points
  std::string createdAt;
  std::string updatedAt;
  std::string deletedAt;
  bool hasSnapshot = false;
  int64_t specCount = 0;
  double minPrice = 0;
  int64_t skuImageCount = 0;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("owner", s.owner, json::kOmitEmpty);
    f("source", s.source);
    f("name", s.name);
    f("description", s.description);
    f("price", s.price);
    f("currency", s.currency);
    f("status", s.status);
    f("images", s.images);
    f("video", s.video);
    f("originalImages", s.originalImages, json::kOmitEmpty);
    f("imagesReplaced", s.imagesReplaced, json::kOmitEmpty);
    f("watermarked", s.watermarked, json::kOmitEmpty);
    f("skuDemarked", s.skuDemarked, json::kOmitEmpty);
    f("skuDemarkedSlots", s.skuDemarkedSlots, json::kOmitEmpty);
    f("shipping", s.shipping);
    f("optimized", s.optimized);
    f("folderId", s.folderId);
    f("uploadedItemId", s.uploadedItemId);
    f("uploadError", s.uploadError);
    f("createdAt", s.createdAt);
    f("updatedAt", s.updatedAt);
    f("deletedAt", s.deletedAt, json::kOmitEmpty);
    f("hasSnapshot", s.hasSnapshot, json::kOmitEmpty);
    f("specCount", s.specCount);
    f("minPrice", s.minPrice);
    f("skuImageCount", s.skuImageCount);
  }
};

// A folder of the library tree. Thread-compatible value type.
struct Folder {
  std::string id;  // random v4 UUID
  std::string owner;
  std::string name;      // trimmed, never empty
  std::string parentId;  // "": top level
  std::string createdAt;

  bool operator==(const Folder&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("owner", s.owner, json::kOmitEmpty);
    f("name", s.name);
    f("parentId", s.parentId);
    f("createdAt", s.createdAt);
  }
};

// Undo snapshots by product id: each list holds exactly one deep copy.
using ProductHistory = std::map<std::string, std::vector<Product>>;

// The list form. Pure; the caller sets hasSnapshot afterwards.
SlimProduct toSlim(const Product& p);

// The kept form of `s`, a list member whose hasSnapshot is false and whose
// member after hasSnapshot is specCount. Pure.
template <class T>
ListForm encodeListForm(const T& s) {
  ListForm f;
  f.bytes.push_back(',');
  {
    json::Writer w(f.bytes);
    json::encode(w, s);
  }
  // After the specCount key come only numbers, and inside texts a quote is
  // always escaped, so the last match is the key.
  size_t at = f.bytes.rfind(",\"specCount\":");
  f.snapshotAt = at == std::string::npos ? f.bytes.size() : at;
  return f;
}

// The list form of a record (toSlim, hasSnapshot left out). Pure.
ListForm makeListForm(const Product& p);
// makeListForm(p), made on first use and kept with it. Thread-safe.
// REQUIRES: p is not changed while it lives (the store's records never are).
const ListForm& listFormOf(const Product& p);

// The store's deep copy: shares no list or map with p, except the verdict
// record. Every empty list becomes missing (written null), except `variations`
// and `models`, which keep [] as [], and `attrs`, which keeps {} as {}.
// Pure.
Product cloneProduct(const Product& p);

// The exact bytes of the store files, no line break at the end. Fails only on
// a non-finite number.
Result<std::string> encodeProductsFile(const std::vector<Product>& products);  // compact; [] when empty
Result<std::string> encodeHistoryFile(const ProductHistory& history);          // compact; {} when empty
Result<std::string> encodeFoldersFile(const std::vector<Folder>& folders);     // indented by two; [] when empty

}  // namespace kelo
