// Listing validation at the sizes the web front end sends: 500 typical
// products per call, and the duplicate-title counts over a 50,000-product
// library with the longest wait another request sees for the store lock.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "back/library/store.h"
#include "back/risk/riskwords.h"
#include "back/upload/upload_validate.h"
#include "common/base/files.h"
#include "common/catalog/tw_catalog.h"

namespace kelo {
namespace {

Product typical(int i) {
  Product p;
  p.id = newUUID();
  p.owner = i % 3 ? "alice" : "bob";
  p.name = "汽車洗車海綿 超細纖維 不傷漆面 加厚款 #" + std::to_string(i % 4000);
  p.description = "柔軟海綿，清潔車身不留痕。\n尺寸：20×12 公分。\n材質：超細纖維。\n" + std::string(600, 'd');
  p.price = 199;
  p.stock = 100;
  p.images = std::vector<std::string>();
  for (int k = 0; k < 6; ++k) p.images->push_back("https://cf.shopee.tw/file/" + std::string(32, 'a' + k));
  p.variations = std::vector<Variation>{{"顏色", std::vector<std::string>{"藍", "灰", "黃"}, {}},
                                        {"規格", std::vector<std::string>{"單入", "三入"}, {}}};
  p.models = std::vector<Model>();
  for (int m = 0; m < 6; ++m)
    p.models->push_back({"款式" + std::to_string(m), 199.0 + m * 20, 10, "SKU-" + std::to_string(m), "",
                         std::vector<int64_t>{m / 2, m % 2}});
  p.attributes.categoryId = "102569";
  p.attributes.categoryName = twListingNames().at("102569");
  p.status = "collected";
  p.createdAt = p.updatedAt = "2026-05-01T14:03:09+08:00";
  return p;
}

void BM_Validate500(benchmark::State& state) {
  if (!initRiskWords().ok()) return state.SkipWithError("risk words");
  std::vector<Product> products;
  for (int i = 0; i < 500; ++i) products.push_back(typical(i));
  for (auto _ : state)
    for (const Product& p : products) benchmark::DoNotOptimize(validateProduct(p));
}
BENCHMARK(BM_Validate500)->Unit(benchmark::kMillisecond);

void BM_TitleDupCounts50k(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-bench-validate-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  StoreOptions o;
  o.flushDelay = std::chrono::hours(1);
  Result<std::shared_ptr<Store>> store = Store::NewStore(dir, o);
  if (!store.ok()) return state.SkipWithError("store");
  {
    Store::Batch batch(**store);
    for (int i = 0; i < 50'000; ++i) (*store)->Add(typical(i));
  }
  double worstWaitMs = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    double worst = 0;
    std::thread other([&] {
      while (!done.load()) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize((*store)->Count());
        worst =
            std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
    });
    benchmark::DoNotOptimize(TitleDupCounts(**store));
    done = true;
    other.join();
    worstWaitMs = std::max(worstWaitMs, worst);
  }
  state.counters["worstLockWaitMs"] = worstWaitMs;
  (*store)->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TitleDupCounts50k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
