/*
 * Repairs loaded product records through functions that take a const record and return a changed
 * copy, or nothing when the record may stay. The same functions serve two callers: repairEach
 * applies one to a whole vector in place, and productRepairMigrations wraps them as checks for the
 * store to run record by record. The watermark repair also consults FolderNames, a listing of the
 * image folder taken before the records are visited. It can fill or empty generated entries, which
 * the status repair then counts, so it has to run before that one.
 */
#include "back/server/load_migrations.h"

#include <dirent.h>

#include <map>
#include <memory>
#include <optional>
#include <unordered_set>

#include "back/frame/logistics.h"
#include "back/images/gen_images.h"
#include "back/images/image_slots.h"
#include "back/images/optimization.h"
#include "back/library/product_status.h"
#include "back/upload/upload_failures.h"
#include "common/base/files.h"
#include "common/base/text.h"

namespace kelo {
namespace {

// The gap in "7-11 取貨" and "OK 超商取貨" is one ASCII space.
constexpr std::string_view kOldChannels[] = {"蝦皮宅配",   "蝦皮店到店",  "7-11 取貨", "全家取貨",
                                             "萊爾富取貨", "OK 超商取貨", "中華郵政"};

// Compares the names as a set, in any order; the other channel fields are not looked at. Seven
// entries that each match a different old name must cover all seven.
bool isOldDefaultList(const std::vector<LogisticsChannel>& list) {
  constexpr size_t kCount = std::size(kOldChannels);
  if (list.size() != kCount) return false;
  bool seen[kCount] = {};
  for (const LogisticsChannel& c : list) {
    size_t i = 0;
    while (i < kCount && kOldChannels[i] != c.name) ++i;
    // A doubled name fails here: with "蝦皮宅配" twice the count is still seven, but the second one
    // finds its mark already set.
    if (i == kCount || seen[i]) return false;
    seen[i] = true;
  }
  return true;
}

// The names of the folder's entries, read once: a store of many products
// asks for several slots each, most of which have no file.
class FolderNames {
 public:
  // A folder that cannot be opened leaves the set empty, so find answers as if no file existed and
  // watermarked entries are emptied.
  explicit FolderNames(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) names_.insert(e->d_name);
    ::closedir(d);
  }
  // For id "p1" and slot "0" it looks for "p1_0.jpg", then "p1_0.png", so the JPEG wins when both
  // exist. The answer is the served address, not a file path, or an empty string.
  std::string find(std::string_view id, std::string_view slot) const {
    std::string name;
    for (std::string_view ext : {".jpg", ".png"}) {
      name.assign(id).append("_").append(slot).append(ext);
      if (names_.count(name)) return std::string(kServedGeneratedPrefix) + name;
    }
    return "";
  }

 private:
  std::unordered_set<std::string> names_;
};

// An entry that is empty or watermarked takes the plain file when there is
// one; a watermarked one without a file is emptied. Answers the new entry, or
// nothing when it stays.
std::optional<std::string> repairedGenerated(const std::string& entry, const FolderNames& folder, std::string_view id,
                                             std::string_view slot) {
  bool marked = isWatermarkURL(entry);
  // A plain entry is kept without checking that its file exists.
  if (!entry.empty() && !marked) return std::nullopt;
  std::string found = folder.find(id, slot);
  if (!found.empty()) {
    if (found == entry) return std::nullopt;
    return found;
  }
  if (!marked) return std::nullopt;
  // An empty string is a repair, telling the caller to clear the entry; nullopt above means there
  // is nothing to write.
  return std::string();
}

// A missing list counts as empty, as does one holding only empty strings.
bool allEmpty(const std::optional<std::vector<std::string>>& list) {
  if (list)
    for (const std::string& u : *list)
      if (!u.empty()) return false;
  return true;
}

// The vector forms: each record replaced by its repair, when there is one.
template <class Repair>
bool repairEach(std::vector<Product>& products, Repair&& repair) {
  bool changed = false;
  for (Product& p : products) {
    std::optional<Product> next = repair(p);
    if (!next) continue;
    p = std::move(*next);
    changed = true;
  }
  return changed;
}

}  // namespace

bool isWatermarkURL(std::string_view u) { return !u.empty() && hasSuffix(asciiLower(u), ".wm.jpg"); }

// Despite the name, an ordinary ".jpg" address answers false: the watermark ending is needed as
// well as one of the two local prefixes.
bool isLocalJPG(std::string_view u) {
  return isWatermarkURL(u) && (hasPrefix(u, kLocalGeneratedPrefix) || hasPrefix(u, kServedGeneratedPrefix));
}

// The generated entries in p.optimized are not examined, so clearing a watermark there does not
// alter this answer.
bool hasLocalJPG(const Product& p) {
  if (p.images)
    for (const std::string& u : *p.images)
      if (isLocalJPG(u)) return true;
  if (isLocalJPG(p.sizeChart)) return true;
  if (p.variations)
    for (const Variation& v : *p.variations)
      for (const std::string& u : v.images)
        if (isLocalJPG(u)) return true;
  if (p.models)
    for (const Model& m : *p.models)
      if (isLocalJPG(m.image)) return true;
  return false;
}

