// The issue builder over the screened fields of one bag product with two
// tiers, 200 models, six attributes and a description of about 3 KB, in the
// listing form and in the source form. Target: under 3 ms per call.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "back/risk_issues.h"
#include "back/riskwords.h"
#include "back/source_review.h"

namespace kelo {
namespace {

Product bagProduct() {
  static const char* const kLines[] = {
      "<p>大容量旅行包，防水耐磨，适合短途出差与健身使用。</p>",
      "<p>材质：优质牛津布&amp;涤纶内衬，拉链顺滑不卡顿！</p>",
      "<div>温馨提示：颜色以实物为准，显示器不同可能存在色差；</div>",
      "<p>配料：</p><p>无</p>",
      "<br/>赠送收纳袋一个，另附行李牌。",
  };
  Product p;
  p.name = "大容量旅行包 男女手提行李袋 短途出差健身包 奶茶色";
  std::vector<std::string> colours = {"奶茶", "咖啡", "巧克力", "黑色", "灰色", "藏青", "米白", "军绿", "酒红", "卡其"};
  std::vector<std::string> sizes;
  for (int i = 0; i < 20; ++i) sizes.push_back("尺码" + std::to_string(20 + i) + "寸");
  p.variations = std::vector<Variation>{{"颜色", colours, {}}, {"尺寸", sizes, {}}};
  p.models.emplace();
  for (int c = 0; c < 10; ++c) {
    for (int s = 0; s < 20; ++s) {
      Model m;
      m.name = colours[c] + "-" + sizes[s];
      m.sku = "BAG-" + std::to_string(c * 20 + s);
      m.tierIndex = std::vector<int64_t>{c, s};
      p.models->push_back(m);
    }
  }
  p.attributes.brand = "无品牌";
  p.attributes.categoryId = "1001";
  p.attributes.categoryName = "旅行包";
  p.attributes.categoryPath = std::vector<std::string>{"箱包", "旅行包"};
  p.attributes.attrs =
      std::map<std::string, std::string>{{"材质", "牛津布"}, {"产地", "广东"},     {"风格", "简约"},
                                         {"容量", "40L"},    {"闭合方式", "拉链"}, {"适用场景", "出差"}};
  while (p.description.size() < 3000) p.description += kLines[p.description.size() % 5];
  return p;
}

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
