// The pre-listing repair of one 99-model product with three dimensions: the
// price floor, then the fold, on a fresh copy each time (the copy alone is
// measured too). Arg 0: an 11 × 3 × 3 full grid, folded at the first pivot;
// arg 1: 99 of the 125 combinations of 5 × 5 × 5, where every pivot but the
// last is tried and fails.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "back/upload/listing_repair.h"

namespace kelo {
namespace {

// Only the first dimension carries images, so no model meets two.
Variation dimension(const std::string& name, int options, bool images = false) {
  Variation v;
  v.name = name;
  v.options = std::vector<std::string>{};
  for (int i = 0; i < options; ++i) {
    v.options->push_back(name + "选项" + std::to_string(i));
    if (images) v.images.push_back("https://img.example/" + name + std::to_string(i) + ".jpg");
  }
  return v;
}

Product product(bool partial) {
  const int a = partial ? 5 : 11, b = partial ? 5 : 3, c = partial ? 5 : 3;
  Product p;
  p.id = "bench";
  p.name = "三阶规格商品";
  p.variations = std::vector<Variation>{dimension("颜色", a, true), dimension("尺码", b), dimension("款式", c)};
  p.models = std::vector<Model>{};
  for (int i = 0; i < a && p.models->size() < 99; ++i)
    for (int j = 0; j < b && p.models->size() < 99; ++j)
      for (int k = 0; k < c && p.models->size() < 99; ++k) {
        Model m;
        m.name = "m" + std::to_string(p.models->size());
        m.price = p.models->empty() ? 10 : 100 + static_cast<double>(p.models->size());
        m.stock = 3;
        m.tierIndex = std::vector<int64_t>{i, j, k};
        p.models->push_back(std::move(m));
      }
  return p;
}

void BM_RepairListing(benchmark::State& state) {
  const Product base = product(state.range(0) != 0);
  size_t tiers = 0;
  for (auto _ : state) {
    Product p = base;
    int raised = raiseListingFloor(*p.models);
    bool folded = compactListingDims(p);
    if (raised != 1 || !folded) {
      state.SkipWithError("unexpected repair result");
      return;
    }
    tiers = p.variations->size();
    benchmark::DoNotOptimize(p);
  }
  state.counters["tiers"] = static_cast<double>(tiers);
  state.SetLabel(state.range(0) ? "partial grid, last pivot" : "full grid, first pivot");
}
BENCHMARK(BM_RepairListing)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CopyOnly(benchmark::State& state) {
  const Product base = product(false);
  for (auto _ : state) {
    Product p = base;
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_CopyOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
