// A bag product shared by the screening benchmarks: two tiers, 200 models,
// six attributes and a description of about 3 KB.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "back/library/product.h"

namespace kelo::bench {

// Built from constants without randomness, so every run and each benchmark that uses it works on
// the same product.
inline Product bagProduct() {
  // The description picks its next line by its own byte length modulo 5. Editing one line
  // therefore also changes which lines follow, and with them the text that is measured.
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
  // Crosses 10 colours with 20 sizes. Each tierIndex holds the positions of its two options, and
  // the sku number c * 20 + s is unique: colour 3 with size 4 gives BAG-64.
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

}  // namespace kelo::bench
