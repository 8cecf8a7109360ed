// The tail-code rule of marketplace titles: trailing model codes ("AB12")
// dropped, capacities, sizes and ratings kept. The backend's title cleaning
// and the desktop apply the same rule.
// Thread-safe: pure functions; the patterns are compiled once, on first use,
// and only read after.
#pragma once

#include <string>
#include <string_view>

namespace kelo {

// A 2-12 character ASCII code of letters and digits that is no capacity or
// size ("64GB", "2pcs"), no ampere rating ("10A") and no model prefix ("X200").
bool isTailJunkToken(std::string_view token);
// Drops trailing junk tokens while something stays before them; a title of a
// single junk token is left alone.
std::string cleanTailCode(std::string_view title);

}  // namespace kelo
