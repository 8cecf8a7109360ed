/*
 * Compares dotted version texts part by part as numbers, with the first differing part deciding,
 * so neither text length nor digit count matters.
 */
#include "desk/backend/version.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "common/base/text.h"

namespace kelo::desk {
namespace {

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = s.find('.', start);
    // Empty parts are kept: "1." gives "1" and "", and an empty text gives one empty part.
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// A part that is not wholly a number in range counts as 0.
int64_t partValue(const std::vector<std::string_view>& parts, size_t i) {
  if (i >= parts.size()) return 0;
  std::string_view p = trimView(parts[i]);
  // from_chars takes a minus sign but no plus, so "+5" needs this to read as 5.
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // Digits followed by anything else are refused whole: "2a" counts as 0, not 2.
  if (ec != std::errc() || end != p.data() + p.size()) return 0;
  return v;
}

}  // namespace

int versionCmp(std::string_view a, std::string_view b) {
  std::vector<std::string_view> pa = splitDots(trimView(a));
  std::vector<std::string_view> pb = splitDots(trimView(b));
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    int64_t x = partValue(pa, i);
    int64_t y = partValue(pb, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace kelo::desk
