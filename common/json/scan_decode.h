// Decoding straight from the text, without building a Value first, for
// records the program wrote itself (members in declared order, texts valid
// UTF-8): decodeScanned() reads such text to exactly what decode(parse())
// gives, several times faster. Anything it cannot vouch for it answers false
// for, and the caller decodes the same text through parse() and decode(),
// which then also gives the error: members out of declared order, unknown or
// repeated, keys that differ in case or hold escapes, a kind other than the
// member's, a number out of the member's range, a text with invalid UTF-8 or a
// lone surrogate. Members with their own fromJson(), Value and Raw members
// are parsed alone and decoded as decode() does. Thread-compatible; borrows
// the text.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "common/json/json.h"
#include "common/json/scan.h"
#include "common/json/utf8.h"

namespace kelo::json {

namespace detail {

// The text between the quotes as parse() reads it, appended to out; false
// for what parse() would repair (invalid UTF-8, a lone surrogate).
bool scannedText(std::string_view bytes, bool escaped, std::string& out);

template <class T>
bool scanInto(Scanner& s, T& out);

// A member parse() and decode() read best: its own bytes, parsed alone.
template <class T>
bool scanByValue(Scanner& s, T& out) {
  std::string_view raw;
  if (!s.skip(&raw)) return false;
  Result<Value> v = parse(raw);
  if (!v.ok()) return false;
  DecodeOptions options;
  DecodeContext ctx(options);
  return decodeInto(*v, out, ctx);
}

template <class I>
bool scanInteger(std::string_view raw, I& out) {
  if (raw.find_first_of(".eE") != std::string_view::npos) return false;
  if constexpr (std::is_signed_v<I>) {
    int64_t v = 0;
    const auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return false;
    if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<I>::max()))
      return false;
    out = static_cast<I>(v);
  } else {
    uint64_t v = 0;
    if (raw.starts_with('-')) return false;
    const auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return false;
    if (v > static_cast<uint64_t>(std::numeric_limits<I>::max())) return false;
    out = static_cast<I>(v);
  }
  return true;
}

// As parse() reads a number and decode() makes it a double: an integer
// literal that fits 64 bits is converted from the integer (so "-0" is 0).
bool scanDouble(std::string_view raw, double& out);

// The members in declared order: each present one decoded in place, the
// absent ones left as they are.
template <class T>
bool scanRecord(Scanner& s, T& out) {
  if (!s.open('{')) return false;
  bool done = s.closed('}');
  bool ok = true;
  TextSpan k;
  if (!done && !s.key(k)) return false;
  auto visit = [&](std::string_view key, auto& m, unsigned = kNoFlags) {
    if (done || !ok || k.escaped || s.view(k) != key) return;
    bool more = false;
    if (!scanInto(s, m) || !s.nextItem('}', more)) {
      ok = false;
      return;
    }
    if (!more)
      done = true;
    else if (!s.key(k))
      ok = false;
  };
  T::fields(out, visit);
  return ok && done;
}

template <class T>
bool scanPresent(Scanner& s, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (s.literal("true")) {
      out = true;
      return true;
    }
    if (!s.literal("false")) return false;
    out = false;
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    std::string_view raw;
    return s.number(raw) && scanInteger(raw, out);
  } else if constexpr (std::is_same_v<T, double>) {
    std::string_view raw;
    return s.number(raw) && scanDouble(raw, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    TextSpan t;
    if (!s.text(t)) return false;
    out.clear();
    return scannedText(s.view(t), t.escaped, out);
  } else if constexpr (kIsList<T>) {
    if (!s.open('[')) return false;
    out.clear();
    if (s.closed(']')) return true;
    for (bool more = true; more;) {
      if constexpr (std::is_same_v<typename T::value_type, bool>) {  // vector<bool> has no bool&
        bool b = false;
        if (!scanInto(s, b)) return false;
        out.push_back(b);
      } else {
        if (!scanInto(s, out.emplace_back())) return false;
      }
      if (!s.nextItem(']', more)) return false;
    }
    return true;
  } else if constexpr (kIsMap<T>) {
    if (!s.open('{')) return false;
    if (s.closed('}')) return true;
    for (bool more = true; more;) {
      TextSpan k;
      std::string key;
      typename T::mapped_type item{};
      if (!s.key(k) || !scannedText(s.view(k), k.escaped, key) || !scanInto(s, item)) return false;
      out.insert_or_assign(std::move(key), std::move(item));
      if (!s.nextItem('}', more)) return false;
    }
    return true;
  } else if constexpr (Record<T>) {
    return scanRecord(s, out);
  } else {
    return scanByValue(s, out);
  }
}

template <class T>
bool scanInto(Scanner& s, T& out) {
  if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, Raw> || HasFromJson<T>) {
    return scanByValue(s, out);
  } else if constexpr (kIsOptional<T>) {
    if (s.peek() == 'n') {
      if (!s.literal("null")) return false;
      out.reset();
      return true;
    }
    if (!out.has_value()) out.emplace();
    return scanInto(s, *out);
  } else if constexpr (kIsPointer<T>) {
    if (s.peek() == 'n') {
      if (!s.literal("null")) return false;
      out.reset();
      return true;
    }
    if (out == nullptr) out = PointerTo<T>::make();
    return scanInto(s, *out);
  } else {
    if (s.peek() == 'n') return s.literal("null");  // leaves the member as it is
    return scanPresent(s, out);
  }
}

}  // namespace detail

// Decodes the one value that `doc` holds into `out`, as decode(parse(doc))
// would; false when the text is not of the form vouched for, and then `out`
// may be half written: decode afresh.
template <class T>
bool decodeScanned(std::string_view doc, T& out) {
  try {
    Scanner s(doc);
    return detail::scanInto(s, out) && s.atEnd();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace kelo::json
