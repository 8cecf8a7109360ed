/*
 * Settles each product in one ordered pass and sends what is left to a single shared review. The
 * first loop reads the product, then tries staleness, risk, use rules, use conflict, incomplete
 * specs and lack of options in that order; a hit writes the reason into the product's slot of the
 * answer and ends its turn. Products that pass all of these are queued with their slot number. One
 * call to reviewAbstentions then answers the queue, and the last loop copies each answer back by
 * that number.
 */
#include "desk/listing/category/bulk_review.h"

#include <array>

#include "common/base/text.h"
#include "desk/listing/category/batch.h"
#include "desk/listing/category/candidates.h"
#include "desk/listing/category/guidance.h"
#include "desk/listing/category/identity.h"
#include "desk/listing/category/review.h"

namespace kelo::desk {

namespace {

constexpr std::string_view kBadID = "商品编号无效";
constexpr std::string_view kStale = "商品资料已更改，请重新分类";
constexpr std::string_view kShopRisk = "命中店铺风险词，请先做商品上传前检测";
constexpr std::string_view kRuleFits = "实物及用途与官方类目相符";
constexpr std::string_view kRuleKeeps = "实物及用途支持保留原类目";
constexpr std::string_view kPartial = "规格未能完整确认，请按实物核对";
constexpr std::string_view kNoOptions = "未找到与实物相符的官方候选";
constexpr std::string_view kReviewed = "复核已匹配官方候选";
constexpr std::string_view kUnsettled = "资料不足以确认具体官方类目";

constexpr std::string_view kBulkRiskWords = "电子烟 雾化棒 果味吸棒 清凉替代棒 香烟 烟灰缸 烟丝 烟叶 匕首 仿真枪";

// Car stickers may stay in the saved decal leaf the rule would move them from.
constexpr int64_t kCarStickerLeaf = 102429;
constexpr int64_t kKeptDecalLeaf = 101435;

// The first number is the leaf id that a match proposes. The array size is written out, so it must
// change with the rows: too few rows would leave default rules at the end.
constexpr std::array<useRule, 19> kBulkUseRules = {{
    {101258, "钥匙收纳", "磁吸 摆件", "壁挂 钥匙圈 钥匙扣 挂墙"},
    {101355, "日历 台历 桌历", "翻页 桌面 日期", "日历架 日历贴 数字模板 万年历机芯"},
    {100153, "眼镜架 眼镜托", "木雕 眼镜收纳 动物造型", "镜框 镜腿 替换镜片"},
    {102429, "汽车贴纸 车贴", "汽车 划痕遮挡", "贴纸刮板 改色膜工具"},
    {102494, "电动车手把 摩托车手把 电瓶车手把", "挡风 保暖手套", "触屏 骑行半指 车把加热器"},
    {100167, "耳罩 耳套", "防寒耳套 保暖耳暖 毛绒耳罩", "儿童 婴儿 耳机 隔音 降噪"},
    {101258, "笔筒", "桌面 摆件 收纳笔", "蓝牙 可播放 扬声器 带音箱"},
    {100145, "发带 发箍", "发饰 针织发带", "护具 汗带 导汗"},
    {100062, "袜子 长筒袜", "男士 男款 男女", "女款专用 女童 男童 婴儿 袜夹"},
    {100601, "洗鞋泡腾片 洗鞋除臭", "白鞋 泡腾片 清洁", "泡腾片盒 洗鞋机"},
    {101396, "钥匙扣 钥匙圈", "毛绒小羊 钥匙链", "包链配件 替换扣 不含钥匙扣"},
    {101402, "整蛊玩具 整人玩具", "套娃 套盒 搞怪", "模型文件 打印图纸"},
    {101812, "衣物香氛喷雾 衣物芳香剂", "衣物 奶香", "空瓶 分装瓶 含扩香瓶"},
    {101823, "钓鱼剪刀 鱼线剪 铅皮剪刀", "钓鱼 鱼线 铅皮", "剪刀套 刀鞘 替换刃"},
    {100137, "刮痧板 刮痧按摩板", "全身 肩颈 背部", "电动 医用 精油套装"},
    {101838, "天幕吸盘 帐篷吸盘", "车顶吸盘 帐篷 露营", "家用挂衣 不含吸盘"},
    {101681, "宠物专用沙发 宠物沙发 狗沙发", "防猫抓 防水 猫窝 狗窝", "沙发套 沙发罩 沙发垫 人宠共用"},
    {101478, "倒车镜 后视镜 反光镜", "龟王款 摩托车 电摩", "轿车 汽车后视镜 自行车 镜片贴 镜杆 延长杆 后视镜套"},
    {100922, "宠物粮食专用干燥剂 猫粮干燥剂 狗粮干燥剂", "防潮 吸湿 硅胶", "可食用 粮食套装 附猫粮 附狗粮"},
}};

// A slash, question mark or hash inside an id would change the path or query of the request made
// for it.
bool badID(const std::string& id) { return id.empty() || id.find_first_of("/?#") != std::string::npos; }

CategoryNode nodeOf(const catalogLeaf& leaf) { return leaf.node; }

// A review row waiting for its answer.
struct Queued {
  // Position in the inputs, which is also the position in the answers and the review results.
  size_t choice;
  catalogReviewRow row;
};

}  // namespace

std::span<const useRule> bulkUseRules() { return kBulkUseRules; }

// The risk review gets the title as given; only the shop's word list is checked against the folded
// title.
std::string bulkRiskReason(std::string_view title) {
  std::string risk = categoryRiskReview(title);
  if (!risk.empty()) return risk;
  if (includesUseTerm(searchCatText(title), kBulkRiskWords)) return std::string(kShopRisk);
  return "";
}

std::vector<bulkCategoryChoice> prepareBulkCategoryChoices(const leafCatalog& catalog,
                                                           const std::vector<bulkCategoryInput>& inputs,
                                                           const ChatFunction& chat, const BackendCall& backend) {
  // An oversized call still gets one choice per input, but with empty id and reason, and no
  // product is read.
  std::vector<bulkCategoryChoice> out(inputs.size());
  if (inputs.size() > kBulkChoiceLimit) return out;
  std::vector<Queued> queued;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const bulkCategoryInput& in = inputs[i];
    bulkCategoryChoice& c = out[i];
    c.id = in.id;
    if (badID(in.id)) {
      c.reason = std::string(kBadID);
      continue;
    }
    Result<desktopProduct> p = readDesktopProduct(backend, in.id, "?categoryReview=2");
    if (!p.ok()) {
      c.reason = p.status().message();
      continue;
    }
    // An empty key from the page skips the comparison, but a reply without a key still counts as
    // stale. The choice then carries no review key, since that is filled in only below.
    if (p->id != in.id || p->categoryReviewKey.empty() ||
        (!in.reviewKey.empty() && in.reviewKey != p->categoryReviewKey)) {
      c.stale = true;
      c.reason = std::string(kStale);
      continue;
    }
    c.reviewKey = p->categoryReviewKey;
    ClassifyCategoryReq req = categoryRequest(*p);
    req.savedID = priorCategoryID(catalog, p->attributes.categoryId, p->attributes.categoryName);
    req.identity = identifyProduct(catalog, req);

    // Must stay ahead of the use rules, or a risky title that also fits a rule would be given a
    // node.
    if (std::string risk = bulkRiskReason(req.title); !risk.empty()) {
      c.reason = std::move(risk);
      continue;
    }
    if (const catalogLeaf* leaf = matchUseRules(catalog, kBulkUseRules, req)) {
      const catalogLeaf* kept = catalog.leaf(kKeptDecalLeaf);
      // With saved leaf 101435 and a match on 102429, the proposal becomes 101435, so the test
      // below sees equal ids and gives the "keep" reason.
      if (leaf->id() == kCarStickerLeaf && req.savedID == kKeptDecalLeaf && kept != nullptr) leaf = kept;
      c.node = nodeOf(*leaf);
      c.reason = std::string(leaf->id() == req.savedID ? kRuleKeeps : kRuleFits);
      continue;
    }
    if (std::string conflict = categoryUseConflict(req.title); !conflict.empty()) {
      c.reason = std::move(conflict);
      continue;
    }
    if (req.partialSpecs || req.identity.incomplete) {
      c.reason = std::string(kPartial);
      continue;
    }
    // Trimmed only now, so the use rules above still saw the full description.
    req.description = categoryEvidence(req.description);
    req.objectSummary = req.identity.name;
    catalogInput input;
    // Rows count from 1 over all inputs: if the second of three inputs is settled above, the queue
    // holds rows 1 and 3.
    input.row = static_cast<int64_t>(i) + 1;
    input.req = req;
    catalogReviewRow row = reviewRow(catalog, {}, input);
    if (row.options.empty()) {
      c.reason = std::string(kNoOptions);
      continue;
    }
    queued.push_back({i, std::move(row)});
  }
  if (queued.empty()) return out;

