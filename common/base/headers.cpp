/*
 * Keeps header fields in a vector in the order they were added, with lookups scanning from the
 * front. All name matching goes through sameName, so get, has, set and del agree on which fields
 * are the same. The names themselves are stored as spelled by the caller.
 */
#include "common/base/headers.h"

#include <algorithm>

namespace kelo {
namespace {

// Field names are ASCII tokens; only ASCII letters fold.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The view points into the stored value, so it must not be used after a change to the fields. An
// empty value looks the same as an absent field; has tells them apart.
std::string_view Headers::get(std::string_view name) const {
  for (const Field& f : fields_)
    if (sameName(f.first, name)) return f.second;
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  // The first field of that name keeps its place, so a set does not reorder.
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->second.assign(value);
  // Later repeats go: with "A: 1", "B: 2", "a: 3", setting "a" to 9 leaves "A: 9", "B: 2", the
  // first spelling kept.
  fields_.erase(std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return sameName(f.first, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.first, name); }),
                fields_.end());
}

}  // namespace kelo
