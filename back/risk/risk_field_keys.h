// The keys of RiskField::field that screening compares. Kept byte for byte:
// they are part of stored review keys and digests, and findings carry them.
#pragma once

#include <string_view>

namespace kelo {

inline constexpr std::string_view kFieldTitle = "title";
inline constexpr std::string_view kFieldDescription = "description";
inline constexpr std::string_view kFieldVariation = "variation";  // a variation name or option
inline constexpr std::string_view kFieldModel = "model";          // a model name or SKU
inline constexpr std::string_view kFieldAttr = "attr";            // a category attribute
inline constexpr std::string_view kFieldSourceCategory = "sourceCategory";

}  // namespace kelo
