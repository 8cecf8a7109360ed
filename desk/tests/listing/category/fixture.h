// A small catalog in row form for the category tests: the leaves the rules
// and edge cases name (real names and ids where they are known, test-only
// ones otherwise; none of it ships), an ambiguous pair, and a row that claims
// children but has none. Thread-safe: constants, and catalogs built once.
#pragma once

#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "desk/listing/category/catalog.h"

namespace kelo::desk::testing {

inline const std::vector<TwCatalogRow>& fixtureRows() {
  static const std::vector<TwCatalogRow> rows = {
      {-1, 0, "保健", true},
      {-2, -1, "保健食品、營養品", true},
      {-3, -1, "醫療器材", true},
      {-4, -1, "按摩紓壓", true},
      {-5, 0, "相機&空拍機", true},
      {-6, -5, "相機配件", true},
      {-7, 0, "居家生活", true},
      {-8, -7, "浴室用品", true},
      {-9, -7, "清潔用品", true},
      {-10, -7, "傢俱", true},
      {-11, -7, "廚房用品", true},
      {-12, -7, "五金修繕", true},
      {-13, -7, "空分類", true},  // claims children, has none
      {-14, 0, "女生包包", true},
      {-15, -14, "錢包", true},
      {-16, 0, "男生包包", true},
      {-17, -16, "男用錢包", true},
      {-18, 0, "美妝保養", true},
      {-19, -18, "面部保養", true},
      {-20, -18, "香水", true},
      {-21, 0, "旅行相關用品", true},
      {-22, 0, "電腦與周邊配件", true},
      {-23, -22, "鍵盤與滑鼠", true},
      {-24, 0, "母嬰用品", true},
      {-25, -24, "嬰兒服飾", true},
      {-26, -24, "嬰兒衛浴", true},
      {-27, 0, "汽機車百貨／交通用品", true},
      {-28, -27, "車內周邊百貨", true},
      {-29, 0, "家用電器", true},
      {-30, -29, "美髮家電", true},
      {-31, 0, "測試用品", true},
      {100003, -2, "順暢保養食品", false},
      {100005, -2, "乳清蛋白、運動能量補給品", false},
      {100007, -2, "其他", false},
      {100171, -4, "泡腳機/足浴桶", false},
      {100332, -21, "旅行盥洗組/旅行分裝罐", false},
      {100342, -15, "長夾", false},
      {100423, -3, "體溫計", false},
      {100500, -6, "相機包&保護套", false},
      {100608, -17, "卡包", false},
      {100612, -17, "長夾", false},
      {100661, -20, "香水、香氛", false},
      {100898, -19, "面膜", false},
      {101002, -26, "兒童馬桶、學習便器", false},
      {101010, -25, "口水巾、圍兜", false},
      {101131, -8, "馬桶、馬桶蓋", false},
      {101135, -8, "浴缸、泡澡桶", false},
      {101137, -8, "蓮蓬頭", false},
      {101140, -8, "沐浴椅、馬桶椅", false},
      {101143, -8, "浴室置物架", false},
      {101171, -10, "椅子", false},
      {101175, -10, "其他", false},
      {101205, -9, "臉盆、泡腳桶", false},
      {101207, -9, "垃圾桶", false},
      {101208, -9, "垃圾袋", false},
      {101211, -9, "衛生紙、廚房紙巾", false},
      {101212, -9, "廁所用紙", false},
      {101213, -9, "衛生紙收納", false},
      {101225, -11, "圍裙、廚房用手套", false},
      {101423, -10, "座椅及座椅套", false},
      {101665, -30, "吹風機", false},
      {101798, -12, "鉗子", false},
      {101996, -23, "滑鼠墊", false},
      {101998, -23, "滑鼠", false},
      {101999, -23, "鍵盤", false},
      {102001, -23, "鍵帽", false},
      {102519, -28, "座椅及座椅套", false},
      {102600, -31, "重複品項", false},  // the ambiguous pair
      {102601, -31, "重複品項", false},
  };
  return rows;
}

// The rows (and any extra ones after them) as a catalog document, the form
// the program compiles in; it also passes the backend's parseTwCatalog.
inline std::string fixtureDocument(std::span<const TwCatalogRow> extra = {}) {
  json::Value rows = json::Value::array();
  std::set<int64_t> leaves;
  auto add = [&](const TwCatalogRow& r) {
    rows.push_back(json::Value::array({r.id, r.parentId, r.name, r.hasChildren}));
    if (!r.hasChildren) leaves.insert(r.id);
  };
  for (const TwCatalogRow& r : fixtureRows()) add(r);
  for (const TwCatalogRow& r : extra) add(r);
  json::Value doc = {{"leafCount", leaves.size()}, {"rows", rows}};
  return json::marshalOrEmpty(doc);
}

// The catalog of fixtureDocument(), built once.
inline const leafCatalog& fixtureCatalog() {
  static const leafCatalog catalog = leafCatalog::fromDocument(fixtureDocument());
  return catalog;
}

}  // namespace kelo::desk::testing
