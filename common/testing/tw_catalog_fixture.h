// A small Taiwan catalog with the marketplace's irregular names, and stored
// paths of the shipped one, for the tests of the parser and of the findings.
// Thread-safe: constants, and a catalog decoded once.
#pragma once

#include <string>
#include <string_view>

#include "common/catalog/tw_catalog.h"

namespace kelo::testing {

// Carries the marketplace's irregular forms: " / " and "/ " inside names, a
// line feed, "／" in a top-level name, plus refused leaves and subtrees and a
// look-alike of a refused subtree that is not one.
inline constexpr std::string_view kSmallCatalog = R"({"leafCount": 11, "rows": [
  [-1,0,"保健",true], [-2,-1,"保健食品、營養品",true],
  [-3,0,"男鞋",true],
  [-4,0,"家用電器",true], [-5,-4,"居安與家用零件",true],
  [-6,0,"居家生活",true], [-7,-6,"鍋具、餐廚／烘焙／咖啡用具、廚房收納",true],
  [-8,0,"母嬰用品",true],
  [-9,0,"時尚配件",true], [-10,-9,"珠寶 / 貴金屬",true],
  [-11,0,"寵物",true], [-12,-11,"寵物食品",true], [-13,-11,"寵物食品器具",true],
  [-14,0,"美食、伴手禮",true], [-15,-14,"零食",true],
  [-16,0,"汽機車百貨／交通用品",true], [-17,-16,"汽機車美容用品",true],
  [100003,-2,"順暢保養食品",false],
  [100065,-3,"懶人鞋/ 穆勒鞋",false],
  [100155,-10,"黃金 / 鉑金 / K金",false],
  [100213,-5,"電源插座/\n延長線",false],
  [100660,-15,"餅乾",false],
  [100906,-12,"狗飼料",false],
  [100930,-13,"碗",false],
  [101236,-7,"打火機與相關配件",false],
  [101728,-8,"玩具/運動、戶外玩具/聲光玩具槍",false],
  [102612,-17,"輪胎及鋁圈保養用品",false],
  [102612,-17,"輪胎及鋁圈保養用品",false],
  [100007,-2,"其他",false]
]})";

inline const TwListingNames& smallCatalog() {
  static const TwListingNames names = [] {
    Result<TwListingNames> r = parseTwCatalog(kSmallCatalog);
    return r.ok() ? *r : TwListingNames{};
  }();
  return names;
}

inline const std::string kHealth = "保健/保健食品、營養品/順暢保養食品";
inline const std::string kLoafer = "男鞋/懶人鞋/ 穆勒鞋";
inline const std::string kLighter = "居家生活/鍋具、餐廚／烘焙／咖啡用具、廚房收納/打火機與相關配件";
inline const std::string kToyGun = "母嬰用品/玩具/運動、戶外玩具/聲光玩具槍";
inline const std::string kGold = "時尚配件/珠寶 / 貴金屬/黃金 / 鉑金 / K金";

}  // namespace kelo::testing
