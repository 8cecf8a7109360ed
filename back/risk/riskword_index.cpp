#include "back/risk/riskword_index.h"

#include <algorithm>

namespace kelo {
namespace {

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Enough for one character of Chinese text.
constexpr size_t kKeyBytes = 3;

size_t filterSlot(uint32_t key) { return (key ^ (key >> 11)) & 0xFFFF; }

}  // namespace

uint32_t RiskWordIndex::keyAt(std::string_view s, size_t i) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[i + 2]));
}

RiskWordIndex::RiskWordIndex(std::span<const std::string> words)
    : words_(words.begin(), words.end()), filter_(kFilterBits / 64, 0) {
  std::vector<std::pair<uint32_t, uint32_t>> keyed;  // (key, word)
  for (uint32_t w = 0; w < words_.size(); ++w) {
    const std::string& word = words_[w];
    if (word.empty()) continue;
    // A word that begins inside a character may match inside one, where the
    // pass does not look; a short one has no key. Both are rare in word lists.
    if (word.size() < kKeyBytes || isContinuation(static_cast<unsigned char>(word[0]))) {
      plain_.push_back(w);
      continue;
    }
    keyed.emplace_back(keyAt(word, 0), w);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, w] : keyed) {
    if (buckets_.empty() || buckets_.back().key != key) buckets_.push_back({key, static_cast<uint32_t>(byKey_.size())});
    byKey_.push_back(w);
    const size_t slot = filterSlot(key);
    filter_[slot / 64] |= uint64_t{1} << (slot % 64);
  }
  buckets_.push_back({0, static_cast<uint32_t>(byKey_.size())});
}

void RiskWordIndex::find(std::string_view text, std::vector<Occurrence>& out) const {
  out.clear();
  const size_t n = text.size();
  if (n >= kKeyBytes) {
    const auto bucketsEnd = buckets_.end() - 1;  // before the sentinel
    for (size_t i = 0; i + kKeyBytes <= n; ++i) {
      // A keyed word begins with a lead or ASCII byte, so it cannot start here.
      if (isContinuation(static_cast<unsigned char>(text[i]))) continue;
      const uint32_t key = keyAt(text, i);
      const size_t slot = filterSlot(key);
      if ((filter_[slot / 64] >> (slot % 64) & 1) == 0) continue;
      const auto b =
          std::lower_bound(buckets_.begin(), bucketsEnd, key, [](const Bucket& x, uint32_t k) { return x.key < k; });
      if (b == bucketsEnd || b->key != key) continue;
      for (uint32_t k = b->first; k < (b + 1)->first; ++k) {
        const std::string& word = words_[byKey_[k]];
        if (text.compare(i, word.size(), word) == 0) out.push_back({byKey_[k], static_cast<uint32_t>(i)});
      }
    }
  }
  for (uint32_t w : plain_) {
    const std::string& word = words_[w];
    for (size_t s = text.find(word); s != std::string_view::npos; s = text.find(word, s + 1))
      out.push_back({w, static_cast<uint32_t>(s)});
  }
  // Text order to list order; a word's own occurrences stay left to right.
  std::stable_sort(out.begin(), out.end(), [](const Occurrence& a, const Occurrence& b) { return a.word < b.word; });
  // Drop the occurrences that overlap the kept one before them.
  size_t kept = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (kept > 0 && out[kept - 1].word == out[i].word &&
        out[i].start < out[kept - 1].start + words_[out[i].word].size())
      continue;
    out[kept++] = out[i];
  }
  out.resize(kept);
}

}  // namespace kelo
