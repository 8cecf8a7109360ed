// The product store at library size: opening 50,000 typical products (~5 KB
// each) with the resident memory they cost, and one whole flush with the time
// the store lock is held during it. Durable edits over realistic products
// (~22 KB each) at 1,000 / 10,000 / 50,000, beside one small append with a
// flush measured in the same run; 16 editors at once; and the longest wait of
// another request while the snapshot of 50,000 is rewritten.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "back/library/store.h"
#include "back/server/load_migrations.h"
#include "back/upload/upload_failures.h"
#include "bench/realistic_product.h"
#include "common/base/file_write.h"
#include "common/base/files.h"

namespace kelo {
namespace {

constexpr int kProducts = 50'000;

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

Product typical(int i) {
  Product p;
  p.id = newUUID();
  p.owner = i % 3 ? "alice" : "bob";
  p.source = {"shopee", std::to_string(100000 + i), "https://shopee.tw/product/1/" + std::to_string(i), "店鋪"};
  p.name = "韓版寬鬆休閒連帽衛衣 男女同款 秋冬加絨保暖外套 #" + std::to_string(i);
  p.description = std::string(1500, 'd');
  p.price = 399;
  p.currency = "TWD";
  p.stock = 100;
  p.images = std::vector<std::string>();
  for (int k = 0; k < 9; ++k) p.images->push_back("https://cf.shopee.tw/file/" + std::string(32, 'a' + k));
  Variation color{"顏色", std::vector<std::string>{"黑", "白", "灰", "藍"}, {}};
  Variation size{"尺寸", std::vector<std::string>{"S", "M", "L", "XL"}, {}};
  p.variations = std::vector<Variation>{color, size};
  p.models = std::vector<Model>();
  for (int m = 0; m < 16; ++m)
    p.models->push_back({"黑,S", 399, 10, "SKU-" + std::to_string(m), "https://cf.shopee.tw/file/m" + std::to_string(m),
                         std::vector<int64_t>{m / 4, m % 4}});
  p.attributes = {"100017",  "男生衣著/帽T", std::vector<std::string>{"男生衣著", "帽T"},
                  "NoBrand", "new",          std::map<std::string, std::string>{{"材質", "棉"}, {"風格", "休閒"}}};
  p.logistics = std::vector<LogisticsChannel>(4);
  p.status = "collected";
  p.createdAt = p.updatedAt = "2026-05-01T14:03:09+08:00";
  return p;
}

// One data folder with the products file, built once per process.
const std::string& fixtureDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-bench-store-XXXXXX").string();
    std::string d = mkdtemp(tmpl.data());
    std::vector<Product> all;
    all.reserve(kProducts);
    for (int i = 0; i < kProducts; ++i) all.push_back(typical(i));
    (void)writeFileAtomic(joinPath(d, "products.json"), *encodeProductsFile(all));
    return d;
  }();
  return dir;
}

void BM_LoadProducts(benchmark::State& state) {
  const std::string& dir = fixtureDir();
  double bytes = static_cast<double>(std::filesystem::file_size(joinPath(dir, "products.json")));
  long rssDelta = 0;
  // What start-up runs at the open.
  StoreOptions o;
  o.migrations = defaultLoadMigrations();
  o.archiveFailedQueue = importFailedQueue;
  for (auto _ : state) {
    long before = residentKiB();
    Result<std::shared_ptr<Store>> s = Store::NewStore(dir, o);
    rssDelta = residentKiB() - before;
    benchmark::DoNotOptimize(s);
    state.PauseTiming();
    s = Status();  // the destructor writes nothing
    state.ResumeTiming();
  }
  state.counters["file_MB"] = bytes / 1e6;
  state.counters["VmRSS_delta_MB"] = static_cast<double>(rssDelta) / 1024;
}
BENCHMARK(BM_LoadProducts)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FlushProducts(benchmark::State& state) {
  Result<std::shared_ptr<Store>> s = Store::NewStore(fixtureDir());
  Store& store = **s;
  double lockNs = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.persist());
    // What persist holds the store lock for: taking the list.
    auto t0 = std::chrono::steady_clock::now();
    auto list = store.WithLock([](LockedStore& l) { return l.products(); });
    lockNs = static_cast<double>((std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(list);
  }
  state.counters["lock_held_us"] = lockNs / 1e3;
}
BENCHMARK(BM_FlushProducts)->Unit(benchmark::kMillisecond)->Iterations(5);

