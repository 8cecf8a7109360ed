// Encoding and decoding of C++ values: the templates announced at the end of
// json.h. Include json.h, which includes this file. The rules are those of
// json.h; what is particular to a member type is said where it is handled.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json/json.h"

namespace kelo::json {

template <class T>
void encode(Writer& w, const T& v);

namespace detail {

// ---- Kinds of member types ----

template <class T>
struct OptionalOf : std::false_type {};
template <class T>
struct OptionalOf<std::optional<T>> : std::true_type {};

template <class T>
struct PointerTo : std::false_type {};
template <class T>
struct PointerTo<std::shared_ptr<T>> : std::true_type {
  static std::shared_ptr<T> make() { return std::make_shared<T>(); }
};
template <class T>
struct PointerTo<std::unique_ptr<T>> : std::true_type {
  static std::unique_ptr<T> make() { return std::make_unique<T>(); }
};

template <class T>
struct ListOf : std::false_type {};
template <class T, class A>
struct ListOf<std::vector<T, A>> : std::true_type {};

// Maps with text keys. `ordered`: iteration already follows the key bytes.
template <class T>
struct MapOf : std::false_type {};
template <class V, class C, class A>
struct MapOf<std::map<std::string, V, C, A>> : std::true_type {
  static constexpr bool ordered = std::is_same_v<C, std::less<std::string>> || std::is_same_v<C, std::less<>>;
};
template <class V, class H, class E, class A>
struct MapOf<std::unordered_map<std::string, V, H, E, A>> : std::true_type {
  static constexpr bool ordered = false;
};

template <class T>
inline constexpr bool kIsOptional = OptionalOf<T>::value;
template <class T>
inline constexpr bool kIsPointer = PointerTo<T>::value;
template <class T>
inline constexpr bool kIsList = ListOf<T>::value;
template <class T>
inline constexpr bool kIsMap = MapOf<T>::value;
template <class T>
inline constexpr bool kUnsupported = false;

// Stands for the visitor a record's fields() is called with.
struct FieldProbe {
  template <class M>
  void operator()(std::string_view, M&, unsigned = kNoFlags) const {}
};

template <class T>
concept Record = requires(T& t, FieldProbe& f) {
  T::fields(t, f);
};

// Own forms, found by argument-dependent lookup.
template <class T>
concept HasToJson = requires(Writer& w, const T& v) {
  toJson(w, v);
};
template <class T>
concept HasFromJson = requires(const Value& j, T& v, const DecodeOptions& o) {
  { fromJson(j, v, o) } -> std::convertible_to<Status>;
};

// ---- Encoding ----

inline constexpr size_t kNumberBufferSize = 40;
// The number as json.h writes it. REQUIRES: v finite; buf holds kNumberBufferSize.
size_t formatNumber(double v, char* buf);
size_t formatNumber(float v, char* buf);  // shortest text that reads back as the same float
// A Value by our rules: object members by key bytes, integer/unsigned/float kept.
void writeValue(Writer& w, const Value& v);

// What kOmitEmpty leaves out. Records and own forms are never empty; a Value
// only when null (it stands for "any value").
template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v.is_null() || v.is_discarded();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.bytes.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return v.empty();
  } else if constexpr (kIsOptional<T>) {
    if (!v.has_value()) return true;
    using Inner = typename T::value_type;
    if constexpr (kIsList<Inner> || kIsMap<Inner>)
      return v->empty();
    else
      return false;
  } else if constexpr (kIsPointer<T>) {
    return v == nullptr;
  } else if constexpr (kIsList<T> || kIsMap<T>) {
    return v.empty();
  } else {
    return false;
  }
}

struct EncodeField {
  Writer& w;
  template <class M>
  void operator()(std::string_view key, const M& m, unsigned flags = kNoFlags) const {
    if ((flags & kOmitEmpty) && isEmpty(m)) return;
    w.key(key);
    json::encode(w, m);
  }
};

template <class M>
void encodeMap(Writer& w, const M& m) {
  w.beginObject();
  if constexpr (MapOf<M>::ordered) {
    for (const auto& [k, v] : m) {
      w.key(k);
      json::encode(w, v);
    }
  } else {
    std::vector<const typename M::value_type*> items;
    items.reserve(m.size());
    for (const auto& kv : m) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* kv : items) {
      w.key(kv->first);
      json::encode(w, kv->second);
    }
  }
  w.endObject();
}

// ---- Decoding ----

// Carries the options down and the first failure up. A failure is recorded
// where it happens; the member path is added while it unwinds, so success
// costs nothing. Not thread-safe; one per decode() call.
class DecodeContext {
 public:
  explicit DecodeContext(const DecodeOptions& options) : options(options) {}

  const DecodeOptions& options;

  // Each records a failure and returns false.
  bool mismatch(const Value& j, const char* type);   // JSON kind other than the field's
  bool badNumber(const Value& j, const char* type);  // fraction, or out of the type's range
  bool unknownField(std::string_view key);
  bool custom(Status s);  // from a fromJson()

