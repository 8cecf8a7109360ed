// DESIGN: the records left undecoded at open are settled by the store's
// decoder threads (StoreOptions::decodeThreads), started once the open is
// done and before the store is shared. They take batches of the list as it
// stood then from one counter, in list order, and take no lock of the store
// while decoding: a reader that gets to a record first decodes it itself,
// and racing decoders of one record wait for the one decoding (LazyRecord).
// Settling decodes a record and runs the migrations on it; only a record
// they changed (or one that did not decode) is kept decoded, the others stay
// as their bytes with the forms the lists read. After each batch the pages
// of the mapping it lay in go back to the page cache, so the file is not
// resident. Once the last ends, a thread of its own finishes: it takes out
// the records that did not decode (the file to ".bak" once), replaces each
// handle whose record is kept decoded by that record a chunk per hold of the
// store lock (the mapping stays while any handle reads from it), tells the
// migrations their counts and rewrites "products.json" when one changed a
// record. Close() and the destructor stop the threads after their current
// batch; a stopped run does not finish (the next open migrates again what
// was not written). The decoders run at a lower priority than the requests,
// so a claim or a list right after the start is not starved of processors
// by them; they take what the requests leave, all of it when nothing is
// asked. The finish takes the store lock, so it runs at the requests'
// priority (a thread cannot take back a priority it gave up).
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "back/library/product_status.h"
#include "back/library/snapshot_reader.h"
#include "back/library/store.h"
#include "common/base/files.h"
#include "common/base/log.h"
#include "common/json/jsonfile.h"

namespace kelo {
namespace {

// Records a decoder takes from the counter at once: enough to keep the
// threads off the counter and to release whole pages, few enough that the
// threads end together.
constexpr size_t kDecodeBatch = 16;
// Handles replaced per hold of the store lock when the decoders finish.
constexpr size_t kSwapChunk = 1000;
// How much nicer than the process the decoder threads are.
constexpr int kDecoderNice = 10;

// Lowers the calling thread's priority by `by` steps of nice; on failure it
// keeps its priority.
void lowerThreadPriority(int by) {
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, self, std::min(19, now + by));
}

}  // namespace

// The checks of one opening and how many records each replaced. Thread-safe:
// the checks are called from every thread that decodes, the counts atomic.
struct Store::MigrationRun {
  std::vector<LoadMigration::Check> checks;
  std::unique_ptr<std::atomic<size_t>[]> counts;

  // The record after every check, in order: each sees the record the one
  // before kept, and a record no check changed is answered itself.
  std::shared_ptr<const Product> apply(std::shared_ptr<const Product> p) const {
    for (size_t i = 0; i < checks.size(); ++i) {
      std::optional<Product> next = checks[i](*p);
      if (!next) continue;
      p = std::make_shared<const Product>(std::move(*next));
      counts[i].fetch_add(1, std::memory_order_relaxed);
    }
    return p;
  }
};

void Store::beginMigrations() {
  auto run = std::make_shared<MigrationRun>();
  const std::string generated = options_.generatedDir.empty() ? joinPath(dir_, "generated") : options_.generatedDir;
  run->counts = std::make_unique<std::atomic<size_t>[]>(options_.migrations.size());
  for (const LoadMigration& m : options_.migrations) run->checks.push_back(m.begin(generated));
  migrationRun_ = run;
  if (run->checks.empty()) return;
  // Records decoded already (replayed, or read by the archive) are repaired
  // now, as every record was before; the others when they are settled.
  bool replaced = false;
  for (ProductRef& p : products_) {
    if (p.lazy() && (!p.lazy()->isDecoded() || !p.lazy()->failure().ok())) continue;
    const std::shared_ptr<const Product> before = p.shared();
    std::shared_ptr<const Product> next = run->apply(before);
    if (next == before) continue;
    p = std::move(next);
    replaced = true;
  }
  if (replaced) rebuildIndexLocked();
  if (source_) source_->finish = [run](std::shared_ptr<const Product> p) { return run->apply(std::move(p)); };
}

