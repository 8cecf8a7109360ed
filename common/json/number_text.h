// Numbers kept as they were written (1.10, 1e2), for documents that are
// passed on rather than read: nlohmann-json keeps values, not their text.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/json/json.h"

namespace kelo::json {

// Subtype of the binary value that holds a number's text; the writer writes
// such a value back unchanged.
inline constexpr uint64_t kNumberTextSubtype = 0x6e756d;  // "num"

// As parse (kDocument), but each number with a fraction or an exponent is
// held as its text. Integers keep their digits as values anyway.
Result<Value> parseKeepingNumbers(std::string_view bytes);

// The held text of such a value, or nothing.
inline bool numberTextOf(const Value& v, std::string_view& text) {
  if (!v.is_binary() || !v.get_binary().has_subtype() || v.get_binary().subtype() != kNumberTextSubtype) return false;
  const auto& b = v.get_binary();
  text = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  return true;
}

}  // namespace kelo::json
