/*
 * Gathers the listing findings of one product and, separately, counts live products by owner and
 * title key. Validation runs its rules in a fixed order, and each rule appends to one shared
 * vector without stopping the rest, so a single pass reports several problems at once. The number
 * of effective dimensions is worked out once and handed to both price rules, which keeps them
 * agreed on whether the product has variants. The title count copies its references under the
 * store lock, then builds the keys from that copy.
 */
#include "back/upload/upload_validate.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "back/library/store.h"
#include "back/risk/catalog_findings.h"
#include "back/risk/risk_review.h"
#include "back/upload/listing_repair.h"
#include "back/upload/upload_failures.h"
#include "common/base/text.h"

namespace kelo {

namespace {

UploadIssue issue(std::string_view level, std::string message) {
  UploadIssue i;
  i.level = std::string(level);
  i.message = std::move(message);
  return i;
}
UploadIssue error(std::string message) { return issue(kLevelError, std::move(message)); }
UploadIssue warn(std::string message) { return issue(kLevelWarn, std::move(message)); }

bool blankText(std::string_view s) { return trimView(s).empty(); }

// Picks the level at which price and stock are judged. Without dimensions the first model stands
// for the product, and any further models are not looked at; with dimensions but no models the
// product's own values are used; otherwise each model is judged by itself.
void priceAndStock(const Product& p, size_t dims, std::vector<UploadIssue>& out) {
  static constexpr std::string_view kPrice = "价格无效（须大于 0）";
  static constexpr std::string_view kNegative = "库存不能为负";
  static constexpr std::string_view kZero = "库存为 0，上架后将显示售罄";
  const bool hasModels = p.models && !p.models->empty();
  // Price and stock are tested independently, so a price of 0 with a stock of 0 yields both an
  // error and a warning.
  auto plain = [&](double price, int64_t stock, std::string_view priceMessage) {
    if (price <= 0) out.push_back(error(std::string(priceMessage)));
    if (stock < 0)
      out.push_back(error(std::string(kNegative)));
    else if (stock == 0)
      out.push_back(warn(std::string(kZero)));
  };
  if (dims == 0) {
    if (hasModels)
      plain(p.models->front().price, p.models->front().stock, kPrice);
    else
      plain(p.price, p.stock, kPrice);
    return;
  }
  if (!hasModels) return plain(p.price, p.stock, "价格无效（多规格商品无 SKU，将用商品级价格，须大于 0）");
  for (size_t i = 0; i < p.models->size(); ++i) {
    const Model& m = (*p.models)[i];
    // An unnamed model is labelled by position counted from 1, so index 0 appears as number 1.
    std::string label = blankText(m.name) ? fmt::format("第 {} 个规格组合", i + 1) : "规格组合「" + m.name + "」";
    if (m.price <= 0) out.push_back(error(label + std::string(kPrice)));
    if (m.stock < 0)
      out.push_back(error(label + "库存为负"));
    else if (m.stock == 0)
      out.push_back(warn(label + "库存为 0（售罄）"));
  }
}

void priceSpread(const Product& p, size_t dims, std::vector<UploadIssue>& out) {
  if (dims == 0 || !p.models || p.models->size() < 2) return;
  bool any = false;
  double low = 0, high = 0;
  for (const Model& m : *p.models) {
    // Prices of zero or below already have their own error and would distort the minimum: for 0,
    // 10 and 60 the comparison is 10 against 60.
    if (m.price <= 0) continue;
    // The flag makes the first valid price set both bounds; with the initial 0 alone, no positive
    // price could ever lower the minimum.
    if (!any || m.price < low) low = m.price;
    if (!any || m.price > high) high = m.price;
    any = true;
  }
  if (!any || !priceSpreadTooWide(high, low)) return;
  out.push_back(warn(fmt::format(
      "SKU 价格差超过 5 倍（最低 {:.2f} / 最高 {:.2f}），加入队列时自动抬高过低的规格价，保留最高价", low, high)));
}

}  // namespace

std::vector<UploadIssue> validateProduct(const Product& p) {
  std::vector<UploadIssue> out;
  const std::string name = stripFailSuffix(p.name);
  if (name.empty())
    out.push_back(error("商品名称为空"));
  else if (countCodePoints(name) > 120)
    out.push_back(warn("商品名称超过 120 字，上架时将被截断"));

  for (UploadIssue& i : listingCategoryIssues(p.attributes)) out.push_back(std::move(i));

  size_t images = 0;
  if (p.images)
    for (const std::string& img : *p.images)
      if (!blankText(img)) ++images;
  if (images == 0)
    out.push_back(error("无商品图片（虾皮主图必填）"));
  else if (images >= 10)
    out.push_back(warn("图片超过 9 张，上架时只取前 9 张"));

  if (blankText(p.description)) out.push_back(warn("描述为空，上架时将用商品名兜底"));

  const size_t dims = effectiveDims(p).size();
  if (dims > 2)
    out.push_back(
        error(fmt::format("规格维度超过 2 个（虾皮最多 2 阶规格），当前 {} 个。请在编辑页核对每个 SKU "
                          "的组合名称与选项。合并后最多 99 个 SKU，每个选项最多 20 字位。",
                          dims)));
  if (p.variations)
    for (const Variation& v : *p.variations)
      if (!blankText(v.name) && (!v.options || v.options->empty()))
        out.push_back(warn("规格维度「" + v.name + "」没有选项，上架时将被忽略"));

  priceAndStock(p, dims, out);

  for (UploadIssue& i : productRiskIssues(p)) out.push_back(std::move(i));

  if (size_t c = countCodePoints(p.description); c > 3000)
    out.push_back(warn(fmt::format("描述超过 3000 字（当前 {} 字），虾皮上架可能失败，建议精简", c)));

  priceSpread(p, dims, out);
  return out;
}

std::string normalizeTitleForDup(std::string_view name) {
  std::string stripped = stripFailSuffix(name);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(stripped);
  // The root locale keeps keys the same on every host; Turkish rules, for example, would lower "I"
  // to a dotless letter.
  u.toLower(icu::Locale::getRoot());
  icu::UnicodeString collapsed;
  bool inSpace = false;
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    // Advances by one or two UTF-16 units, so a surrogate pair is never split.
    i += U16_LENGTH(c);
    if (u_isUWhiteSpace(c)) {
      inSpace = true;
      continue;
    }
    // A blank is written only once a later character follows existing text, which drops leading
    // and trailing space: "  Red   Cup " becomes "red cup".
    if (inSpace && !collapsed.isEmpty()) collapsed.append(UChar(' '));
    inSpace = false;
    collapsed.append(c);
  }
  std::string out;
  collapsed.toUTF8String(out);
  return out;
}

TitleCounts TitleDupCounts(Store& store) {
  std::vector<ProductRef> live = store.WithLock([](LockedStore& l) {
    std::vector<ProductRef> refs;
    refs.reserve(l.products().size());
    for (const ProductRef& p : l.products())
      if (p.deletedAt().empty()) refs.push_back(p);
    return refs;
  });
  TitleCounts counts;
  for (const ProductRef& p : live) {
    std::string key = normalizeTitleForDup(p.name());
    // Products whose title reduces to nothing are left out, so they don't count as duplicates of
    // one another.
    if (!key.empty()) ++counts[p.owner()][key];
  }
  return counts;
}

}  // namespace kelo
