// Raw rows behind back/risk/riskwords.h: texts only, no compiled state. Internal to
// the risk word tables; other code uses the accessors of back/riskwords.h.
#pragma once

#include <span>
#include <string_view>

#include "back/risk/riskwords.h"

namespace kelo::riskdata {

// A risk word and its accessory suffixes, joined by "|" in table order.
struct SuffixRow {
  std::string_view word;
  std::string_view suffixes;
};

struct PatternRow {
  RiskPattern which;
  std::string_view name;
  std::string_view text;
};

struct MerchandiseRow {
  std::string_view article;
  std::string_view phrase;
  bool optionOnly;
};

std::span<const std::string_view> hardRiskWordTexts();
std::span<const SuffixRow> accessorySuffixRows();
std::span<const PatternRow> patternRows();          // in RiskPattern order
std::span<const MerchandiseRow> merchandiseRows();  // rules 1 to 96

}  // namespace kelo::riskdata