void Store::startDecoders() {
  if (!source_) {
    finishDecoding();
    return;
  }
  if (options_.decodeThreads < 0) {
    std::lock_guard<std::mutex> lock(decodedMu_);
    decodeDone_ = true;  // nothing runs: records decode when read
    return;
  }
  if (options_.prepareReady)
    source_->prepare = [ready = options_.prepareReady](const Product& p) {
      if (p.status == kStatusReady && p.deletedAt.empty()) ready(p);
    };
  decodeList_ = products_;
  const size_t wanted = options_.decodeThreads > 0 ? static_cast<size_t>(options_.decodeThreads)
                                                   : std::max<size_t>(1, processorCount() - 1);
  const size_t n = std::min(wanted, (decodeList_.size() + kDecodeBatch - 1) / kDecodeBatch);
  // Counted from a local: the decoders started first count decodersLeft_ down
  // while the rest are still being started.
  const size_t threads = std::max<size_t>(1, n);
  decodersLeft_ = threads;
  for (size_t t = 0; t < threads; ++t) decoders_.emplace_back([this] { decodeLoop(); });
  decoders_.emplace_back([this] {
    {
      std::unique_lock<std::mutex> lock(decodedMu_);
      decodedCv_.wait(lock, [&] { return decodersLeft_.load() == 0; });
    }
    if (!stopDecoding_.load()) finishDecoding();
  });
}

void Store::decodeLoop() {
  lowerThreadPriority(kDecoderNice);
  for (;;) {
    if (stopDecoding_.load(std::memory_order_relaxed)) break;
    const size_t begin = decodeNext_.fetch_add(kDecodeBatch, std::memory_order_relaxed);
    if (begin >= decodeList_.size()) break;
    const size_t stop = std::min(decodeList_.size(), begin + kDecodeBatch);
    const char* lo = nullptr;
    const char* hi = nullptr;
    for (size_t i = begin; i < stop; ++i) {
      const std::shared_ptr<const LazyRecord>& r = decodeList_[i].lazy();
      if (!r) continue;
      r->settleAndPrepare();
      const std::string_view b = r->bytes();
      if (!lo || b.data() < lo) lo = b.data();
      if (!hi || b.data() + b.size() > hi) hi = b.data() + b.size();
    }
    if (lo) releaseMappedPages(std::string_view(lo, static_cast<size_t>(hi - lo)));
  }
  if (decodersLeft_.fetch_sub(1) != 1) return;
  std::lock_guard<std::mutex> lock(decodedMu_);
  decodedCv_.notify_all();  // the finishing thread
}

void Store::finishDecoding() {
  // Records that did not decode: the file is kept as it was read, once, and
  // only they leave the library.
  std::unordered_set<const LazyRecord*> bad;
  for (const ProductRef& p : decodeList_) {
    const std::shared_ptr<const LazyRecord>& r = p.lazy();
    if (!r || r->failure().ok()) continue;
    if (bad.empty()) backupDamaged(joinPath(dir_, "products.json"), sourceBytes_, r->failure());
    bad.insert(r.get());
    logf("【数据修复】products.json 中的商品 {} 无法解析，已移出商品库", r->keys().id);
  }
  if (!bad.empty())
    WithLock(
        [&](LockedStore& l) { l.removeWhere([&](const ProductRef& p) { return bad.count(p.lazy().get()) > 0; }); });

  // Handles of records kept decoded give way to those records; the others
  // stay as their bytes.
  for (int pass = 0; pass < 3; ++pass) {
    uint64_t removals = 0;
    bool again = false;
    for (size_t from = 0;; from += kSwapChunk) {
      std::this_thread::yield();
      std::lock_guard<std::mutex> lock(mu_);
      if (from == 0) removals = removals_;
      if (removals_ != removals) {
        again = true;
        break;
      }
      if (from >= products_.size()) break;
      const size_t stop = std::min(products_.size(), from + kSwapChunk);
      for (size_t i = from; i < stop; ++i)
        if (const std::shared_ptr<const LazyRecord>& r = products_[i].lazy(); r && r->isDecoded())
          products_[i] = ProductRef(r->decoded());
    }
    if (!again) break;
  }
  decodeList_.clear();
  decodeList_.shrink_to_fit();
  source_.reset();
  sourceBytes_ = {};

  bool migrated = false;
  for (size_t i = 0; i < options_.migrations.size(); ++i) {
    const size_t replaced = migrationRun_ ? migrationRun_->counts[i].load() : 0;
    if (options_.migrations[i].end) options_.migrations[i].end(replaced);
    migrated |= replaced > 0;
  }
  if (migrated || !bad.empty()) (void)persist();
  ::malloc_trim(0);
  std::lock_guard<std::mutex> lock(decodedMu_);
  decodeDone_ = true;
  decodedCv_.notify_all();
}

void Store::stopDecoders() {
  stopDecoding_ = true;
  for (std::thread& t : decoders_)
    if (t.joinable()) t.join();
  decoders_.clear();
  std::lock_guard<std::mutex> lock(decodedMu_);
  decodeDone_ = true;
  decodedCv_.notify_all();
}

void Store::WaitDecoded() {
  std::unique_lock<std::mutex> lock(decodedMu_);
  decodedCv_.wait(lock, [&] { return decodeDone_; });
}

}  // namespace kelo
