/*
 * Maps the text name of an image slot to the string in a Product that holds its URL. Writing and
 * reading "var-V-N" and "sku-N" share one lookup, which points at existing elements and never
 * grows a list; the cover and plain numbers go to p.images, which the setter extends. One check
 * judges the form of a name without a product.
 */
#include "back/images/image_slots.h"

#include <limits>

#include "common/base/text.h"

namespace kelo {
namespace {

// The two indexes of "var-V-N": the text after "var-" split at its first
// hyphen; both parts must be integers.
bool splitVariationSlot(std::string_view rest, int64_t& v, int64_t& n) {
  // "2--1" splits into 2 and -1; the caller's range check refuses the negative index.
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  return parseSlotInt(rest.substr(0, dash), v) && parseSlotInt(rest.substr(dash + 1), n);
}

// Points at the image string of a variation or model slot, or null. P is
// Product or const Product.
template <class P>
auto* skuSlotRef(P& p, std::string_view slot) {
  using Ref = decltype(&p.sizeChart);
  int64_t v = 0, n = 0;
  if (hasPrefix(slot, "var-")) {
    if (!splitVariationSlot(slot.substr(4), v, n) || !p.variations) return Ref(nullptr);
    if (v < 0 || v >= static_cast<int64_t>(p.variations->size())) return Ref(nullptr);
    auto& images = (*p.variations)[v].images;
    if (n < 0 || n >= static_cast<int64_t>(images.size())) return Ref(nullptr);
    return &images[n];
  }
  if (hasPrefix(slot, "sku-")) {
    if (!parseSlotInt(slot.substr(4), n) || !p.models) return Ref(nullptr);
    if (n < 0 || n >= static_cast<int64_t>(p.models->size())) return Ref(nullptr);
    return &(*p.models)[n].image;
  }
  return Ref(nullptr);
}

}  // namespace

bool parseSlotInt(std::string_view text, int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (!allDigits(text)) return false;
  // Accumulated as a negative number so the most negative value fits.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : text) {
    int d = c - '0';
    // Division truncates toward zero, so this is the exact bound: at -922337203685477580 a digit 8
    // still fits and gives kMin, while 9 is refused before the multiplication can overflow.
    if (value < (kMin + d) / 10) return false;
    value = value * 10 - d;
  }
  if (!negative) {
    // kMin has no positive counterpart in int64_t.
    if (value == kMin) return false;
    value = -value;
  }
  out = value;
  return true;
}

bool setProductImageURL(Product& p, std::string_view slot, std::string_view url) {
  if (slot == kSlotSizeChart) {
    p.sizeChart = std::string(url);
    return true;
  }
  if (hasPrefix(slot, "var-") || hasPrefix(slot, "sku-")) {
    std::string* ref = skuSlotRef(p, slot);
    if (!ref) return false;
    *ref = std::string(url);
    return true;
  }
  size_t k = 0;
  // The cover is index 0, the same place as slot "0".
  if (slot != kSlotCover) {
    int64_t n = 0;
    if (!parseSlotInt(slot, n) || n < 0 || n > kMaxSuiteSlot) return false;
    k = static_cast<size_t>(n);
  }
  if (!p.images) p.images.emplace();
  // Gaps are filled with empty strings: slot "3" on an empty list makes four entries. The limit
  // above bounds this growth.
  if (p.images->size() < k + 1) p.images->resize(k + 1);
  (*p.images)[k] = std::string(url);
  return true;
}

// An unknown slot and one without an image both give "".
std::string skuImageForSlot(const Product& p, std::string_view slot) {
  const std::string* ref = skuSlotRef(p, slot);
  return ref ? *ref : std::string();
}

// Form alone counts: "sku-99" passes whatever the product holds, while "sku-+1", which
// parseSlotInt would read, does not.
bool isWatermarkSlot(std::string_view slot) {
  if (slot == kSlotCover || slot == kSlotSizeChart) return true;
  if (hasPrefix(slot, "sku-")) return allDigits(slot.substr(4));
  if (hasPrefix(slot, "var-")) {
    std::string_view rest = slot.substr(4);
    size_t dash = rest.find('-');
    return dash != std::string_view::npos && allDigits(rest.substr(0, dash)) && allDigits(rest.substr(dash + 1));
  }
  return allDigits(slot);
}

}  // namespace kelo
