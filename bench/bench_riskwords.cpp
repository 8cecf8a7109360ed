// Risk vocabulary: the one-time build of every table, and the per-field cost of
// the searches the scanner repeats (negation, the 11 shop kinds, the 96
// merchandise article checks) on a typical folded title.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include "back/risk/riskwords.h"

namespace kelo {
namespace {

// A folded title of realistic length with no risk word until the end.
const std::string kTitle = "2024新款户外露营折叠桌椅套装便携式铝合金野餐桌加厚耐磨防水收纳袋赠送桌布不含猪肉松";

void BM_InitRiskWords(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(initRiskWords());
}
BENCHMARK(BM_InitRiskWords);

void BM_NegatedRiskNameSearch(benchmark::State& state) {
  const RE2& re = negatedRiskName();
  for (auto _ : state) benchmark::DoNotOptimize(RE2::PartialMatch(kTitle, re));
}
BENCHMARK(BM_NegatedRiskNameSearch);

void BM_ShopKindsScan(benchmark::State& state) {
  for (auto _ : state) {
    int hits = 0;
    for (const ShopKind& k : shopKinds()) hits += RE2::PartialMatch(kTitle, *k.pattern);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_ShopKindsScan);

void BM_MerchandiseArticles(benchmark::State& state) {
  for (auto _ : state) {
    int hits = 0;
    for (const merchandiseRule& r : allMerchandiseRules()) hits += RE2::PartialMatch(kTitle, *r.article);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_MerchandiseArticles);

// What start-up pays once: composing and compiling negatedRiskName alone.
void BM_CompileNegatedRiskName(benchmark::State& state) {
  std::string text = negatedRiskNameText(hardRiskWords());
  RE2::Options o;
  o.set_log_errors(false);
  for (auto _ : state) {
    RE2 re(text, o);
    benchmark::DoNotOptimize(re.ok());
  }
}
BENCHMARK(BM_CompileNegatedRiskName)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
