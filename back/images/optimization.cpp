/*
 * Merges generated image URLs into a copy of a product and puts that copy back while the store
 * lock is held. applyOptimization fills the gallery, size chart and sku slots first and derives
 * the status last, because coverageStatus reads the lists just filled. storeOptimization wraps
 * this for one product, while mutateProducts runs a caller's change over the whole store.
 */
#include "back/images/optimization.h"

#include <algorithm>
#include <vector>

#include "back/images/image_slots.h"
#include "back/library/product_status.h"
#include "back/library/store.h"

namespace kelo {
namespace {

bool nonEmptyAt(const std::optional<std::vector<std::string>>& list, size_t k) {
  return list && k < list->size() && !(*list)[k].empty();
}

// Only lengthens: existing entries stay and new ones are empty strings.
void growTo(std::optional<std::vector<std::string>>& list, size_t n) {
  if (!list) list.emplace();
  if (list->size() < n) list->resize(n);
}

// Keeps each slot name once, in the order first noted, however often a run repeats it.
void noteSlot(Product& p, const std::string& slot) {
  if (std::find(p.skuDemarkedSlots.begin(), p.skuDemarkedSlots.end(), slot) == p.skuDemarkedSlots.end())
    p.skuDemarkedSlots.push_back(slot);
}

// Any other status is left as it is by a finished run.
bool takesCoverageStatus(const std::string& status) {
  return status.empty() || status == kStatusCollected || status == kStatusEdited || status == kStatusPartial;
}

}  // namespace

std::string coverageStatus(const Product& p) {
  if (!p.images) return std::string(kStatusOptimized);
  const Optimized& o = p.optimized;
  for (size_t k = 0; k < p.images->size(); ++k) {
    if ((*p.images)[k].empty()) continue;
    // With images {"a", "", "c"} and a cover, slot 0 is covered and slot 1 is skipped as empty;
    // slot 2 needs suite entry 2, or the result is partial.
    bool covered = k == 0 ? !o.cover.empty() || nonEmptyAt(o.suite, 0) : nonEmptyAt(o.suite, k);
    if (!covered) return std::string(kStatusPartial);
  }
  return std::string(kStatusOptimized);
}

bool applyOptimization(Product& p, const OptimizationUpdate& u, const std::string& now) {
  // Keys outside the slot range are dropped before anything grows: a bad
  // report must not size a list by its key.
  std::vector<std::pair<size_t, const std::string*>> suite;
  for (const auto& [k, url] : u.suite)
    if (k >= 0 && k <= kMaxSuiteSlot) suite.emplace_back(static_cast<size_t>(k), &url);
  if (u.cover.empty() && u.sizeChart.empty() && suite.empty() && u.sku.empty()) return false;

  bool gallery = !u.cover.empty() || !suite.empty();
  // Must precede the writes below. The backup is taken only while it is empty, so a second run
  // doesn't replace the first pictures with generated ones.
  if (gallery && p.originalImages.empty() && p.images) p.originalImages = *p.images;

  if (!u.cover.empty()) {
    p.optimized.cover = u.cover;
    growTo(p.images, 1);
    (*p.images)[0] = u.cover;
  }
  // Runs after the cover, so suite entry 0, when present, decides what images[0] ends up holding.
  for (const auto& [k, url] : suite) {
    growTo(p.optimized.suite, k + 1);
    (*p.optimized.suite)[k] = *url;
    growTo(p.images, k + 1);
    (*p.images)[k] = *url;
  }
  if (!u.sizeChart.empty()) {
    p.optimized.sizeChart = u.sizeChart;
    p.sizeChart = u.sizeChart;
  }

  // Complete before any slot is written, so an image shared by several
  // options and models is replaced everywhere it occurs.
  std::map<std::string, std::string> replaced;
  for (const auto& [slot, url] : u.sku) {
    // The old URL has to be read here, before the next loop overwrites it.
    std::string old = skuImageForSlot(p, slot);
    if (!old.empty() && !url.empty()) replaced[old] = url;
  }
  for (const auto& [slot, url] : u.sku)
    if (setProductImageURL(p, slot, url)) noteSlot(p, slot);
  if (!replaced.empty()) {
    if (p.variations)
      for (size_t v = 0; v < p.variations->size(); ++v) {
        std::vector<std::string>& images = (*p.variations)[v].images;
        for (size_t n = 0; n < images.size(); ++n) {
          // If "var-0-0" held x and became N, a model 2 that also held x gets N here and "sku-2"
          // is noted.
          auto it = replaced.find(images[n]);
          if (it == replaced.end()) continue;
          images[n] = it->second;
          noteSlot(p, "var-" + std::to_string(v) + "-" + std::to_string(n));
        }
      }
    if (p.models)
      for (size_t m = 0; m < p.models->size(); ++m) {
        auto it = replaced.find((*p.models)[m].image);
        if (it == replaced.end()) continue;
        (*p.models)[m].image = it->second;
        noteSlot(p, "sku-" + std::to_string(m));
      }
  }

  if (!u.sku.empty() || !u.sizeChart.empty()) p.skuDemarked = true;
  if (gallery) p.imagesReplaced = true;
  if (u.coverOnly) p.optimized.coverOnly = *u.coverOnly;
  if (takesCoverageStatus(p.status)) p.status = coverageStatus(p);
  p.updatedAt = now;
  return true;
}

Result<std::optional<Product>> storeOptimization(Store& store, std::string_view id, const OptimizationUpdate& u) {
  Status written;
  std::optional<Product> stored = store.WithLockWritten(
      [&](LockedStore& l) -> std::optional<Product> {
        ProductRef found = l.findScoped(id, Scope{.isAdmin = true}, Reach::kLive);
        if (!found) return std::nullopt;
        Product copy = *found;
        // Returns without put, so the stored product stays as it was.
        if (!applyOptimization(copy, u, l.now())) return cloneProduct(*found);
        l.put(copy);
        // Looked up again, because put replaces the entry that found refers to.
        return cloneProduct(*l.find(id));
      },
      written);
  if (!written.ok()) return written;
  return stored;
}

size_t mutateProducts(Store& store, const std::function<bool(Product& p)>& change) {
  return store.WithLock([&](LockedStore& l) {
    size_t changed = 0;
    // Indexes, not references: put() replaces the entry being looked at.
    for (size_t i = 0; i < l.products().size(); ++i) {
      Product copy = *l.products()[i];
      // The change worked on a copy, so a false answer discards whatever it did.
      if (!change(copy)) continue;
      ++changed;
      // Restores the id in case change altered it, so put replaces this same entry.
      copy.id = l.products()[i]->id;
      l.put(std::move(copy));
    }
    // Signalled once after the loop, and not at all when nothing changed.
    if (changed > 0) l.signal();
    return changed;
  });
}

}  // namespace kelo
