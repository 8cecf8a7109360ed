// Content digests: the lower-case hexadecimal SHA-256 of a value's compact JSON
// encoding (common/json/json.h). Review keys, AI content keys, risk tokens and
// action keys are digests, and some are stored, so the encoding of every value
// digested here must never change for the same content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"

namespace kelo {

// The digest of bytes that already are a digest encoding.
std::string digestOfEncoding(std::string_view encoded);

// 64 lower-case hexadecimal characters over the compact encoding of value:
// anything json::encode takes, json::Value included. Values from parsed JSON
// always encode; a non-finite number (which parsed JSON never holds) yields the
// digest of the empty text. Pure; thread-safe.
template <class T>
std::string riskDigest(const T& value) {
  std::string bytes;
  {
    json::Writer w(bytes);
    json::encode(w, value);
    w.flush();
    if (!w.status().ok()) bytes.clear();
  }
  return digestOfEncoding(bytes);
}

// The digest of the list [items...] of mixed types, without building a
// json::Value: riskDigestOfList(id, owner, images) digests [id,owner,images].
template <class... Items>
std::string riskDigestOfList(const Items&... items) {
  std::string bytes;
  {
    json::Writer w(bytes);
    w.beginArray();
    (json::encode(w, items), ...);
    w.endArray();
    w.flush();
    if (!w.status().ok()) bytes.clear();
  }
  return digestOfEncoding(bytes);
}

// One model's part of the AI content key. The capitalised keys are the stored
// spelling; neither member is left out, so a model without tier indexes gives
// "TierIndex":null. Thread-compatible value type.
struct ModelEvidence {
  std::string Image;
  std::optional<std::vector<int64_t>> TierIndex;

  bool operator==(const ModelEvidence&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("Image", s.Image);
    f("TierIndex", s.TierIndex);
  }
};

}  // namespace kelo
