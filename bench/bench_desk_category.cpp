// The desktop's category catalog: the first build (shipped rows and a
// synthetic table the size of the marketplace's full list), its memory, a
// two-word search and the candidate ranking of one product.
//
//   build-rel/bench/bench_desk_category
//
// The synthetic table is generated here and never shipped: 30 roots, 299 more
// inner nodes two to four levels deep, 2,088 leaves named from a pool of
// common characters, some with "、" between two object words.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/synthetic_tw_catalog.h"
#include "common/base/text.h"
#include "common/catalog/tw_catalog.h"
#include "desk/listing/category/candidates.h"
#include "desk/listing/category/catalog.h"

namespace {

using kelo::TwCatalogRow;
using kelo::desk::leafCatalog;

using namespace kelo::benchdata;  // NOLINT: the synthetic table's names

void BM_FirstBuildShipped(benchmark::State& state) {
  const std::vector<TwCatalogRow>& rows = kelo::twCatalogRows();
  for (auto _ : state) benchmark::DoNotOptimize(leafCatalog::fromRows(rows));
  state.counters["leaves"] = static_cast<double>(leafCatalog::fromRows(rows).leaves().size());
}
BENCHMARK(BM_FirstBuildShipped)->Unit(benchmark::kMillisecond);

void BM_FirstBuildSynthetic2088(benchmark::State& state) {
  const std::vector<TwCatalogRow>& rows = syntheticRows();
  for (auto _ : state) benchmark::DoNotOptimize(leafCatalog::fromRows(rows));
  // Heap held by one built catalog (rows, leaves, texts and both indexes).
  const size_t before = mallinfo2().uordblks;
  auto* held = new leafCatalog(leafCatalog::fromRows(rows));
  const size_t after = mallinfo2().uordblks;
  state.counters["leaves"] = static_cast<double>(held->leaves().size());
  state.counters["grams"] = static_cast<double>(held->gramIndex().size());
  state.counters["MiB"] = static_cast<double>(after - before) / (1024.0 * 1024.0);
  delete held;
}
BENCHMARK(BM_FirstBuildSynthetic2088)->Unit(benchmark::kMillisecond);

const leafCatalog& synthetic() {
  static const leafCatalog cat = leafCatalog::fromRows(syntheticRows());
  return cat;
}

void BM_SearchTwoWords(benchmark::State& state) {
  const leafCatalog& cat = synthetic();
  // Two words taken from a real leaf, so the search has hits to rank.
  const kelo::desk::catalogLeaf& l = cat.leaves()[cat.leaves().size() / 2];
  const std::string query = l.node.path[l.node.path.size() - 2] + " " + l.node.path.back().substr(0, 6);
  size_t hits = 0;
  for (auto _ : state) {
    auto r = cat.searchLeaves(query);
    hits = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_SearchTwoWords)->Unit(benchmark::kMicrosecond);

void BM_RankedSuggestions12(benchmark::State& state) {
  const leafCatalog& cat = synthetic();
  Lcg r;
  r.s = 7;
  kelo::desk::ClassifyCategoryReq req;
  while (kelo::countCodePoints(req.title) < 60) req.title += word(r, 2, 4) + (r.next() % 4 == 0 ? " " : "");
  req.title = kelo::firstCodePoints(req.title, 60);
  for (int i = 0; i < 8; ++i) req.hints.push_back(word(r, 2, 3) + "=" + word(r, 2, 6));
  size_t n = 0;
  for (auto _ : state) {
    auto s = kelo::desk::rankedSuggestions(cat, req, 12);
    n = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["answered"] = static_cast<double>(n);
}
BENCHMARK(BM_RankedSuggestions12)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
