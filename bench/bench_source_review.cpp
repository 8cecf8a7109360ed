// Screened fields of one bag product with two tiers, 200 models, six
// attributes and a description of about 3 KB, in the listing form and in the
// source form (which runs the sentence cues and the scanner per sentence).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "back/risk/riskwords.h"
#include "back/risk/source_review.h"
#include "bench/bag_product.h"

namespace kelo {
namespace {

using bench::bagProduct;

void BM_ReviewFields(benchmark::State& state) {
  if (!initRiskWords().ok()) {
    state.SkipWithError("initRiskWords failed");
    return;
  }
  const Product p = bagProduct();
  const bool original = state.range(0) != 0;
  std::size_t n = 0;
  for (auto _ : state) {
    std::vector<RiskField> fields = reviewFields(p, original);
    n = fields.size();
    benchmark::DoNotOptimize(fields);
  }
  state.counters["fields"] = static_cast<double>(n);
  state.counters["descBytes"] = static_cast<double>(p.description.size());
  state.SetLabel(original ? "source form" : "listing form");
}
BENCHMARK(BM_ReviewFields)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
