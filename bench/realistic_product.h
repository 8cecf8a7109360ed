// A product as sellers' libraries hold them: 10–20 images, a 1,000–2,000
// character Chinese description, 20–60 SKUs over two variations, collected
// source texts and before-edit texts; about 22 KB in "products.json". Shared by
// the library benchmarks and the fixture tool, so every figure is over one form.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "back/library/product.h"

namespace kelo::bench {

// Deterministic in `n`: the same n gives the same product (id included).
inline Product realisticProduct(uint64_t n, const std::string& owner = "seller") {
  static const char* const kPhrases[] = {
      "大容量旅行包，防水耐磨，适合短途出差与健身使用。",   "材质采用优质牛津布与涤纶内衬，拉链顺滑不卡顿。",
      "温馨提示：颜色以实物为准，显示器不同可能存在色差。", "赠送收纳袋一个，另附行李牌，送礼自用两相宜。",
      "加厚底部设计，耐压抗摔，长期使用也不易变形。",       "多隔层分区收纳，衣物鞋子分开放，整洁有序。",
      "肩带可调节长度，背负舒适，减轻肩部压力。",           "出货前逐件检查，七天无理由退换，售后无忧。",
  };
  static const char* const kColours[] = {"奶茶", "咖啡", "巧克力", "黑色", "灰色",
                                         "藏青", "米白", "军绿",   "酒红", "卡其"};
  // The multiplication spreads neighbouring n far apart, and the +1 gives n = 0 a non-zero state:
  // shifts and xors would keep a zero state at zero for good.
  uint64_t s = n * 0x9E3779B97F4A7C15ull + 1;
  // Captures the state by reference, so every draw depends on those before it. Adding, removing or
  // reordering a call changes the later random fields for the same n. mod must not be 0.
  auto next = [&s](uint64_t mod) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    return s % mod;
  };
  char id[40];
  // 36 characters and the terminator fit the buffer. n = 255 gives
  // 00000000-0000-4000-8000-0000000000ff.
  std::snprintf(id, sizeof id, "%08llx-0000-4000-8000-%012llx", static_cast<unsigned long long>(n >> 32),
                static_cast<unsigned long long>(n & 0xffffffffffffull));
  Product p;
  p.id = id;
  p.owner = owner;
  p.source = {"shopee", std::to_string(20000000000ull + n), "https://shopee.tw/product/1/" + std::to_string(n),
              "旗舰店" + std::to_string(n % 97)};
  p.name = "大容量旅行包 男女手提行李袋 短途出差健身包 款" + std::to_string(n);
  // Whole phrases are appended until the target is reached, so the text may run past it by less
  // than one phrase.
  const size_t descChars = 1000 + next(1001);  // code points, three bytes each
  while (p.description.size() < descChars * 3) p.description += kPhrases[next(8)];
  // 199.00 to 998.99.
  p.price = 199 + static_cast<double>(next(80000)) / 100;
  p.currency = "TWD";
  p.stock = 100 + static_cast<int64_t>(next(900));
  std::vector<std::string> images;
  const size_t imageCount = 10 + next(11);
  for (size_t i = 0; i < imageCount; ++i)
    images.push_back("https://cf.shopee.tw/file/tw-11134207-7r98o-" + std::to_string(n) + "-" + std::to_string(i));
  p.images = images;
  p.originalImages = images;
  const size_t colours = 2 + next(5);                  // 2..6
  // The +1 makes up for the integer division: 45 drawn with 4 colours gives 12 sizes, hence 48
  // models.
  const size_t sizes = (20 + next(41)) / colours + 1;  // 20..60 SKUs in all
  std::vector<std::string> colourNames, sizeNames, colourImages;
  for (size_t c = 0; c < colours; ++c) {
    colourNames.push_back(kColours[c]);
    // There are at least 10 images and at most 6 colours, so each colour gets its own image.
    colourImages.push_back(images[c % images.size()]);
  }
  for (size_t z = 0; z < sizes; ++z) sizeNames.push_back("尺码" + std::to_string(18 + z) + "寸");
  // Colour comes first and size second; model names and tierIndex below rely on this order.
  p.variations = std::vector<Variation>{{"颜色", colourNames, colourImages}, {"尺寸", sizeNames, {}}};
  // Creates the empty list that the loop fills through the arrow.
  p.models.emplace();
  for (size_t c = 0; c < colours; ++c) {
    for (size_t z = 0; z < sizes; ++z) {
      Model m;
      m.name = colourNames[c] + "," + sizeNames[z];
      m.price = p.price + static_cast<double>(z);
      m.stock = static_cast<int64_t>(next(200));
      // The number equals the model's position in the list, so it is unique within the product:
      // with 12 sizes, c = 2 and z = 3 give 27.
      m.sku = "BAG-" + std::to_string(n) + "-" + std::to_string(c * sizes + z);
      m.image = colourImages[c];
      m.tierIndex = std::vector<int64_t>{static_cast<int64_t>(c), static_cast<int64_t>(z)};
      p.models->push_back(std::move(m));
    }
  }
  p.attributes.brand = "无品牌";
  p.attributes.categoryId = std::to_string(100000 + next(900));
  p.attributes.categoryName = "旅行包";
  p.attributes.categoryPath = std::vector<std::string>{"箱包", "旅行用品", "旅行包"};
  p.attributes.attrs = std::map<std::string, std::string>{
      {"材质", "牛津布"}, {"产地", "广东"}, {"风格", "简约"}, {"容量", "40L"}, {"闭合方式", "拉链"}};
  p.weight = {"1.2", 1};
  p.dimension = {"40", "25", "20"};
  p.shipping = {3, false};
  // Every phrase is whole three-byte characters, so byte cuts at multiples of
  // three stay valid UTF-8.
  SourceReview review;
  review.fields = {{"title", p.name}, {"description", p.description}, {"sourceCategory", "箱包>旅行包"}};
  for (size_t c = 0; c < colours; ++c) review.fields.push_back({"variation", colourNames[c]});
  // The description has at least 3,000 bytes, so this is always a real cut, to 500 characters.
  review.beforeEdit = {{"title", p.name + " 原标题"}, {"description", p.description.substr(0, 1500)}};
  p.collectedRisk = review;
  char created[40];
  // Days stop at 28, so the date exists in any month. n = 1500 gives 2026-01-17T12:02:01+08:00;
  // times do not rise steadily with n.
  std::snprintf(created, sizeof created, "2026-%02llu-%02lluT%02llu:%02llu:%02llu+08:00",
                static_cast<unsigned long long>(1 + n % 12), static_cast<unsigned long long>(1 + n % 28),
                static_cast<unsigned long long>(n % 24), static_cast<unsigned long long>(n / 24 % 60),
                static_cast<unsigned long long>(n / 1440 % 60));
  p.createdAt = created;
  p.updatedAt = created;
  return p;
}

}  // namespace kelo::bench