  // The failure happened inside this member / element (innermost first).
  void inField(std::string_view key) { path_.emplace_back(key); }
  void inElement(size_t index);

  Status status() const;

 private:
  enum class Kind { kNone, kMismatch, kUnknown, kCustom };
  Kind kind_ = Kind::kNone;
  std::string what_, type_;
  Status custom_;
  std::vector<std::string> path_;  // innermost first; "[3]" for elements
};

// Key lookup of one record type, built once per type (fieldTable()): member key
// → field index by the exact key, else by the ASCII-lower-case key.
// Thread-safe after construction.
class FieldTable {
 public:
  explicit FieldTable(std::vector<std::string> keys);
  size_t size() const { return keys_.size(); }
  // slots[i] becomes the value of the member for field i: an exact key wins over
  // a case-insensitive one. Unknown members are skipped, or refused when strict.
  // REQUIRES: obj is an object; slots has size() entries, all null.
  bool match(const Value& obj, const Value** slots, DecodeContext& ctx) const;

 private:
  std::vector<std::string> keys_, folded_;
  std::unordered_map<std::string_view, uint32_t> exact_, byFolded_;  // views into keys_/folded_
};

struct KeyCollector {
  std::vector<std::string>& keys;
  template <class M>
  void operator()(std::string_view key, M&, unsigned = kNoFlags) const {
    keys.emplace_back(key);
  }
};

template <class T>
const FieldTable& fieldTable(T& sample) {
  static const FieldTable table = [&] {
    std::vector<std::string> keys;
    T::fields(sample, KeyCollector{keys});
    return FieldTable(std::move(keys));
  }();
  return table;
}

template <class T>
bool decodeInto(const Value& j, T& out, DecodeContext& ctx);

struct DecodeField {
  const Value* const* slots;
  size_t count;
  DecodeContext& ctx;
  size_t next = 0;
  bool failed = false;
  template <class M>
  void operator()(std::string_view key, M& m, unsigned = kNoFlags) {
    if (next >= count) return;
    const Value* v = slots[next++];
    if (v == nullptr || failed) return;
    if (!decodeInto(*v, m, ctx)) {
      failed = true;
      ctx.inField(key);
    }
  }
};

template <class T>
bool decodeRecord(const Value& j, T& out, DecodeContext& ctx) {
  if (!j.is_object()) return ctx.mismatch(j, "object");
  const FieldTable& table = fieldTable(out);
  constexpr size_t kInline = 64;
  const Value* inlineSlots[kInline];
  std::unique_ptr<const Value*[]> heapSlots;
  const Value** slots = inlineSlots;
  if (table.size() > kInline) {
    heapSlots.reset(new const Value*[table.size()]);
    slots = heapSlots.get();
  }
  std::fill_n(slots, table.size(), nullptr);
  if (!table.match(j, slots, ctx)) return false;
  DecodeField visitor{slots, table.size(), ctx};
  T::fields(out, visitor);
  return !visitor.failed;
}

template <class I>
constexpr const char* integerName() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "int8" : "uint8";
    case 2:
      return s ? "int16" : "uint16";
    case 4:
      return s ? "int32" : "uint32";
    default:
      return s ? "int64" : "uint64";
  }
}

// Integer literals only (1.0 and 1e2 are refused), within the range of I.
template <class I>
bool decodeInteger(const Value& j, I& out, DecodeContext& ctx) {
  using L = std::numeric_limits<I>;
  if (j.is_number_unsigned()) {
    const uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(L::max())) return ctx.badNumber(j, integerName<I>());
    out = static_cast<I>(u);
    return true;
  }
  if (j.is_number_integer()) {
    const int64_t s = j.get<int64_t>();
    if constexpr (std::is_signed_v<I>) {
      if (s < static_cast<int64_t>(L::min()) || s > static_cast<int64_t>(L::max()))
        return ctx.badNumber(j, integerName<I>());
    } else {
      if (s < 0 || static_cast<uint64_t>(s) > static_cast<uint64_t>(L::max()))
        return ctx.badNumber(j, integerName<I>());
    }
    out = static_cast<I>(s);
    return true;
  }
  if (j.is_number_float()) return ctx.badNumber(j, integerName<I>());
  return ctx.mismatch(j, "number");
}

