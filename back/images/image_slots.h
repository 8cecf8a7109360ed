// Image slots: the short names of a product's image positions ("cover",
// "sizechart", suite images "0".."20", "var-V-N" for image N of variation V,
// "sku-N" for the image of model N), how a URL is written into one and read
// back. Pure functions over a product copy; thread-compatible.
#pragma once

#include <string>
#include <string_view>

#include "back/library/product.h"

namespace kelo {

// The named slots. Kept byte for byte: they are task keys the web front end
// and the worker send back, and parts of generated file names.
inline constexpr std::string_view kSlotCover = "cover";
inline constexpr std::string_view kSlotSizeChart = "sizechart";

// The highest suite slot; a larger number would let one request grow the
// image lists without bound.
inline constexpr int64_t kMaxSuiteSlot = 20;

// A decimal integer with an optional sign, leading zeros allowed; false on
// anything else or when it does not fit.
bool parseSlotInt(std::string_view text, int64_t& out);

// Writes url into the slot of p. Checked in this order: "sizechart" (always),
// "var-V-N" and "sku-N" (existing entries only, lists never grow), "cover"
// (an empty image list grows to one entry), then K from 0 to 20 (images grows
// to K + 1 entries). Anything else is refused: false, p unchanged.
bool setProductImageURL(Product& p, std::string_view slot, std::string_view url);

// The current URL of a "var-V-N" or "sku-N" slot when its entry exists; empty
// for every other slot.
std::string skuImageForSlot(const Product& p, std::string_view slot);

// The slot names the watermark routes take: "cover", "sizechart", "sku-"
// digits, "var-" digits "-" digits, or digits only. Never true for a name
// with a path separator or "..", so the name is safe in a file name.
bool isWatermarkSlot(std::string_view slot);

}  // namespace kelo
