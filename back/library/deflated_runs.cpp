#include "back/library/deflated_runs.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "back/library/snapshot_reader.h"
#include "common/http/gzip.h"

namespace kelo {
namespace {

// A run ends after a record whose id hashes to 0 modulo this, about every
// 256 records: a few hundred KB of forms, so only a run's first 32 KB lack the
// earlier bytes one gzip would refer to, and an edit compresses little again.
constexpr uint64_t kRunResidue = 256;
constexpr size_t kLongestRun = 4 * kRunResidue;
// Compressed bytes kept: the runs of many whole lists of 50,000.
constexpr size_t kKeptBytes = 64u << 20;
// Runs handed to the writer at once.
constexpr size_t kRunsPerWrite = 64;

// One run compressed: the records it was made of, held so that no address in
// `marks` names another record while it lives. Immutable once kept.
struct Run {
  std::vector<ProductEntry> entries;
  std::vector<uintptr_t> marks;  // each form's address, its snapshot flag in bit 0
  bool first = false;            // the first record without its comma
  http::DeflatedPiece deflated;
  uint64_t size = 0;  // of the plain bytes
};

uint64_t keyOf(std::span<const uintptr_t> marks, bool first) {
  uint64_t h = first ? 0x9e3779b97f4a7c15ull : 0;
  for (uintptr_t m : marks) h = (h ^ m) * 0x100000001b3ull + (h >> 29);
  return h;
}

// The runs used last, up to kKeptBytes. Thread-safe: internal mutex.
class RunCache {
 public:
  std::shared_ptr<const Run> find(uint64_t key, std::span<const uintptr_t> marks, bool first) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [lo, hi] = runs_.equal_range(key);
    for (auto it = lo; it != hi; ++it) {
      const Run& r = *it->second.run;
      if (r.first == first && std::ranges::equal(r.marks, marks)) {
        it->second.used = ++clock_;
        return it->second.run;
      }
    }
    return nullptr;
  }

  void keep(uint64_t key, std::shared_ptr<const Run> run) {
    std::lock_guard<std::mutex> lock(mu_);
    bytes_ += run->deflated.deflated.size();
    runs_.emplace(key, Kept{std::move(run), ++clock_});
    if (bytes_ <= kKeptBytes) return;
    // Down to three quarters, so the sort runs once in many keeps.
    std::vector<std::pair<uint64_t, Map::iterator>> byUse;
    byUse.reserve(runs_.size());
    for (auto it = runs_.begin(); it != runs_.end(); ++it) byUse.emplace_back(it->second.used, it);
    std::ranges::sort(byUse, {}, &std::pair<uint64_t, Map::iterator>::first);
    for (auto& [used, it] : byUse) {
      if (bytes_ <= kKeptBytes / 4 * 3) break;
      bytes_ -= it->second.run->deflated.deflated.size();
      runs_.erase(it);
    }
  }

 private:
  struct Kept {
    std::shared_ptr<const Run> run;
    uint64_t used = 0;
  };
  using Map = std::unordered_multimap<uint64_t, Kept>;
  std::mutex mu_;
  Map runs_;            // GUARDED_BY(mu_)
  uint64_t clock_ = 0;  // GUARDED_BY(mu_)
  size_t bytes_ = 0;    // GUARDED_BY(mu_)
};

RunCache& cache() {
  static RunCache* c = new RunCache;  // never destroyed: answers may run at exit
  return *c;
}

bool endsRun(const ProductEntry& e, size_t length) {
  return length >= kLongestRun || std::hash<std::string_view>{}(e.product.id()) % kRunResidue == 0;
}

// What one run of the answer needs: its place, its marks and what is kept.
struct Wanted {
  size_t begin = 0, end = 0;
  std::vector<uintptr_t> marks;
  uint64_t key = 0;
  std::shared_ptr<const Run> run;
};

std::shared_ptr<const Run> compress(std::span<const ProductEntry> entries, FormOf form, bool first,
                                    std::vector<uintptr_t> marks) {
  auto run = std::make_shared<Run>();
  thread_local std::string text;
  text.clear();
  for (size_t i = 0; i < entries.size(); ++i)
    appendListed(text, (entries[i].product.*form)(), entries[i].hasSnapshot, first && i == 0);
  run->entries.assign(entries.begin(), entries.end());
  run->marks = std::move(marks);
  run->first = first;
  run->deflated = http::deflatePiece(text);
  run->size = text.size();
  if (text.capacity() > (8u << 20)) std::string().swap(text);
  return run;
}

// Makes the runs not kept, side by side when there are several.
void makeMissing(std::span<const ProductEntry> entries, FormOf form, bool first, std::vector<Wanted>& runs) {
  std::vector<Wanted*> missing;
  for (Wanted& w : runs)
    if (!w.run) missing.push_back(&w);
  if (missing.empty()) return;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < missing.size();) {
      Wanted& w = *missing[i];
      w.run = compress(entries.subspan(w.begin, w.end - w.begin), form, first && w.begin == 0, std::move(w.marks));
      cache().keep(w.key, w.run);
    }
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < std::min(processorCount(), missing.size()); ++t) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
}

}  // namespace

void appendListed(std::string& out, const ListForm& f, bool hasSnapshot, bool first) {
  const std::string_view bytes = std::string_view(f.bytes).substr(first ? 1 : 0);
  const size_t at = f.snapshotAt - (first ? 1 : 0);
  if (!hasSnapshot) {
    out += bytes;
    return;
  }
  out += bytes.substr(0, at);
  out += ListForm::kSnapshotFlag;
  out += bytes.substr(at);
}

bool writeDeflatedRuns(http::ResponseWriter& w, std::span<const ProductEntry> entries, FormOf form, bool first) {
  std::vector<Wanted> runs;
  std::vector<uintptr_t> marks;
  for (size_t i = 0, begin = 0; i < entries.size(); ++i) {
    const auto mark = reinterpret_cast<uintptr_t>(&(entries[i].product.*form)());
    marks.push_back(mark | (entries[i].hasSnapshot ? 1 : 0));
    if (i + 1 < entries.size() && !endsRun(entries[i], i + 1 - begin)) continue;
    runs.push_back({.begin = begin, .end = i + 1, .marks = std::move(marks)});
    marks = {};
    begin = i + 1;
  }
  for (Wanted& r : runs) {
    const bool isFirst = first && r.begin == 0;
    r.key = keyOf(r.marks, isFirst);
    r.run = cache().find(r.key, r.marks, isFirst);
  }
  makeMissing(entries, form, first, runs);
  std::vector<http::BodyPiece> pieces;
  pieces.reserve(std::min(runs.size(), kRunsPerWrite));
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& r = *runs[i].run;
    pieces.push_back({.deflated = r.deflated.deflated, .crc = r.deflated.crc, .deflatedSize = r.size});
    if (pieces.size() == kRunsPerWrite || i + 1 == runs.size()) {
      if (!w.writePieces(pieces)) return false;
      pieces.clear();
    }
  }
  return true;
}

}  // namespace kelo
