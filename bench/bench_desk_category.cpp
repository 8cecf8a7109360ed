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

#include "common/base/text.h"
#include "common/catalog/tw_catalog.h"
#include "desk/category_candidates.h"
#include "desk/category_catalog.h"

namespace {

using kelo::TwCatalogRow;
using kelo::desk::leafCatalog;

constexpr int kRoots = 30;
constexpr int kInner = 329;
constexpr int kLeaves = 2088;

const std::u32string kPool =
    U"收納架袋盒墊套組用品電器廚房浴室衛生紙巾清潔保養食品營養運動戶外女生男生包包衣著鞋子手機平板周邊配件家居"
    U"生活寵物玩具嬰兒童裝汽車機車百貨零件美妝香水面膜鍵盤滑鼠耳機喇叭相機鏡頭腳架燈具桌椅沙發床墊枕頭棉被毛巾"
    U"牙刷梳子鏡子雨傘背包錢包手錶眼鏡帽子圍巾手套襪子內衣睡衣外套褲子裙子洋裝";

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

struct Lcg {
  uint64_t s = 88172645463325252ull;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  }
};

std::string word(Lcg& r, int minLen, int maxLen) {
  const int len = minLen + static_cast<int>(r.next() % static_cast<uint32_t>(maxLen - minLen + 1));
  std::string out;
  for (int i = 0; i < len; ++i) out += utf8(kPool[r.next() % kPool.size()]);
  return out;
}

const std::vector<TwCatalogRow>& syntheticRows() {
  static const std::vector<TwCatalogRow> rows = [] {
    Lcg r;
    std::vector<TwCatalogRow> out;
    std::vector<int64_t> inner;
    for (int i = 1; i <= kInner; ++i) {
      const int64_t parent = i <= kRoots ? 0 : inner[r.next() % inner.size()];
      out.push_back({-i, parent, word(r, 2, 6), true});
      inner.push_back(-i);
    }
    for (int i = 0; i < kLeaves; ++i) {
      std::string name = word(r, 2, 5);
      if (r.next() % 3 == 0) name += "、" + word(r, 2, 4);
      if (r.next() % 7 == 0) name = "其他" + name;
      // Leaves hang under the later inner nodes, so they sit deeper than roots.
      const int64_t parent = inner[kRoots + r.next() % (inner.size() - kRoots)];
      out.push_back({100003 + i, parent, std::move(name), false});
    }
    return out;
  }();
  return rows;
}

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
