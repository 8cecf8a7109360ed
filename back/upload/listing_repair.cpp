/*
 * Repairs a stored product before it is listed: prices too far under the highest are lifted to a
 * floor, and three or more option dimensions are folded into one or two tiers. prepareForUpload
 * drives this under the store lock, working on a clone and writing back only when something
 * changed, after a snapshot of the unrepaired product. The fold resolves the models to option
 * indexes, from tierIndex or name, then tries one dimension after another as the one to keep, and
 * last a single tier. Results are built aside and moved in at the end, so a failed fold leaves the
 * product as it was.
 */
#include "back/upload/listing_repair.h"

#include <array>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "back/library/digest.h"
#include "back/library/product_status.h"
#include "back/library/store.h"
#include "back/risk/source_review.h"
#include "common/base/text.h"

namespace kelo {
namespace {

// Tried in this order; the first whose parts all match wins, so a name is
// read the same way by every build.
constexpr std::array<std::string_view, 8> kNameSeparators = {" / ", "／", "/", " - ", "-", "、", "_", " | "};

// A half goes away from zero (std::round), as the spread rule rounds.
double nearest(double x) { return std::round(x); }

// The next double after x toward zero.
double below(double x) { return std::nextafter(x, 0.0); }

// UTF-16 code units of UTF-8 text: a code point outside the Basic Multilingual
// Plane counts 2; a byte that starts no valid sequence counts 1, as the
// replacement character it is read as.
size_t utf16Units(std::string_view s) {
  size_t units = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start a
    // sequence.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    // Only the one bad byte is skipped, so a valid character right after it is still read whole.
    if (!ok) {
      ++units;
      ++i;
      continue;
    }
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

// Keeps empty parts, so n separators give n + 1 parts. The views point into s and must not outlive
// it. sep must not be empty, or the loop would never advance.
std::vector<std::string_view> splitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep, start)) {
    parts.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  parts.push_back(s.substr(start));
  return parts;
}

std::string joinLabel(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += kCombinedLabelJoin;
    out += parts[i];
  }
  return out;
}

// Answers by reference, so a variation without options needs the static empty list to refer to.
const std::vector<std::string>& optionsOf(const Variation& v) {
  static const std::vector<std::string> kNone;
  return v.options ? *v.options : kNone;
}

enum class NameMatch { kFound, kNextSeparator, kAmbiguous };

// Matches the name parts against the dimensions' options for one separator.
NameMatch matchParts(std::span<const Variation> dims, const std::vector<std::string_view>& parts,
                     std::vector<int64_t>& out) {
  // parts must hold one entry per dimension, which listingCoordinates checks first. After any
  // result but kFound, out may be partly filled and must not be used.
  out.clear();
  for (size_t d = 0; d < dims.size(); ++d) {
    const std::string_view part = trimView(parts[d]);
    const std::vector<std::string>& options = optionsOf(dims[d]);
    int64_t found = -1;
    int hits = 0;
    for (size_t k = 0; k < options.size(); ++k) {
      if (trimView(options[k]) != part) continue;
      if (++hits == 1) found = static_cast<int64_t>(k);
    }
    // Dimensions are tested in order, so a part without a match in an earlier dimension moves on
    // to the next separator before an ambiguity in a later one is seen.
    if (hits >= 2) return NameMatch::kAmbiguous;
    if (hits == 0) return NameMatch::kNextSeparator;
    out.push_back(found);
  }
  return NameMatch::kFound;
}

// What the fold knows of one model before choosing a pivot.
struct ModelAxes {
  std::vector<int64_t> coords;
  std::vector<std::string> values;  // trimmed option text per dimension
  std::string image;
};

// The result of one pivot: the new tiers and each model's new tierIndex.
struct PivotFold {
  std::vector<Variation> variations;
  std::vector<std::vector<int64_t>> tierIndexes;
};

