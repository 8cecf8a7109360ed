/*
 * Picks a leaf from a request's own words, first by the whole title, then by the rule table.
 * matchUseRules tests object and use words against the title alone and exclusion words against the
 * title plus the context text. A rule that matches must then agree with each declared object. An
 * exclusion word in the texts merely skips its rule, while a conflict after a match ends the
 * search with null, so the order of the table does not change the outcome.
 */
#include "desk/listing/category/use_match.h"

#include <algorithm>
#include <array>
#include <string>

#include "desk/listing/category/identity.h"

namespace kelo::desk {
namespace {

// Columns are leaf, object words, use words, exclusion words. Words match as substrings, so one
// word may satisfy two columns: a title holding 鼠标防滑贴 meets the object word and, through 防滑, the
// use word. A leaf may have several rules, as 102001 does. Keep the array size in step: a missing
// row would become an empty rule, which matches nothing.
constexpr std::array<useRule, 36> kUseRules = {{
    {101215, "提桶器 提水器", "提手 手提 提桶器", "饮用水 配送 含水 送水 桶装纯净水"},
    {101289, "球杆保养蜡 球杆养护蜡 配重螺丝 快牙帽 球杆牙帽", "台球 斯诺克 黑八 撞球", "高尔夫 网球 羽毛球 球杆套装"},
    {101795, "温湿度计 干湿温度表", "室内 房间 婴儿房", "体温 探头配件 保护套 温控开关"},
    {102001, "键帽", "机械键盘 磁轴 键帽套件", "含键盘 键盘套装 拔键器 拔帽器 键帽收纳 键帽清洁 配列整机"},
    {102001, "鼠标贴 鼠标防滑贴", "防滑 吸汗", "含鼠标 鼠标套装 鼠标垫"},
    {101996, "鼠标垫 滑鼠垫", "电竞 办公 玻璃", "鼠标垫收纳 腕托 手托 清洁剂 含鼠标"},
    {101376, "便签 便笺 便利贴", "手撕 可书写 留言 记事", "便签盒 便签架 电子版 数字模板"},
    {101225, "丁腈手套 一次性手套 厨房手套", "餐饮 烘焙 厨房 洗碗", "医用 医疗 灭菌 手套盒 手套架"},
    {101138, "搓澡巾 搓泥手套 搓澡手套", "洗澡 后背 擦背 搓灰", "婴儿 含沐浴露"},
    {101792, "浴袍", "吸水 洗澡 速干", "浴袍带 浴袍腰带 玩偶 娃衣"},
    {101325, "雨鞋套 雨靴套", "防水 防滑 下雨", "鞋套机 鞋套架"},
    {101188, "地漏芯 地漏内芯", "下水道 防返臭 防臭", "清洁剂 疏通剂"},
    {101396, "钥匙扣 钥匙圈", "皮绳 多圈 串链 钥匙链", "钻石 黄金 珠宝 汽车专用 芯片 遥控器套"},
    {101167, "防撞护角 桌角防撞贴", "柜子 桌角 桌子", "婴儿床 汽车"},
    {101152, "床单固定器 被子固定器 被角夹", "床垫 被套 防跑 被罩", "晾晒 晒被架"},
    {101143, "花洒支架 莲蓬头支架 花洒固定座", "喷头挂架 固定 底座 免打孔", "花洒套装 含花洒 含喷头 附莲蓬头 带喷头"},
    {101614, "搓脚板 磨脚石 磨脚器", "老茧 脚后跟 死皮", "替换头 磨头配件 医用"},
    {101215, "除湿补给颗粒 除湿袋 吸湿袋", "房间 衣柜 地下室 宿舍", "相机 药品 食品 包装用 除湿机专用"},
    {101215, "一次性塑料鞋套 一次性鞋套", "家用 防尘 室内", "医用 无菌 鞋套机 雨靴"},
    {100608, "卡包 银行卡套", "男士 男式 男款", "护照包 钱包 手机壳 工牌 挂绳"},
    {101664, "洗发刷 洗头按摩梳", "头皮 洗头 洗发", "电动 宠物 猫咪 狗狗"},
    {100165, "滑雪面罩", "护脸 防风 保暖", "护目镜套装 面罩支架 头盔配件"},
    {101662, "敷脸冷敷 蒸脸敷脸", "面部 毛巾", "含精华 医用 一次性面膜纸"},
    {100279, "手机置物架 手机支架", "追剧 手机固定", "带充电 车载 机车 摩托"},
    {101356, "证件收纳册 文件收纳册", "活页 票据 文件", "护照套 卡套 相册"},
    {101379, "造景贴纸 场景贴画", "堆叠 贴画 手帐", "电子版 打印文件 胶带机"},
    {101187, "劳保护膝 工作护膝 保护膝盖", "瓦工 焊工 贴砖", "康复 医用 运动护膝"},
    {101187, "劳保耳塞", "工作 降噪 隔音", "游泳 防水 婴童 儿童 罩耳 耳罩"},
    {101256, "挂盆神器 脸盆挂钩", "挂钩 挂盆", "含脸盆 脸盆套装"},
    {100264, "洗鞋刷 鞋刷子", "刷鞋 鞋清洁", "电动 鞋刷替换头"},
    {101370, "水彩画袋 绘画袋 美术绘画袋", "画袋 画板 画纸", "含画板 含画材 颜料套装"},
    {101252, "警示牌 标识牌 提示牌", "内有猛犬 禁止入内 闲人免进", "交通标志 车贴"},
    {101262, "洗衣粉收纳盒 洗衣粉专用收纳盒 洗衣粉密封罐", "储存罐 密封 收纳", "含洗衣粉 附洗衣粉"},
    {100446, "刮舌板 舌苔刷", "口腔 清洁 去口气", "电动牙刷 牙刷套装 医用"},
    {101143, "足浴袋 泡脚袋", "桶膜 内衬 桶袋 塑料袋", "中药 茶包 艾草 滤袋"},
    {101997, "鼠标收纳包 鼠标盒", "收纳包 便携 保护盒", "带鼠标 含鼠标 鼠标套装"},
}};

// A declaration holding one of these lists several objects, which no single
// rule can settle.
constexpr std::array<std::string_view, 8> kListMarks = {"+", "＋", "/", "、", "，", ",", ";", "；"};

// The smallest path of a settled leaf: a root alone is no listing category.
constexpr size_t kMinRulePathLength = 2;

bool holdsListMark(std::string_view text) {
  for (std::string_view m : kListMarks)
    if (text.find(m) != std::string_view::npos) return true;
  return false;
}

// Whether a declaration agrees with the rule: no exclusion word, a single
// object, and that object the rule's leaf or one of its object words.
bool declarationFits(const leafCatalog& catalog, const useRule& rule, const std::string& declaration) {
  const std::string d = withoutQuantitySuffix(declaration);
  // This comes before the leaf lookup, so a declaration naming the right object still fails when
  // it carries an exclusion word or a list mark.
  if (includesUseTerm(d, rule.exclusionTerms) || holdsListMark(d)) return false;
  return declaredLeaf(catalog, d) == rule.leaf || includesUseTerm(d, rule.objectTerms);
}

std::string contextText(const ClassifyCategoryReq& req) {
  std::string hints;
  for (size_t k = 0; k < req.hints.size(); ++k) hints += (k > 0 ? " " : "") + req.hints[k];
  std::string text = searchCatText(req.description + " " + hints);
  // The blanks are added after normalizing, so no exclusion word can form across the joint between
  // a key and its value.
  for (const auto& [key, value] : req.attrs) text += " " + searchCatText(key) + " " + searchCatText(value);
  return text;
}

}  // namespace

std::span<const useRule> useRules() { return kUseRules; }

bool includesUseTerm(std::string_view text, std::string_view words) {
  size_t i = 0;
  while (i < words.size()) {
    const size_t end = std::min(words.find(' ', i), words.size());
    // An empty word, as two blanks in a row would give, is skipped because it would be found in
    // any text. An empty word list therefore yields false.
    if (end > i && text.find(words.substr(i, end - i)) != std::string_view::npos) return true;
    i = end + 1;
  }
  return false;
}

const catalogLeaf* matchUseRules(const leafCatalog& catalog, std::span<const useRule> rules,
                                 const ClassifyCategoryReq& req) {
  if (req.partialSpecs || req.identity.incomplete) return nullptr;
  const std::string title = searchCatText(req.title);
  // A title that is itself the object name of exactly one leaf skips the rules and their exclusion
  // words. With several leaves, or one the request does not support, the rules still get their
  // turn.
  if (const std::vector<int64_t>* ids = catalog.objectNameLeaves(title); ids != nullptr && ids->size() == 1) {
    const catalogLeaf* leaf = catalog.leaf(ids->front());
    if (leaf != nullptr && !leaf->ambiguous && supportsCrossCategory(catalog, req, *leaf)) return leaf;
  }
  // Context can only veto. An attribute mentioning 拔键器 blocks the 键帽 rule, but 键帽 in the
  // description alone never triggers it.
  const std::string both = title + " " + contextText(req);
  const catalogLeaf* matched = nullptr;
  for (const useRule& rule : rules) {
    if (!includesUseTerm(title, rule.objectTerms) || !includesUseTerm(title, rule.useTerms) ||
        includesUseTerm(both, rule.exclusionTerms))
      continue;
    const catalogLeaf* leaf = catalog.leaf(rule.leaf);
    if (leaf == nullptr || leaf->ambiguous || leaf->node.path.size() < kMinRulePathLength) return nullptr;
    // Compares leaf pointers, so two matching rules of one leaf, such as both of 101187, are no
    // conflict; each still has its declarations checked below.
    if (matched != nullptr && matched != leaf) return nullptr;
    for (const std::string& d : req.identity.declarations)
      if (!declarationFits(catalog, rule, d)) return nullptr;
    matched = leaf;
  }
  return matched;
}

}  // namespace kelo::desk
