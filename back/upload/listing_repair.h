// Pre-listing repairs: the two listing findings that need no person. Model
// prices far below the highest one are raised to a floor (the spread rule's
// own test, per model), and more than two variation dimensions, which the
// marketplace refuses, are folded into one combined tier "組合規格".
//
// The pure functions below change only what they are given; the store side is
// prepareForUpload, which holds the store lock for one product's whole read,
// repair and write-back. None of the pure functions takes a lock or calls the
// store, so they may run under the store lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "back/library/product.h"

namespace kelo {

class Store;

// Name of the tier a fold produces; kept byte for byte (the listing reads it).
inline constexpr std::string_view kCombinedTierName = "組合規格";
// Joins the option texts of one combined label (U+FF0F FULLWIDTH SOLIDUS).
inline constexpr std::string_view kCombinedLabelJoin = "／";
// The marketplace's limit on an option text, in UTF-16 code units.
inline constexpr size_t kMaxOptionUnits = 20;
// The marketplace accepts at most this many models on a listing.
inline constexpr size_t kMaxListingModels = 99;

// What one prepareForUpload call repaired. Thread-compatible value type.
struct ListingRepairs {
  int prices = 0;     // model prices raised
  bool dims = false;  // dimensions folded into "組合規格"

  bool operator==(const ListingRepairs&) const = default;
};

// The dimensions of a product: its variations with at least one option, in
// their order (copies). A variation without options is not a dimension. Pure.
std::vector<Variation> effectiveDims(const Product& p);

// The spread test of the listing rules: the highest price more than five times
// a low one (also after rounding both to whole numbers). Pure.
bool priceSpreadTooWide(double high, double low);

// Raises every positive model price that fails the spread test against the
// highest price H (H > 5p + 1e-9, or nearest(H) > 5·nearest(p)) to the floor
// H/5 in whole hundredths, or to ceil(nearest(H)/5) when that whole number is
// above the rounded floor. Answers how many prices it raised; nothing changes
// when H is not above 0. Pure apart from `models`.
int raiseListingFloor(std::vector<Model>& models);

// One option index per dimension for a model: its tierIndex when that has
// exactly one entry per dimension (not range-tested here), otherwise found by
// splitting its name at the first separator whose parts each equal exactly
// one option of their dimension (trimmed). A part equal to two options ends
// the search with none. None when tierIndex is present but of the wrong
// length, or no separator matches. Pure.
std::optional<std::vector<int64_t>> listingCoordinates(std::span<const Variation> dims, const Model& model);

// Folds more than two dimensions into at most two tiers: keeps the first
// dimension p that, with the others joined into labels, still forms a full
// grid; otherwise one tier of per-model labels carrying the model images.
// On true, `variations` and every model's tierIndex and image are replaced;
// on false nothing changes. Pure apart from `p`.
bool compactListingDims(Product& p);

// Pre-listing repair of one live product in the caller's scope that is not
// queued or being listed and has a dimension: raises low model prices, then
// folds more than two dimensions; stores the undo snapshot and keeps the
// replaced texts in collectedRisk.beforeEdit. Answers {0, false} for anything
// it may not or need not touch. Takes the store lock for the whole call.
ListingRepairs prepareForUpload(Store& store, std::string_view id, const std::string& owner, bool isAdmin);

}  // namespace kelo