std::string freshDir(const char* tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string("kelo-bench-") + tag + "-XXXXXX")).string();
  return mkdtemp(tmpl.data());
}

// A store of n realistic products with its snapshot written and its journal
// empty, as a library looks after a restart. Kept per n for the process.
Store& realisticStore(int n) {
  // Only one large store at a time: memory stays that of one library; its
  // folder goes with it.
  struct Held {
    int n = 0;
    std::string dir;
    std::shared_ptr<Store> store;
    void drop() {
      store.reset();
      if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    ~Held() { drop(); }
  };
  static Held held;
  if (held.n != n) {
    held.drop();
    held.dir = freshDir("journal");
    StoreOptions o;
    o.migrations = std::vector<LoadMigration>{};
    held.store = *Store::NewStore(held.dir, o);
    {
      Store::Batch b = held.store->batch();
      for (int i = 0; i < n; ++i) held.store->Add(bench::realisticProduct(static_cast<uint64_t>(i)));
    }
    (void)held.store->persist();
    held.n = n;
  }
  return *held.store;
}

Status renameEdit(Product& p) {
  p.name += "!";
  if (p.name.size() > 400) p.name.resize(100);
  return Status::OK();
}

// The reference: one small record appended and flushed.
void BM_SmallAppendWithFsync(benchmark::State& state) {
  std::string dir = freshDir("append");
  std::unique_ptr<AppendFile> f = AppendFile::open(joinPath(dir, "ref.journal")).value();
  const std::string line(100, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(f->append(line + "\n"));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SmallAppendWithFsync)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// One undoable edit through the product routes' path, answered once its
// record and its undo snapshot are on disk.
void BM_DurableEdit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Store& s = realisticStore(n);
  const EditSpec how{.scope = {"", true}, .undoable = state.range(1) != 0, .asReplace = true};
  int i = 0;
  for (auto _ : state) {
    std::string id = bench::realisticProduct(static_cast<uint64_t>(i++ % n)).id;
    benchmark::DoNotOptimize(s.Edit(id, how, renameEdit));
  }
}
BENCHMARK(BM_DurableEdit)
    ->ArgsProduct({{1'000, 10'000, 50'000}, {0, 1}})
    ->ArgNames({"products", "undoable"})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

// 16 editors at once: concurrent edits share flushes.
void BM_GroupCommit16Editors(benchmark::State& state) {
  Store& s = realisticStore(10'000);
  const EditSpec how{.scope = {"", true}, .asReplace = true};
  for (auto _ : state) {
    std::vector<std::thread> editors;
    for (int t = 0; t < 16; ++t)
      editors.emplace_back([&, t] {
        for (int k = 0; k < 20; ++k)
          (void)s.Edit(bench::realisticProduct(static_cast<uint64_t>(t * 20 + k)).id, how, renameEdit);
      });
    for (std::thread& e : editors) e.join();
  }
  state.SetItemsProcessed(state.iterations() * 16 * 20);
  state.counters["edit_us"] = benchmark::Counter(static_cast<double>(state.iterations() * 16 * 20),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GroupCommit16Editors)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The snapshot rewrite of 50,000 with a reader asking for the lock all along:
// its longest wait bounds the rewrite's longest hold. The reference is the
// same reader over as long without a rewrite (scheduling alone).
void BM_RewriteLockWait(benchmark::State& state) {
  Store& s = realisticStore(50'000);
  auto longestWait = [&](const std::function<void()>& during) {
    double longest = 0;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done.load()) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(s.Count());
        double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        longest = std::max(longest, waited);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    during();
    done = true;
    reader.join();
    return longest;
  };
  double rewriting = 0, idle = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    rewriting = std::max(rewriting, longestWait([&] { benchmark::DoNotOptimize(s.persist()); }));
    auto took = std::chrono::steady_clock::now() - t0;
    state.PauseTiming();
    idle = std::max(idle, longestWait([&] { std::this_thread::sleep_for(took); }));
    state.ResumeTiming();
  }
  state.counters["longest_lock_wait_ms"] = rewriting;
  state.counters["longest_wait_without_rewrite_ms"] = idle;
}
BENCHMARK(BM_RewriteLockWait)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
