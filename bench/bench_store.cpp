// The product store at library size: opening 50,000 typical products (~5 KB
// each) with the resident memory they cost, and one whole flush with the time
// the store lock is held during it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "back/library/store.h"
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
  for (auto _ : state) {
    long before = residentKiB();
    Result<std::shared_ptr<Store>> s = Store::NewStore(dir);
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

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