// Pivots 0 to D - 1 keep that dimension as the first tier and join the others into the second;
// pivot D keeps none and gives each model its own label in a single tier. nullopt means that this
// pivot cannot represent the models.
std::optional<PivotFold> tryPivot(std::span<const Variation> dims, const std::vector<ModelAxes>& models, size_t pivot) {
  const size_t D = dims.size();
  std::vector<std::string> labels;
  std::map<std::string, std::pair<int64_t, std::string>> seen;  // label → (index, signature)
  std::set<std::pair<int64_t, int64_t>> cells;
  PivotFold fold;
  fold.tierIndexes.reserve(models.size());
  for (const ModelAxes& m : models) {
    std::vector<std::string> parts;
    parts.reserve(D);
    for (size_t d = 0; d < D; ++d)
      if (d != pivot) parts.push_back(m.values[d]);
    std::string label = joinLabel(parts);
    if (utf16Units(label) > kMaxOptionUnits) return std::nullopt;
    // Distinct values that join to the same text must not share a label.
    std::string signature = riskDigest(parts);
    int64_t index;
    auto it = seen.find(label);
    if (it != seen.end()) {
      if (it->second.second != signature) return std::nullopt;
      index = it->second.first;
    } else {
      // Labels are numbered by first appearance, so the index is the list's size before the push.
      index = static_cast<int64_t>(labels.size());
      seen.emplace(label, std::make_pair(index, std::move(signature)));
      labels.push_back(std::move(label));
    }
    int64_t axis = 0;
    if (pivot < D) {
      if (utf16Units(m.values[pivot]) > kMaxOptionUnits) return std::nullopt;
      axis = m.coords[pivot];
      fold.tierIndexes.push_back({axis, index});
    } else {
      fold.tierIndexes.push_back({index});
    }
    // Two models must not land in one cell. At pivot D axis stays 0, so this also rejects a label
    // used twice.
    if (!cells.emplace(axis, index).second) return std::nullopt;
  }
  if (pivot < D) {
    // The cells are distinct and in range by now, so equal counts mean that none is empty: 2 kept
    // options and 4 labels need exactly 8 models.
    if (models.size() != optionsOf(dims[pivot]).size() * labels.size()) return std::nullopt;
    Variation combined;
    combined.name = std::string(kCombinedTierName);
    combined.options = std::move(labels);
    fold.variations = {dims[pivot], std::move(combined)};
    return fold;
  }
  Variation combined;
  combined.name = std::string(kCombinedTierName);
  combined.options = std::move(labels);
  // At pivot D each model added its own label, so images line up with options; an empty image is
  // pushed too, to hold its place.
  for (const ModelAxes& m : models) combined.images.push_back(m.image);
  fold.variations = {std::move(combined)};
  return fold;
}

bool repairableStatus(std::string_view status) {
  return status != kStatusReady && status != kStatusUploading && status != kStatusUploaded;
}

}  // namespace

std::vector<Variation> effectiveDims(const Product& p) {
  std::vector<Variation> dims;
  if (!p.variations) return dims;
  for (const Variation& v : *p.variations)
    if (v.options && !v.options->empty()) dims.push_back(v);
  return dims;
}

int raiseListingFloor(std::vector<Model>& models) {
  double high = 0;
  for (const Model& m : models) high = std::max(high, m.price);
  if (high <= 0) return 0;
  // 20·H already whole is not raised a further hundredth.
  const double floorPrice = std::ceil(below(20 * high)) / 100;
  const double integerFloor = std::ceil(nearest(high) / 5);
  // The whole-number floor wins only when it is above the rounded price floor. For H = 999, 199.8
  // rounds to 200 and the whole floor is 200, so 199.8 stays; for H = 1001, 200.2 rounds to 200
  // and the whole floor is 201, so 201 is used.
  const double target = integerFloor > nearest(floorPrice) ? integerFloor : floorPrice;
  int raised = 0;
  for (Model& m : models) {
    const double p = m.price;
    // A price of 0 would otherwise look far too low and be raised.
    if (p <= 0) continue;
    const bool spread = priceSpreadTooWide(high, p);
    if (spread && target > p) {
      m.price = target;
      ++raised;
    }
  }
  return raised;
}

std::optional<std::vector<int64_t>> listingCoordinates(std::span<const Variation> dims, const Model& model) {
  if (model.tierIndex && !model.tierIndex->empty()) {
    if (model.tierIndex->size() == dims.size()) return *model.tierIndex;
    return std::nullopt;
  }
  std::vector<int64_t> coords;
  for (std::string_view sep : kNameSeparators) {
    std::vector<std::string_view> parts = splitAll(model.name, sep);
    // matchParts indexes parts by dimension, so the counts must agree before it is called.
    if (parts.size() != dims.size()) continue;
    switch (matchParts(dims, parts, coords)) {
      case NameMatch::kFound:
        return coords;
      case NameMatch::kAmbiguous:
        return std::nullopt;
      case NameMatch::kNextSeparator:
        break;
    }
  }
  return std::nullopt;
}

