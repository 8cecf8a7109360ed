#include "back/library/deflated_runs.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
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
// Bytes compressed as one block, and records of runs made at once. A few
// runs missing (a part, an edit) are cut smaller, down to kLeastBlockBytes,
// so that they still keep every thread busy.
constexpr size_t kBlockBytes = 128u << 10;
constexpr size_t kLeastBlockBytes = 32u << 10;
constexpr size_t kRecordsAtOnce = 4096;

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

// Helper threads of every answer at once: cold lists asked for by many
// clients together share the machine's threads instead of each starting as
// many as there are processors.
std::atomic<size_t> helpersRunning{0};

size_t takeHelpers(size_t wanted) {
  const size_t limit = processorCount();
  size_t now = helpersRunning.load();
  for (;;) {
    const size_t give = now >= limit ? 0 : std::min(wanted, limit - now);
    if (give == 0 || helpersRunning.compare_exchange_weak(now, now + give)) return give;
  }
}

// Runs jobs 0..count-1 on the caller's thread and such helpers as are free.
void sideBySide(size_t count, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) job(i);
  };
  const size_t taken = count > 1 ? takeHelpers(std::min(processorCount(), count) - 1) : 0;
  std::vector<std::thread> helpers;
  // A thread refused (a task limit reached) leaves its share to the others;
  // the throw would otherwise unwind past joinable threads and end the process.
  for (size_t t = 0; t < taken; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  helpersRunning -= taken;
}

// Makes the runs not kept, a window of them at a time: their bytes are cut
// in blocks compressed side by side, each with the window of the bytes
// before it, so that a few runs (a part, an edit) use the threads as well as
// a whole cold list does.
void makeMissing(std::span<const ProductEntry> entries, FormOf form, bool first, std::vector<Wanted>& runs) {
  std::vector<Wanted*> missing;
  for (Wanted& w : runs)
    if (!w.run) missing.push_back(&w);
  for (size_t from = 0; from < missing.size();) {
    size_t to = from;
    for (size_t records = 0; to < missing.size() && (to == from || records < kRecordsAtOnce); ++to)
      records += missing[to]->end - missing[to]->begin;
    const std::span<Wanted*> group(missing.data() + from, to - from);
    std::vector<std::string> texts(group.size());
    sideBySide(group.size(), [&](size_t g) {
      const Wanted& w = *group[g];
      for (size_t i = w.begin; i < w.end; ++i)
        appendListed(texts[g], (entries[i].product.*form)(), entries[i].hasSnapshot, first && i == 0);
    });
    struct Block {
      size_t run;
      size_t at;
    };
    size_t total = 0;
    for (const std::string& t : texts) total += t.size();
    const size_t block = std::clamp(total / processorCount(), kLeastBlockBytes, kBlockBytes);
    std::vector<Block> blocks;
    for (size_t g = 0; g < group.size(); ++g)
      for (size_t at = 0; at < texts[g].size(); at += block) blocks.push_back({g, at});
    std::vector<http::DeflatedPiece> deflated(blocks.size());
    sideBySide(blocks.size(), [&](size_t k) {
      const std::string_view text = texts[blocks[k].run];
      deflated[k] = http::deflatePieceAfter(text.substr(0, blocks[k].at), text.substr(blocks[k].at, block));
    });
    for (size_t g = 0, k = 0; g < group.size(); ++g) {
      Wanted& w = *group[g];
      std::vector<uint64_t> sizes;
      const size_t firstBlock = k;
      for (; k < blocks.size() && blocks[k].run == g; ++k)
        sizes.push_back(std::min(block, texts[g].size() - blocks[k].at));
      auto run = std::make_shared<Run>();
      run->entries.assign(entries.begin() + static_cast<ptrdiff_t>(w.begin),
                          entries.begin() + static_cast<ptrdiff_t>(w.end));
      run->marks = std::move(w.marks);
      run->first = first && w.begin == 0;
      run->deflated = http::joinPieces(std::span(deflated).subspan(firstBlock, sizes.size()), sizes);
      run->size = texts[g].size();
      w.run = run;
      cache().keep(w.key, std::move(run));
    }
    from = to;
  }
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