// Everything but null, which decodeInto() has handled.
template <class T>
bool decodePresent(const Value& j, T& out, DecodeContext& ctx) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return ctx.mismatch(j, "boolean");
    out = j.get<bool>();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    return decodeInteger(j, out, ctx);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return ctx.mismatch(j, "number");
    const double d = j.get<double>();
    if constexpr (!std::is_same_v<T, double>) {
      if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max()))
        return ctx.badNumber(j, "float");
    }
    out = static_cast<T>(d);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return ctx.mismatch(j, "string");
    out = j.get_ref<const Value::string_t&>();
    return true;
  } else if constexpr (kIsList<T>) {
    if (!j.is_array()) return ctx.mismatch(j, "array");
    const auto& items = j.get_ref<const Value::array_t&>();
    out.clear();
    out.resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      bool ok;
      if constexpr (std::is_same_v<typename T::value_type, bool>) {  // vector<bool> has no bool&
        bool b = false;
        ok = decodeInto(items[i], b, ctx);
        out[i] = b;
      } else {
        ok = decodeInto(items[i], out[i], ctx);
      }
      if (!ok) {
        ctx.inElement(i);
        return false;
      }
    }
    return true;
  } else if constexpr (kIsMap<T>) {
    // Members are added to what the map holds (as Go does), each value decoded afresh.
    if (!j.is_object()) return ctx.mismatch(j, "object");
    for (const auto& [k, v] : j.get_ref<const Value::object_t&>()) {
      typename T::mapped_type item{};
      if (!decodeInto(v, item, ctx)) {
        ctx.inField(k);
        return false;
      }
      out.insert_or_assign(k, std::move(item));
    }
    return true;
  } else if constexpr (Record<T>) {
    return decodeRecord(j, out, ctx);
  } else {
    static_assert(kUnsupported<T>, "json: no decoding for this type (declare fields(), or toJson/fromJson)");
    return false;
  }
}

template <class T>
bool decodeInto(const Value& j, T& out, DecodeContext& ctx) {
  if constexpr (std::is_same_v<T, Value>) {
    out = j;
    return true;
  } else if constexpr (std::is_same_v<T, Raw>) {
    std::string bytes;
    {
      Writer w(bytes);
      writeValue(w, j);
      if (!w.status().ok()) return ctx.custom(w.status());
    }
    out.bytes = std::move(bytes);
    return true;
  } else if constexpr (HasFromJson<T>) {
    Status s = fromJson(j, out, ctx.options);
    return s.ok() || ctx.custom(std::move(s));
  } else if constexpr (kIsOptional<T>) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    if (!out.has_value()) out.emplace();
    return decodeInto(j, *out, ctx);
  } else if constexpr (kIsPointer<T>) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    if (out == nullptr) out = PointerTo<T>::make();
    return decodeInto(j, *out, ctx);
  } else {
    if (j.is_null()) return true;  // leaves the field as it is
    return decodePresent(j, out, ctx);
  }
}

}  // namespace detail

// ---- Public templates (see json.h) ----

template <class T>
void encode(Writer& w, const T& v) {
  using namespace detail;
  if constexpr (std::is_same_v<T, Value>) {
    writeValue(w, v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.bytes.empty())
      w.null();
    else
      w.raw(v.bytes);
  } else if constexpr (HasToJson<T>) {
    toJson(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>)
      w.integer(static_cast<int64_t>(v));
    else
      w.uinteger(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    if (!std::isfinite(v)) {
      w.number(v);  // refused there
    } else {
      char buf[kNumberBufferSize];
      w.raw(std::string_view(buf, formatNumber(v, buf)));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(std::string_view(v));
  } else if constexpr (kIsOptional<T> || kIsPointer<T>) {
    if (v)
      json::encode(w, *v);
    else
      w.null();
  } else if constexpr (kIsList<T>) {
    w.beginArray();
    for (const auto& e : v) json::encode(w, e);
    w.endArray();
  } else if constexpr (kIsMap<T>) {
    encodeMap(w, v);
  } else if constexpr (Record<T>) {
    w.beginObject();
    T::fields(v, EncodeField{w});
    w.endObject();
  } else {
    static_assert(kUnsupported<T>, "json: no encoding for this type (declare fields(), or toJson/fromJson)");
  }
}

template <class T>
Result<std::string> marshal(const T& v) {
  std::string out;
  {
    Writer w(out);
    encode(w, v);
    if (!w.status().ok()) return w.status();
  }
  return Result<std::string>(std::move(out));
}

template <class T>
Result<std::string> marshalIndent(const T& v) {
  std::string out;
  {
    Writer w(out, /*indent=*/true);
    encode(w, v);
    if (!w.status().ok()) return w.status();
  }
  return Result<std::string>(std::move(out));
}

template <class T>
std::string marshalOrEmpty(const T& v) {
  auto r = marshal(v);
  return r.ok() ? std::move(r).value() : std::string();
}

template <class T>
Status decode(const Value& j, T& out, const DecodeOptions& options = {}) {
  detail::DecodeContext ctx(options);
  if (detail::decodeInto(j, out, ctx)) return Status::OK();
  return ctx.status();
}

template <class T>
Status unmarshal(std::string_view doc, T& out) {
  auto v = parse(doc, ParseMode::kDocument);
  if (!v.ok()) return v.status();
  return decode(*v, out);
}

template <class T>
Status decodeBody(std::string_view body, T& out) {
  auto v = parse(body, ParseMode::kFirstValue);
  if (!v.ok()) return v.status();
  return decode(*v, out);
}

template <class T>
Status decodeStrictBody(std::string_view body, T& out) {
  auto v = parse(body, ParseMode::kStrictBody);
  if (!v.ok()) return v.status();
  return decode(*v, out, DecodeOptions{.strict = true});
}

}  // namespace kelo::json
