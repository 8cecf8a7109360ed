// The risk field scanner over one product of 100 fields and about 8 KB
// (title, options, attributes, description lines, source category), and the
// merchandise masking of the same product with all rules.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "back/risk/merchmask.h"
#include "back/risk/riskscan.h"
#include "back/risk/riskwords.h"

namespace kelo {
namespace {

// Builds the same 100 fields on each call: 1 title, 40 variations, 20 attributes, 38 description
// lines and 1 source category, so both benchmarks below measure equal input.
std::vector<RiskField> product() {
  static const char* const kOptions[] = {"颜色：咖啡色 S码", "款式：奶茶色 加绒加厚", "黑色 M码 赠送收纳袋",
                                         "灰色 L码 不含刀片", "Ｍ 号 巧克力色 软底防滑"};
  static const char* const kLines[] = {
      "本店所有商品均为现货，下单后48小时内发货，支持七天无理由退换，请放心购买。",
      "材质：优质棉麻面料，亲肤透气，食品级硅胶防滑底，适合居家、办公室、宿舍等多种场景使用。",
      "温馨提示：由于显示器不同，图片颜色与实物可能存在轻微色差，以实物为准，敬请谅解。",
      "Package includes 1 pair of slippers, without tobacco or vape smell, washable at 30 degrees.",
      "内含茶叶收纳罐一个，赠送咖啡杯，另附清洁刷，不含任何猪肉成分，可放心使用。",
  };
  std::vector<RiskField> fields;
  fields.push_back({"title", "冬季棉拖鞋 男女款 家居保暖防滑厚底 咖啡色 情侣室内拖鞋 月子鞋"});
  // The five options come round eight times each; the appended number keeps all 40 texts
  // different.
  for (int i = 0; i < 40; ++i)
    fields.push_back({"variation", std::string(kOptions[i % 5]) + " 编号" + std::to_string(i) + " 现货速发"});
  for (int i = 0; i < 20; ++i)
    fields.push_back({"attr", "风格：简约日式 适用季节：秋冬 适用场景：居家 款号" + std::to_string(1000 + i)});
  // Nothing is appended here, so texts repeat exactly: 38 fields over five lines give the first
  // three lines eight times and the last two seven times.
  for (int i = 0; i < 38; ++i) fields.push_back({"description", kLines[i % 5]});
  fields.push_back({"sourceCategory", "居家日用 > 家居鞋 > 棉拖鞋"});
  return fields;
}

// Counts UTF-8 bytes of the texts alone, without the field names; a Chinese character adds three.
size_t bytesOf(const std::vector<RiskField>& fields) {
  size_t n = 0;
  for (const RiskField& f : fields) n += f.text.size();
  return n;
}

void BM_ScanRiskFields(benchmark::State& state) {
  // The tables are built before the timed loop, so their cost stays out of the figure; a failed
  // build reports an error and returns without scanning.
  if (!initRiskWords().ok()) {
    state.SkipWithError("risk tables do not build");
    return;
  }
  const std::vector<RiskField> fields = product();
  for (auto _ : state) benchmark::DoNotOptimize(scanRiskFields(fields));
  state.counters["fields"] = static_cast<double>(fields.size());
  state.counters["bytes"] = static_cast<double>(bytesOf(fields));
  // The library expects the total over the whole run, hence one pass's bytes times the iterations.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesOf(fields)));
}
BENCHMARK(BM_ScanRiskFields)->Unit(benchmark::kMicrosecond);

void BM_MaskProduct(benchmark::State& state) {
  if (!initRiskWords().ok()) {
    state.SkipWithError("risk tables do not build");
    return;
  }
  const std::vector<RiskField> fields = product();
  for (auto _ : state) {
    // Rules are chosen from all fields together and then applied to each field; being inside the
    // loop, the choice is timed with every pass.
    const std::vector<const merchandiseRule*> rules = selectArticleRules(fields, allMerchandiseRules());
    for (const RiskField& f : fields) benchmark::DoNotOptimize(scanMerchandiseField(f, rules));
  }
}
BENCHMARK(BM_MaskProduct)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