namespace {

std::optional<Product> repairLogisticsTW(const Product& p) {
  // The replacement has eight channels and the old list seven, so a second run leaves it alone.
  if (!p.logistics || !isOldDefaultList(*p.logistics)) return std::nullopt;
  Product out = p;
  out.logistics = defaultLogisticsTW();
  return out;
}

std::optional<Product> repairLogisticsDuplicate(const Product& p) {
  if (!p.logistics || p.logistics->empty()) return std::nullopt;
  // The keys are views into the names held by p, which outlives the map.
  std::map<std::string_view, int> count;
  for (const LogisticsChannel& c : *p.logistics) ++count[c.name];
  // Looking up an absent name adds it with count 0, which is why the map is not const. "新竹物流"
  // twice plus "全家" gives 2 and 0, so the list is replaced.
  if (count["新竹物流"] <= 1 || count["蝦皮店到店"] > 0) return std::nullopt;
  Product out = p;
  out.logistics = defaultLogisticsTW();
  return out;
}

// The steps build on each other: generated entries are repaired first, and the imagesReplaced flag
// is then judged by what is left of them. The result stays empty until some step really changes
// something.
std::optional<Product> repairWatermarkPollution(const Product& p, const FolderNames& folder) {
  std::optional<Product> out;
  const size_t n = p.images ? p.images->size() : 0;
  // The copy's suite is grown to the gallery's size, so every slot can be
  // written; growing alone is no change (the written form differs only by the
  // padding, which the next real change writes anyway).
  auto copy = [&]() -> Product& {
    if (!out) {
      out = p;
      if (n > 0) {
        if (!out->optimized.suite) out->optimized.suite.emplace();
        if (out->optimized.suite->size() < n) out->optimized.suite->resize(n);
      }
    }
    return *out;
  };
  if (auto v = repairedGenerated(p.optimized.cover, folder, p.id, kSlotCover)) copy().optimized.cover = std::move(*v);
  static const std::string kNone;
  // Runs to the gallery's size, so suite entries beyond it stay untouched. With three images and a
  // suite of two, slot 2 reads as empty and is filled only if its file exists.
  for (size_t k = 0; k < n; ++k) {
    // Read from p rather than the copy; each slot is visited once, so earlier writes to the copy
    // do not matter here.
    const std::vector<std::string>* suite = p.optimized.suite ? &*p.optimized.suite : nullptr;
    const std::string& entry = suite && k < suite->size() ? (*suite)[k] : kNone;
    if (auto v = repairedGenerated(entry, folder, p.id, std::to_string(k)))
      (*copy().optimized.suite)[k] = std::move(*v);
  }
  if (auto v = repairedGenerated(p.optimized.sizeChart, folder, p.id, kSlotSizeChart))
    copy().optimized.sizeChart = std::move(*v);
  // The flag is only ever raised here; a product already marked keeps it even without a local
  // watermark image.
  if (!p.watermarked && hasLocalJPG(p)) copy().watermarked = true;
  // Uses the repaired values if there are any: a product whose sole generated entry was a
  // watermarked cover without a file has just lost it, so it no longer counts as replaced.
  const Optimized& now = out ? out->optimized : p.optimized;
  if (p.imagesReplaced && now.cover.empty() && now.sizeChart.empty() && allEmpty(now.suite))
    copy().imagesReplaced = false;
  return out;
}

// Other statuses, such as "ready", are left as they are. Two images with only a cover turn
// "optimized" into "partial".
std::optional<Product> repairPartialStatus(const Product& p) {
  if (p.status != kStatusOptimized && p.status != kStatusPartial) return std::nullopt;
  std::string next = coverageStatus(p);
  if (next == p.status) return std::nullopt;
  Product out = p;
  out.status = std::move(next);
  return out;
}

// Blanks at either end are stripped too, so a name without a failure tag can still be changed.
std::optional<Product> repairFailSuffix(const Product& p) {
  std::string next = stripFailSuffix(p.name);
  if (next == p.name) return std::nullopt;
  Product out = p;
  out.name = std::move(next);
  return out;
}

}  // namespace

bool migrateLogisticsTW(std::vector<Product>& products) { return repairEach(products, repairLogisticsTW); }

bool migrateLogisticsFixDuplicate(std::vector<Product>& products) {
  return repairEach(products, repairLogisticsDuplicate);
}

bool migrateWatermarkPollution(std::vector<Product>& products, const std::string& dir) {
  // Listed once for the whole vector, not once per product.
  FolderNames folder(dir);
  return repairEach(products, [&](const Product& p) { return repairWatermarkPollution(p, folder); });
}

bool migratePartialStatus(std::vector<Product>& products) { return repairEach(products, repairPartialStatus); }

bool migrateStripFailSuffix(std::vector<Product>& products) { return repairEach(products, repairFailSuffix); }

std::vector<LoadMigration> productRepairMigrations() {
  // Adapts a repair that needs no folder: the outer function ignores the path it is given and
  // hands back the same check each time.
  auto plain = [](std::optional<Product> (*f)(const Product&)) {
    return [f](const std::string&) { return LoadMigration::Check(f); };
  };
  auto watermark = [](const std::string& dir) {
    // Shared ownership keeps the listing alive after this function has returned, for as long as
    // the check or a copy of it exists.
    auto folder = std::make_shared<const FolderNames>(dir);
    return LoadMigration::Check([folder](const Product& p) { return repairWatermarkPollution(p, *folder); });
  };
  return {
      {"migrateLogisticsTW", plain(repairLogisticsTW), nullptr},
      {"migrateLogisticsFixDuplicate", plain(repairLogisticsDuplicate), nullptr},
      {"migrateWatermarkPollution", watermark, nullptr},
      {"migratePartialStatus", plain(repairPartialStatus), nullptr},
      {"migrateStripFailSuffix", plain(repairFailSuffix), nullptr},
  };
}

std::vector<LoadMigration> defaultLoadMigrations(std::string_view generatedURLPrefix) {
  // The prefix is copied into a string because the view's characters may not outlive this call.
  std::vector<LoadMigration> out = {inlineImagesMigration(std::string(generatedURLPrefix))};
  for (LoadMigration& m : productRepairMigrations()) out.push_back(std::move(m));
  return out;
}

}  // namespace kelo
