/*
 * Reads single values out of loosely typed JSON objects, plus two small helpers for flag names and
 * files. The map readers go through member(), which treats a missing key, a null and a non-object
 * alike, and then convert by the type they find. mapInt() and mapFloat() report whether a value
 * was usable, while the others fall back to an empty text, false or 0.
 */
#include "desk/shell/loose_map.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/base/text.h"

namespace kelo::desk {

namespace {

// The pointer refers into m and is valid only while m lives unchanged.
const json::Value* member(const json::Value& m, std::string_view key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string mapStr(const json::Value& m, std::string_view key) {
  const json::Value* v = member(m, key);
  if (!v) return {};
  if (v->is_string()) return trim(v->get_ref<const std::string&>());
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  // Tested before the signed case, because an unsigned value also counts as an integer and one
  // above INT64_MAX would come out negative there.
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  if (v->is_number_float()) return json::marshalOrEmpty(v->get<double>());
  return v->dump();
}

bool mapBool(const json::Value& m, std::string_view key) {
  const json::Value* v = member(m, key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (!v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  if (s.size() != 4) return false;
  // Setting bit 0x20 lowers a capital letter: T is 0x54 and becomes 0x74, t. Texts are not
  // trimmed, so one with a space around it has the wrong length and is false.
  for (size_t i = 0; i < 4; ++i)
    if ((s[i] | 0x20) != "true"[i]) return false;
  return true;
}

Found<int64_t> mapInt(const json::Value& m, std::string_view key) {
  const json::Value* v = member(m, key);
  if (!v) return {};
  // Unsigned first: nlohmann counts an unsigned value as an integer too.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return {};
    return {static_cast<int64_t>(u), true};
  }
  if (v->is_number_integer()) return {v->get<int64_t>(), true};
  if (v->is_number_float()) {
    // 2.9 gives 2 and -2.9 gives -2. NaN fails both comparisons of the range test, which is why
    // that test is written negated.
    double d = std::trunc(v->get<double>());
    // Outside the 64-bit range a conversion would be undefined.
    if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) return {};
    return {static_cast<int64_t>(d), true};
  }
  if (!v->is_string()) return {};
  std::string_view s = trimView(v->get_ref<const std::string&>());
  // from_chars accepts a leading minus but no plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be used up, so 12px and 12.5 are not found, and neither is a number too
  // large for 64 bits.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return {};
  return {n, true};
}

Found<double> mapFloat(const json::Value& m, std::string_view key) {
  const json::Value* v = member(m, key);
  if (!v) return {};
  if (v->is_number()) return {v->get<double>(), true};
  if (!v->is_string()) return {};
  std::string s = trim(v->get_ref<const std::string&>());
  if (s.empty()) return {};
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use, so 1.5x is refused. It also reads inf and
  // nan, which the finite check turns away.
  if (end != s.c_str() + s.size() || !std::isfinite(d)) return {};
  return {d, true};
}

double mapNum(const json::Value& m, std::string_view key) {
  const json::Value* v = member(m, key);
  // Unlike mapFloat(), this does not read texts: "5" gives 0.
  return v && v->is_number() ? v->get<double>() : 0;
}

std::string kebabArg(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      // Each capital gets its own dash, so itemID becomes item-i-d. A capital at the start gets
      // none, so ItemMin becomes item-min.
      if (i > 0) out += '-';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

bool fileExists(const std::string& path) {
  // stat follows links, so a link to a file counts and a dangling one does not.
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace kelo::desk
