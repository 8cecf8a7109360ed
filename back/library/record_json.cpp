#include "back/library/record_json.h"

#include <cstring>
#include <limits>
#include <type_traits>

namespace kelo {
namespace {

template <class T>
bool sameEncoding(const T& a, const T& b);

// The addresses of a record's members in fields() order; n counts past the
// capacity, so a record with more members is told apart.
template <size_t N>
struct Addresses {
  std::array<const void*, N>& at;
  size_t n = 0;
  template <class M>
  void operator()(std::string_view, const M& m, unsigned = json::kNoFlags) {
    if (n < N) at[n] = &m;
    ++n;
  }
};

template <class T>
bool sameRecord(const T& a, const T& b) {
  constexpr size_t kMax = 32;
  std::array<const void*, kMax> of{};
  Addresses<kMax> collect{of};
  T::fields(a, collect);
  if (collect.n > kMax) return false;
  size_t k = 0;
  bool same = true;
  // Both visits call the same members in the same order, so the k-th address
  // is of the type seen k-th.
  T::fields(b, [&](std::string_view, const auto& m, unsigned = json::kNoFlags) {
    using M = std::decay_t<decltype(m)>;
    if (same) same = sameEncoding(*static_cast<const M*>(of[k]), m);
    ++k;
  });
  return same;
}

// Whether a and b encode to the same bytes (json::encode's rules), telling
// apart what compares equal but is written differently.
template <class T>
bool sameEncoding(const T& a, const T& b) {
  using namespace json::detail;
  if constexpr (std::is_floating_point_v<T>) {
    // -0 equals 0 but is written apart.
    return std::memcmp(&a, &b, sizeof a) == 0;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return a == b;
  } else if constexpr (kIsOptional<T> || kIsPointer<T>) {
    if (!a || !b) return !a && !b;
    if constexpr (kIsPointer<T>)
      if (a == b) return true;
    return sameEncoding(*a, *b);
  } else if constexpr (kIsList<T>) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!sameEncoding(a[i], b[i])) return false;
    return true;
  } else if constexpr (kIsMap<T>) {
    static_assert(MapOf<T>::ordered, "an unordered map is written sorted: not compared here");
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
      if (i->first != j->first || !sameEncoding(i->second, j->second)) return false;
    return true;
  } else if constexpr (std::is_same_v<T, SourceReview>) {
    // Its own form (toJson) writes exactly these two lists.
    return sameEncoding(a.beforeEdit, b.beforeEdit) && sameEncoding(a.fields, b.fields);
  } else if constexpr (Record<T> && !HasToJson<T>) {
    return sameRecord(a, b);
  } else {
    static_assert(kUnsupported<T>, "no comparison of this member's encoding");
  }
}

}  // namespace

Status encodeRecordJson(const Product& p, RecordJson& out, const Product* before, const RecordJson* basis) {
  constexpr size_t kMax = RecordJson::kMaxMembers;
  out.bytes.clear();
  out.members = 0;
  std::array<const void*, kMax> was{};
  bool splice = before && basis && basis->members > 0;
  if (splice) {
    Addresses<kMax> collect{was};
    Product::fields(*before, collect);
    splice = collect.n == basis->members;
  }
  if (splice) out.bytes.reserve(basis->bytes.size() + 64);
  size_t k = 0;
  {
    json::Writer w(out.bytes);
    w.beginObject();
    Product::fields(p, [&](std::string_view key, const auto& m, unsigned flags = json::kNoFlags) {
      using M = std::decay_t<decltype(m)>;
      const size_t start = out.bytes.size();
      if (splice && k < kMax && sameEncoding(*static_cast<const M*>(was[k]), m)) {
        // raw() puts the comma before it as the member's own key would.
        if (basis->from[k] != basis->to[k])
          w.raw(std::string_view(basis->bytes).substr(basis->from[k], basis->to[k] - basis->from[k]));
      } else {
        json::detail::EncodeField{w}(key, m, flags);
      }
      if (k < kMax) {
        const size_t begin = out.bytes.size() > start && out.bytes[start] == ',' ? start + 1 : start;
        out.from[k] = static_cast<uint32_t>(begin);
        out.to[k] = static_cast<uint32_t>(out.bytes.size());
      }
      ++k;
    });
    w.endObject();
    if (!w.status().ok()) return w.status();
  }
  if (k <= kMax && out.bytes.size() <= std::numeric_limits<uint32_t>::max()) out.members = k;
  return Status::OK();
}

}  // namespace kelo