  std::vector<catalogReviewRow> rows;
  // Copied, not moved, because the last loop still needs each row's request.
  for (const Queued& q : queued) rows.push_back(q.row);
  // Sized by inputs rather than by queue, since results are read back by input position.
  std::vector<ClassifyCategoryResp> results(inputs.size());
  reviewAbstentions(catalog, rows, results, chat);
  for (const Queued& q : queued) {
    ClassifyCategoryResp& r = results[q.choice];
    protectSavedCategory(catalog, r, q.row.req);
    const catalogLeaf* leaf = r.categoryId > 0 ? catalog.leaf(r.categoryId) : nullptr;
    bulkCategoryChoice& c = out[q.choice];
    // A node is given only if every test passes; otherwise it stays empty and the reviewer's own
    // text, if there is some, becomes the reason.
    if (leaf != nullptr && !leaf->ambiguous && !leaf->catchAll() && !r.needsReview &&
        !wrongCategoryObject(searchCatText(q.row.req.title), *leaf)) {
      c.node = nodeOf(*leaf);
      c.reason = std::string(kReviewed);
    } else {
      const std::string raw = trim(r.raw);
      c.reason = raw.empty() ? std::string(kUnsettled) : raw;
    }
  }
  return out;
}

}  // namespace kelo::desk
