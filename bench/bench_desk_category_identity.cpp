// The identity of one product over the compiled-in catalog: a 32 KiB pasted
// description (HTML, Chinese prose, a few labelled lines) read to its cut,
// with a 60-character title that names no product kind, so the index walk
// runs too (budget: 1 ms per product).
#include <benchmark/benchmark.h>

#include <string>

#include "desk/listing/category/catalog.h"
#include "desk/listing/category/identity.h"

namespace {

// The labelled lines sit at the top; the rest is prose the scan reads through.
std::string pastedDescription(size_t size) {
  std::string d = "<div class=\"detail\"><p>品名：收纳盒；包装清单：收纳盒×1</p><p>材质：ABS塑料；用途：居家收纳</p>\n";
  const std::string block =
      "<p>本店商品均为现货，下单后四十八小时内发货。</p><img src=\"https://img.example.test/a.jpg\">"
      "<p>温馨提示：由于拍摄光线不同，实物颜色可能略有差异，请以实物为准。</p>\n";
  while (d.size() < size) d += block;
  d.resize(size);
  return d;
}

kelo::desk::ClassifyCategoryReq benchRequest() {
  kelo::desk::ClassifyCategoryReq req;
  req.title = "北欧风简约桌面收纳盒大容量化妆品整理盒宿舍书桌置物架杂物盒子家用客厅遥控器收纳多格分隔";
  req.description = pastedDescription(32 * 1024);
  req.hints = {"品牌=无", "颜色=白色", "规格=大号"};
  req.attrs = {{"颜色", "白色"}, {"规格", "黑色、XL"}};
  return req;
}

void BM_IdentifyProductPastedDescription(benchmark::State& state) {
  const kelo::desk::leafCatalog& catalog = kelo::desk::listingCatalog();
  const kelo::desk::ClassifyCategoryReq req = benchRequest();
  for (auto _ : state) benchmark::DoNotOptimize(kelo::desk::identifyProduct(catalog, req));
}
BENCHMARK(BM_IdentifyProductPastedDescription)->Unit(benchmark::kMicrosecond);

void BM_IdentifyProductTitleWalk(benchmark::State& state) {
  const kelo::desk::leafCatalog& catalog = kelo::desk::listingCatalog();
  kelo::desk::ClassifyCategoryReq req = benchRequest();
  req.description.clear();
  req.attrs.clear();
  req.hints.clear();
  for (auto _ : state) benchmark::DoNotOptimize(kelo::desk::identifyProduct(catalog, req));
}
BENCHMARK(BM_IdentifyProductTitleWalk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
