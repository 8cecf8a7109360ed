// Risk text folding: the form of product texts that the risk word lists and
// patterns match against, with a way back from each folded byte to the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/status.h"

namespace kelo {

// A folded text and, for each of its bytes, the byte position in the input of
// the character that produced it (for a space standing for a run of separators,
// the run's start). offsets.size() == text.size() + 1; the last entry is the
// input length, or the start of a trailing run of separators. Folded bytes
// [s, e) come from input bytes [offsets[s], offsets[e]).
// Thread-compatible value type.
struct FoldedText {
  std::string text;
  std::vector<uint32_t> offsets;
};

// Folds a text: drops format characters and variation selectors, collapses
// runs of white space and middle dots to one space (none between two Han
// characters), maps traditional to simplified characters, full-width ASCII to
// ASCII and lower-cases. Invalid UTF-8 bytes become one U+FFFD each. Never
// fails; safe from any thread.
FoldedText foldRiskText(std::string_view text);

// foldRiskText(text).text, without building the offsets.
std::string normalizeRiskText(std::string_view text);

// The folds made during one screening, by text, so that a text several checks
// or field groups read is folded once. Lives on one call; not thread-safe.
class FoldMemo {
 public:
  // foldRiskText(text), made on the first request for this text. The
  // reference stays valid as long as the memo.
  const FoldedText& fold(std::string_view text);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Node-based, so references survive later insertions.
  std::unordered_map<std::string, FoldedText, Hash, std::equal_to<>> folds_;
};

// The simplified character for a traditional one; c itself when c is not a key.
// A result is never a key, so one lookup is final.
char32_t riskSimp(char32_t c);

// Checks the built-in pair table (see checkRiskSimpPairs). Called once at
// start-up, before requests are served.
Status checkRiskSimp();

namespace riskfold_detail {

// One pair of the table. Plain data; read-only.
struct SimpPair {
  char32_t from;
  char32_t to;
};

inline constexpr std::size_t kSimpPairCount = 2473;

// The generated table (risk_simp_table.cpp), ascending by key.
std::span<const SimpPair> simpPairs();

// The properties the folding relies on: wantCount pairs, keys strictly
// ascending in U+4E1F..U+9F9C, values in U+4E07..U+9FA0, no key mapping to
// itself, no value that is itself a key. Invalid with a message otherwise.
Status checkRiskSimpPairs(std::span<const SimpPair> pairs, std::size_t wantCount = kSimpPairCount);

}  // namespace riskfold_detail
}  // namespace kelo
