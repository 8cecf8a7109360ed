// The issue builder over the screened fields of one bag product with two
// tiers, 200 models, six attributes and a description of about 3 KB, in the
// listing form and in the source form. Target: under 3 ms per call.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "back/risk/risk_issues.h"
#include "back/risk/riskwords.h"
#include "back/risk/source_review.h"
#include "bench/bag_product.h"

namespace kelo {
namespace {

using bench::bagProduct;

void BM_ExamineFields(benchmark::State& state) {
  if (!initRiskWords().ok()) {
    state.SkipWithError("initRiskWords failed");
    return;
  }
  const bool original = state.range(0) != 0;
  const std::vector<RiskField> fields = reviewFields(bagProduct(), original);
  const std::string_view prefix = original ? kCollectedPrefix : kListingPrefix;
  std::size_t n = 0;
  for (auto _ : state) {
    std::vector<UploadIssue> issues = examineFields(fields, prefix);
    n = issues.size();
    benchmark::DoNotOptimize(issues);
  }
  state.counters["fields"] = static_cast<double>(fields.size());
  state.counters["issues"] = static_cast<double>(n);
  state.SetLabel(original ? "source form" : "listing form");
}
BENCHMARK(BM_ExamineFields)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
