// A synthetic Taiwan category table the size of the marketplace's full list,
// for the desktop's benchmarks; generated here and never shipped: 30 roots,
// 299 more inner nodes two to four levels deep, 2,088 leaves named from a pool
// of common characters, some with "、" between two object words.
// Thread-safe: the rows are built once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/catalog/tw_catalog.h"

namespace kelo::benchdata {

using kelo::TwCatalogRow;

inline constexpr int kRoots = 30;
inline constexpr int kInner = 329;
inline constexpr int kLeaves = 2088;

inline const std::u32string kPool =
    U"收納架袋盒墊套組用品電器廚房浴室衛生紙巾清潔保養食品營養運動戶外女生男生包包衣著鞋子手機平板周邊配件家居"
    U"生活寵物玩具嬰兒童裝汽車機車百貨零件美妝香水面膜鍵盤滑鼠耳機喇叭相機鏡頭腳架燈具桌椅沙發床墊枕頭棉被毛巾"
    U"牙刷梳子鏡子雨傘背包錢包手錶眼鏡帽子圍巾手套襪子內衣睡衣外套褲子裙子洋裝";

inline std::string utf8(char32_t c) {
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

inline std::string word(Lcg& r, int minLen, int maxLen) {
  const int len = minLen + static_cast<int>(r.next() % static_cast<uint32_t>(maxLen - minLen + 1));
  std::string out;
  for (int i = 0; i < len; ++i) out += utf8(kPool[r.next() % kPool.size()]);
  return out;
}

inline const std::vector<TwCatalogRow>& syntheticRows() {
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

}  // namespace kelo::benchdata