bool compactListingDims(Product& p) {
  const std::vector<Variation> dims = effectiveDims(p);
  const size_t D = dims.size();
  const size_t tiers = p.variations ? p.variations->size() : 0;
  const size_t modelCount = p.models ? p.models->size() : 0;
  // D differs from tiers when a variation has no options; dims and p.variations would then number
  // the tiers differently.
  if (D <= 2 || D != tiers || modelCount < 1 || modelCount > kMaxListingModels) return false;

  std::vector<ModelAxes> axes;
  axes.reserve(modelCount);
  for (const Model& model : *p.models) {
    std::optional<std::vector<int64_t>> coords = listingCoordinates(dims, model);
    if (!coords) return false;
    ModelAxes a;
    a.coords = std::move(*coords);
    a.image = model.image;
    for (size_t d = 0; d < D; ++d) {
      const std::vector<std::string>& options = optionsOf(dims[d]);
      const int64_t k = a.coords[d];
      // listingCoordinates hands back a stored tierIndex unchecked, so the range is tested here
      // before k is used as a subscript.
      if (k < 0 || static_cast<size_t>(k) >= options.size()) return false;
      std::string value = trim(options[k]);
      if (value.empty()) return false;
      a.values.push_back(std::move(value));
      const std::vector<std::string>& images = dims[d].images;
      if (static_cast<size_t>(k) < images.size() && !images[k].empty()) {
        // A model ends with one image, so its own and those of its options must agree wherever
        // they are set.
        if (!a.image.empty() && a.image != images[k]) return false;
        a.image = images[k];
      }
    }
    axes.push_back(std::move(a));
  }

  // The earliest dimension that works is kept; the single tier, pivot D, is the last resort.
  for (size_t pivot = 0; pivot <= D; ++pivot) {
    std::optional<PivotFold> fold = tryPivot(dims, axes, pivot);
    if (!fold) continue;
    p.variations = std::move(fold->variations);
    for (size_t i = 0; i < modelCount; ++i) {
      (*p.models)[i].tierIndex = std::move(fold->tierIndexes[i]);
      (*p.models)[i].image = axes[i].image;
    }
    return true;
  }
  return false;
}

ListingRepairs prepareForUpload(Store& store, std::string_view id, const std::string& owner, bool isAdmin) {
  const Scope scope{owner, isAdmin};
  return store.WithLock([&](LockedStore& l) {
    ProductRef stored = l.findScoped(id, scope, Reach::kLive);
    if (!stored) return ListingRepairs{};
    // Repairs go to a clone, because the unrepaired product is still needed below for the snapshot
    // and the replaced texts.
    Product copy = cloneProduct(*stored);
    if (!repairableStatus(copy.status) || effectiveDims(copy).empty()) return ListingRepairs{};

    ListingRepairs done;
    // The floor runs on the unfolded models; folding keeps prices.
    if (copy.models) done.prices = raiseListingFloor(*copy.models);
    done.dims = compactListingDims(copy);
    // Returning before the snapshot keeps the undo step of an earlier repair in place.
    if (done.prices == 0 && !done.dims) return done;

    // Must come before put, so that one undo takes back both repairs.
    l.snapshot(*stored);
    if (done.dims) {
      // Findings on the replaced dimension texts must survive the fold.
      if (!copy.collectedRisk) copy.collectedRisk = SourceReview{};
      std::vector<RiskField>& kept = copy.collectedRisk->beforeEdit;
      // Read from stored, because copy already carries the folded tiers. Entries kept from before
      // stay in front.
      std::vector<RiskField> replaced = reviewFields(*stored, /*original=*/true);
      kept.insert(kept.end(), replaced.begin(), replaced.end());
      kept = uniqueRiskFields(kept);
    }
    copy.updatedAt = l.now();
    l.put(std::move(copy));
    l.signal();
    return done;
  });
}

// Example: 52 against 10.4 passes the exact test, as 5 · 10.4 is 52, but fails the rounded one,
// where 52 > 5 · 10. The small allowance absorbs floating-point error for a price at exactly a
// fifth.
bool priceSpreadTooWide(double high, double low) {
  return high > 5 * low + 0.000000001 || nearest(high) > 5 * nearest(low);
}

}  // namespace kelo
