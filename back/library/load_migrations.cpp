/*
 * Repairs a vector of stored products in place, in separate passes that each answer whether they
 * changed something. Two passes swap recognised delivery lists for the current default, one mends
 * the links to generated images and the flags that go with them, and two settle the status and the
 * name. productRepairMigrations gives the passes one signature and fixes their order.
 */
#include "back/library/load_migrations.h"

#include <dirent.h>

#include <map>
#include <unordered_set>

#include "back/images/gen_images.h"
#include "back/images/image_slots.h"
#include "back/images/optimization.h"
#include "back/library/logistics.h"
#include "back/library/product_status.h"
#include "back/upload/upload_failures.h"
#include "common/base/files.h"
#include "common/base/text.h"

namespace kelo {
namespace {

// The gap in "7-11 取貨" and "OK 超商取貨" is one ASCII space.
constexpr std::string_view kOldChannels[] = {"蝦皮宅配",   "蝦皮店到店",  "7-11 取貨", "全家取貨",
                                             "萊爾富取貨", "OK 超商取貨", "中華郵政"};

// Equal length, no unknown name and no repeat together mean the same set, in whatever order. Seven
// entries with 全家取貨 twice fail at the second one, where seen is already true. Only the names are
// compared.
bool isOldDefaultList(const std::vector<LogisticsChannel>& list) {
  constexpr size_t kCount = std::size(kOldChannels);
  if (list.size() != kCount) return false;
  bool seen[kCount] = {};
  for (const LogisticsChannel& c : list) {
    size_t i = 0;
    while (i < kCount && kOldChannels[i] != c.name) ++i;
    if (i == kCount || seen[i]) return false;
    seen[i] = true;
  }
  return true;
}

// The names of the folder's entries, read once: a store of many products
// asks for several slots each, most of which have no file.
class FolderNames {
 public:
  // A folder that cannot be opened leaves the set empty, so find answers as if no file were there.
  explicit FolderNames(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) names_.insert(e->d_name);
    ::closedir(d);
  }
  // For id p1 and slot 0 it tries p1_0.jpg, then p1_0.png, so the jpg wins when both are there.
  // The answer is the served link, not the path on disk, and an empty string means no file.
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
// one; a watermarked one without a file is emptied.
bool repairGenerated(std::string& entry, const FolderNames& folder, std::string_view id, std::string_view slot) {
  bool marked = isWatermarkURL(entry);
  if (!entry.empty() && !marked) return false;
  std::string found = folder.find(id, slot);
  if (!found.empty()) {
    if (found == entry) return false;
    entry = std::move(found);
    return true;
  }
  if (!marked) return false;
  entry.clear();
  return true;
}

}  // namespace

bool isWatermarkURL(std::string_view u) { return !u.empty() && hasSuffix(asciiLower(u), ".wm.jpg"); }

bool isLocalJPG(std::string_view u) {
  return isWatermarkURL(u) && (hasPrefix(u, kLocalGeneratedPrefix) || hasPrefix(u, kServedGeneratedPrefix));
}

// Looks at the product's own pictures, not at p.optimized, so repairing the generated slots does
// not alter the answer.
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

bool migrateLogisticsTW(std::vector<Product>& products) {
  bool changed = false;
  for (Product& p : products) {
    if (!p.logistics || !isOldDefaultList(*p.logistics)) continue;
    p.logistics = defaultLogisticsTW();
    changed = true;
  }
  return changed;
}

bool migrateLogisticsFixDuplicate(std::vector<Product>& products) {
  bool changed = false;
  for (Product& p : products) {
    if (!p.logistics || p.logistics->empty()) continue;
    std::map<std::string_view, int> count;
    for (const LogisticsChannel& c : *p.logistics) ++count[c.name];
    // A name not in the list counts 0. Two 新竹物流 beside one 全家取貨 give 2 and 0, so the list is
    // replaced; with a 蝦皮店到店 added it is kept. The map's keys are views into the list's names, so
    // count must not be read after the assignment below.
    if (count["新竹物流"] <= 1 || count["蝦皮店到店"] > 0) continue;
    p.logistics = defaultLogisticsTW();
    changed = true;
  }
  return changed;
}

bool migrateWatermarkPollution(std::vector<Product>& products, const std::string& dir) {
  FolderNames folder(dir);
  bool changed = false;
  for (Product& p : products) {
    bool any = repairGenerated(p.optimized.cover, folder, p.id, kSlotCover);
    size_t n = p.images ? p.images->size() : 0;
    if (n > 0) {
      // Growing alone is no change: the written form is the same apart from
      // the padding, which the next real change writes anyway.
      if (!p.optimized.suite) p.optimized.suite.emplace();
      std::vector<std::string>& suite = *p.optimized.suite;
      // suite[k] must exist for each image below. Three images and a suite of one add two empty
      // slots, which may then take the files for slots 1 and 2. A longer suite is not cut.
      if (suite.size() < n) suite.resize(n);
      for (size_t k = 0; k < n; ++k) any |= repairGenerated(suite[k], folder, p.id, std::to_string(k));
    }
    any |= repairGenerated(p.optimized.sizeChart, folder, p.id, kSlotSizeChart);
    if (!p.watermarked && hasLocalJPG(p)) {
      p.watermarked = true;
      any = true;
    }
    // Has to come after the slot repairs, since a slot emptied above counts here: if a watermarked
    // cover without a plain file was the only result, the flag now falls.
    if (p.imagesReplaced && p.optimized.cover.empty() && p.optimized.sizeChart.empty()) {
      bool allEmpty = true;
      if (p.optimized.suite)
        for (const std::string& u : *p.optimized.suite) allEmpty = allEmpty && u.empty();
      if (allEmpty) {
        p.imagesReplaced = false;
        any = true;
      }
    }
    changed |= any;
  }
  return changed;
}

bool migratePartialStatus(std::vector<Product>& products) {
  bool changed = false;
  for (Product& p : products) {
    // Other statuses stay, even where coverageStatus would answer differently.
    if (p.status != kStatusOptimized && p.status != kStatusPartial) continue;
    std::string next = coverageStatus(p);
    if (next == p.status) continue;
    p.status = std::move(next);
    changed = true;
  }
  return changed;
}

bool migrateStripFailSuffix(std::vector<Product>& products) {
  bool changed = false;
  for (Product& p : products) {
    std::string next = stripFailSuffix(p.name);
    if (next == p.name) continue;
    p.name = std::move(next);
    changed = true;
  }
  return changed;
}

// plain adapts a pass that needs no folder by ignoring the second argument. It captures the
// function pointer by value, so the returned entries do not depend on this call's locals.
std::vector<LoadMigration> productRepairMigrations() {
  auto plain = [](bool (*f)(std::vector<Product>&)) {
    return [f](std::vector<Product>& products, const std::string&) { return f(products); };
  };
  return {
      {"migrateLogisticsTW", plain(migrateLogisticsTW)},
      {"migrateLogisticsFixDuplicate", plain(migrateLogisticsFixDuplicate)},
      {"migrateWatermarkPollution", migrateWatermarkPollution},
      {"migratePartialStatus", plain(migratePartialStatus)},
      {"migrateStripFailSuffix", plain(migrateStripFailSuffix)},
  };
}

}  // namespace kelo
