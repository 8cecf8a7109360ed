// One pass over a folded text that finds every occurrence of a fixed word list,
// in the order a word-by-word search visits them, so the scanner needs no
// search per word.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// Immutable after construction; safe to share across threads.
class RiskWordIndex {
 public:
  // One occurrence: the word's position in the list and its byte offset.
  struct Occurrence {
    uint32_t word;
    uint32_t start;

    bool operator==(const Occurrence&) const = default;
  };

  explicit RiskWordIndex(std::span<const std::string> words);

  // Into `out` (cleared first): for each non-empty word in list order, its
  // occurrences left to right, each starting at or after the end of the one
  // before (what repeated find(word, previous end) visits).
  void find(std::string_view text, std::vector<Occurrence>& out) const;

 private:
  // Words are bucketed by their first three bytes; a bucket is a run of
  // byWord_ between two Bucket entries.
  struct Bucket {
    uint32_t key;
    uint32_t first;  // index into byKey_
  };
  static constexpr size_t kFilterBits = 1 << 16;

  static uint32_t keyAt(std::string_view s, size_t i);

  std::vector<std::string> words_;
  std::vector<Bucket> buckets_;   // ascending by key, one past-the-end sentinel
  std::vector<uint32_t> byKey_;   // word indexes grouped by bucket
  std::vector<uint32_t> plain_;   // words searched one by one (see the .cpp)
  std::vector<uint64_t> filter_;  // kFilterBits bits: may a key start a word
};

}  // namespace kelo
