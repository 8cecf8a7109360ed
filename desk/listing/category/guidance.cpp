/*
 * Local word rules that steer the classifier: titles that need a person, a table of product kinds
 * with the leaves they point to, and the short evidence text taken from a description. Matching is
 * by substring on text normalised with searchCatText. detectKind picks at most one row of the
 * table, and addKindSuggestions, needsCloserLook and needsContents then act on that row. The
 * tables are built on first use, kept for the process and not changed afterwards, so pointers to
 * their rows stay valid.
 */
#include "desk/listing/category/guidance.h"

#include <re2/re2.h>

#include <algorithm>

#include "common/base/re2_options.h"
#include "common/base/text.h"
#include "common/text/html_entities.h"
#include "desk/listing/category/identity.h"

namespace kelo::desk {
namespace {

using Terms = std::vector<std::string_view>;

// Each row gives title terms, context terms, exclusions, the focus text, candidate leaves and a
// direct leaf, 0 for none. Terms are compared with normalised text but are not normalised
// themselves, so a new one must be spelled the way searchCatText leaves it. Two matching rows
// cancel each other, so exclusions have to keep neighbouring kinds apart. A word may stand in both
// the title and the context list, as 垃圾夹 does; a title with it then meets both conditions.
const std::vector<productKind>& kindTable() {
  static const std::vector<productKind>* kinds = new std::vector<productKind>{
      {{"便签", "便利贴", "便笺", "便条纸"},
       {"手撕", "纸雕", "留言", "可书写", "记事", "便签纸"},
       {"便签盒", "便签架", "便签夹", "数字模板", "电子版"},
       "可撕下书写的纸张按便签核对；景区、文创、纪念礼物描述的是图案和销售场景。",
       {101376},
       0},
      {{"鼠标垫", "滑鼠垫"},
       {"电竞", "办公", "玻璃", "桌面"},
       {"鼠标垫清洁", "鼠标垫收纳", "含鼠标", "带鼠标套装", "键盘手托", "腕托"},
       "按供鼠标移动的垫面核对，玻璃是材质，电竞酒店是场景。",
       {101996},
       0},
      {{"马桶刷", "厕所刷"},
       {"清洁", "刷毛", "底座", "死角"},
       {"替换头", "刷头配件", "疏通器", "皮搋", "马桶吸"},
       "按清洗马桶的刷具核对，看看包装内有什么。",
       {101201},
       0},
      {{"猫窝", "狗窝", "宠物睡垫", "宠物床"},
       {"保暖", "宠物垫", "睡垫", "睡床"},
       {"窝套", "罩", "替换", "围栏", "板房", "猫屋", "狗屋", "笼子"},
       "按供宠物睡卧的成品软床、睡垫核对。",
       {101681},
       0},
      {{"标识牌", "警示牌", "提示牌"},
       {"内有猛犬", "禁止入内", "闲人免进"},
       {"车贴", "车标", "路标", "交通标志"},
       "场所警示牌可核对居安防护分支，请确认适用场所后再保存。",
       {},
       101252},
      {{"挂历", "日历", "年历"},
       {"全年", "挂墙", "一页", "365天", "老黄历"},
       {"日历架", "台历架", "替换底座", "电子钟", "手表"},
       "核对实际出售的纸质年历、挂历或日历表。",
       {101355},
       0},
      {{"鼠标贴", "鼠标防滑贴"},
       {"防滑", "吸汗", "全包"},
       {"含鼠标", "鼠标套装"},
       "单独售卖的鼠标握面贴，核对键盘滑鼠配件。",
       {},
       102001},
      {{"小夜灯", "灯条", "灯带"},
       {"卧室", "床头", "客厅"},
       {"控制器", "遥控器", "替换灯芯", "灯座配件", "固定夹", "连接器", "灯带槽", "车载", "汽车", "水族"},
       "室内照明灯具，区分灯具本体和另售的配件。",
       {100719},
       0},
      {{"温湿度计", "干湿温度表"},
       {"室内", "婴儿房", "房间"},
       {"体温", "探头配件", "保护套", "外壳"},
       "测量房间空气的温湿度，按环境测量工具核对。",
       {101795},
       0},
      {{"键帽"},
       {"键盘", "磁轴", "机械轴"},
       {"含键盘", "键盘套装", "拔键器", "拔帽器"},
       "另售键帽属于键盘配件，核对键盘滑鼠分支。",
       {},
       102001},
      {{"椅子套", "餐椅套", "椅套罩", "弧形椅套", "座椅套罩"},
       {"餐桌", "餐椅", "办公椅", "弧形", "家用"},
       {"汽车", "机车", "摩托", "高铁", "飞机", "椅套夹"},
       "家用家具的椅套，核对涵盖家具罩的类目。",
       {101154},
       101175},
      {{"泡脚袋", "足浴袋", "沐足袋", "洗脚袋"},
       {"塑料", "塑胶", "桶膜", "桶袋", "内衬", "内袋"},
       {"中药", "药材", "艾草", "茶包", "滤袋", "过滤", "无纺布", "足贴"},
       "装在桶里的塑料内袋，核对 Plastic Bags；台版名称为垃圾袋，如只用于足浴请优先核对浴室分支。",
       {101208},
       101143},
      {{"花洒支架", "花洒固定座", "花洒挂座", "莲蓬头支架", "莲蓬头固定座"},
       {},
       {"花洒套装", "含花洒", "含喷头", "带花洒", "附莲蓬头"},
       "单卖花洒固定座，用于固定淋浴喷头。",
       {},
       101143},
      {{"吹风机支架", "吹风机架", "吹风机固定架"},
       {"落地", "免提", "解放双手"},
       {"含吹风机", "电吹风套装", "附吹风机"},
       "吹发时夹持机器的独立支架；区别于壁挂收纳柜。",
       {},
       101668},
      {{"面膜罩", "面膜辅助"},
       {"硅胶", "矽胶", "防蒸发", "湿敷"},
       {"带精华", "含精华", "精华套装"},
       "重复用的敷脸辅助罩，按脸部保养用具核对。",
       {},
       101663},
      {{"修脚刀", "磨脚器", "脚皮锉"},
       {"老茧", "死皮", "脚后跟", "硬皮"},
       {"甲沟", "指甲剪", "修甲套装"},
       "用于去除脚后跟硬皮的工具，核对足部护理，区分脚皮与修指甲。",
       {},
       101614},
      {{"围兜", "围嘴", "口水巾"},
       {"成人", "老人", "长者", "老年"},
       {"婴儿", "宝宝", "婴幼儿"},
       "成人进食护理围兜，核对成人个人照护。",
       {},
       100139},
      {{"垃圾夹", "垃圾钳", "取物器", "拾物器", "取物夹"},
       {"环卫", "拾物", "捡垃圾", "垃圾夹", "垃圾钳", "捡拾"},
       {"玩具", "烧烤夹", "食物夹", "夹子配件"},
       "长柄拾物手工具；五金钳 Pliers 用来夹紧工件，不等同拾物器。",
       {},
       101811},
      {{"固定器", "被角夹", "被套夹", "被子夹", "棉被夹"},
       {"被子", "棉被", "被套", "被角"},
       {"晾晒", "晒衣", "夹被架"},
       "固定被套与被芯的寝具配件。",
       {},
       101152},
      {{"隔脏座椅套", "一次性座椅套", "座椅套一次性", "抛弃式椅套"},
       {"旅行", "出行", "高铁", "飞机", "酒店"},
       {"汽车", "驾驶座", "马桶"},
       "出行用的一次性座椅隔离套，区分家用家具布套和汽车座套。",
       {},
       100333},
      {{"隔脏膜", "防污隔离膜"},
       {"桌椅", "沙发", "桌面"},
       {"牙科", "马桶", "医用", "保鲜", "缠绕膜"},
       "多种家具表面通用的防污薄膜；旅行是使用场景。",
       {},
       101215},
      {{"洗衣撒粉瓶", "撒粉瓶", "洗衣粉收纳盒", "洗衣粉密封罐"},
       {"洗衣", "洗衣粉"},
       {"含洗衣粉", "附洗衣粉"},
       "装洗衣粉的撒粉容器，核对收纳；不是清洁剂。",
       {},
       101262},
      {{"去渍工具", "去渍刮板", "去渍刮刀"}, {"洗衣", "干洗", "衣物"}, {}, "干洗时手持刮渍的工具。", {}, 101215},
      {{"保护缠绕线", "弹簧保护套", "线保护套", "线保护缠绕", "保护绕线"},
       {"数据线", "充电线", "传输线"},
       {"充电线套装", "含数据线", "附充电线"},
       "包在传输线外面的防折护套。",
       {},
       100484},
      {{"香水分装工具", "香水抽取器", "香水取液器"},
       {"抽取", "针管", "提取", "注射器"},
       {},
       "核对规格究竟售抽液工具、空瓶还是两者套装。仅有抽液工具时不要推荐香水、医疗器材或旅行分装瓶。",
       {},
       0},
      {{"文玩核桃", "文玩手串"},
       {"保养套装", "盘玩套装", "上色保养"},
       {},
       "核对包装里是核桃手串实物还是刷、油等保养耗材，以实际售卖内容为准。",
       {},
       0},
      {{"衣服修复", "衣物染色剂", "染衣剂", "衣服染色", "补色剂"},
       {"褪色", "染色", "衣物", "衣服"},
       {"皮革", "鞋油", "头发", "染发"},
       "核对是衣物补色剂、染料还是清洁剂。衣物护理分支只能提示人工核对。",
       {},
       101815},
  };
  return *kinds;
}

// Words that say what a package of a leafless kind holds.
const Terms& contentsWords() {
  // One of these words in the product data is enough for needsContents to be satisfied.
  static const Terms* words =
      new Terms{"抽取器",   "针筒",     "分装瓶", "空瓶",   "转接头", "转接器", "取液器", "手串",
                "核桃实物", "一对核桃", "保养油", "核桃油", "毛刷",   "刷子",   "棉布"};
  return *words;
}

// The proposal a kind with direct leaf 101143 (bathroom) must not take
// silently: the Taiwan name of plastic bags is 垃圾袋 (trash bags).
constexpr int64_t kBathroomLeaf = 101143;
constexpr int64_t kTrashBagLeaf = 101208;

// Labels are read this far into a description at most.
constexpr int kEvidenceMatchesRead = 8;
// Rejected and repeated lines use up reads as well, so fewer lines than this may be kept even if
// the description has more to offer.
constexpr size_t kEvidenceLinesKept = 3;

// Process-lifetime, never destroyed. The text is fixed: a mistake fails every
// evidence test.
const re2::RE2& evidencePattern() {
  // A label, a wide or plain colon, then up to 90 characters that stop at a tag bracket or line
  // end. The space after the colon may include a line break, so a value on the next line is found
  // too. The value is greedy: a second label on the same line becomes part of the first match.
  static const re2::RE2* re = new re2::RE2(
      R"((?:包装清单|包裝清單|套装内容|套裝內容|商品内容|商品內容|品名|商品类型|商品類型|用途|材质|材質|主要成分|適用對象|适用对象)[：:]\s*[^<>\r\n]{1,90})",
      utf8PatternOptions());
  return *re;
}

// The terms may stand apart and in any order.
bool hasAll(std::string_view text, std::initializer_list<std::string_view> required) {
  return std::all_of(required.begin(), required.end(),
                     [&](std::string_view t) { return text.find(t) != std::string_view::npos; });
}

bool hasAny(std::string_view text, std::initializer_list<std::string_view> terms) {
  return hasKindTerm(text, std::span<const std::string_view>(terms.begin(), terms.size()));
}

// REQUIRES: kind is a row of the table.
bool kindMatches(const leafCatalog& catalog, const productKind& kind, std::string_view title, std::string_view context,
                 std::string_view titleAndContext, const productIdentity& identity) {
  // The title term has to be in the title itself; a mention in the hints or description does not
  // make the product this kind.
  if (!hasKindTerm(title, kind.titleTerms)) return false;
  // A context word may stand in the title or in the context. A kind without context terms needs
  // the title term alone.
  if (!kind.contextTerms.empty() && !hasKindTerm(title, kind.contextTerms) && !hasKindTerm(context, kind.contextTerms))
    return false;
  // One exclusion word anywhere rules the kind out, even if it occurs just in the description.
  if (hasKindTerm(titleAndContext, kind.exclusionTerms)) return false;
  // A declaration that names a leaf outside the kind's candidates contradicts the kind.
  // Declarations that lead to no leaf (0) do not count against it, and kinds without candidates
  // skip this test.
  if (!kind.candidateLeaves.empty()) {
    for (const std::string& d : identity.declarations) {
      const int64_t leaf = declaredLeaf(catalog, d);
      if (leaf != 0 &&
          std::find(kind.candidateLeaves.begin(), kind.candidateLeaves.end(), leaf) == kind.candidateLeaves.end())
        return false;
    }
  }
  return true;
}

}  // namespace

std::span<const productKind> productKinds() { return kindTable(); }

bool hasKindTerm(std::string_view text, std::span<const std::string_view> terms) {
  // Empty terms are skipped because find would report them in every text.
  return std::any_of(terms.begin(), terms.end(),
                     [&](std::string_view t) { return !t.empty() && text.find(t) != std::string_view::npos; });
}

// Returns the reason for a person to look, or an empty text to go on. Most rules pair an object
// word with a second word, so 闭口贴 alone passes and 闭口贴 with 打鼾 is stopped.
std::string categoryRiskReview(std::string_view title) {
  const std::string t = searchCatText(title);
  if (hasAny(t, {"烟嘴", "菸嘴"})) return std::string(kRiskMouthpiece);
  if (hasAny(t, {"封嘴贴", "闭口贴", "封唇贴", "闭嘴贴"}) && hasAny(t, {"医疗", "医用", "呼吸矫正", "打鼾"}))
    return std::string(kRiskMedical);
  // Both words anywhere in the title suffice, so words may stand between them.
  if (hasAll(t, {"医用", "敷贴"})) return std::string(kRiskMedical);
  if (hasAll(t, {"精子"}) && hasAny(t, {"自测", "检测", "备孕"})) return std::string(kRiskMedical);
  if (hasAll(t, {"牙科", "内窥镜"})) return std::string(kRiskMedical);
  return "";
}

// Finds titles whose words point to different goods; an empty text means no conflict.
// decideLocally lets one use-rule leaf stand in spite of it.
std::string categoryUseConflict(std::string_view title) {
  const std::string t = searchCatText(title);
  if (hasAny(t, {"耳塞"}) && hasAny(t, {"隔音", "睡眠", "降噪", "助眠", "入耳", "防水"}))
    return std::string(kConflictEarPlugs);
  // Takes all three groups of words: a bib for 老人 alone passes here and can match the adult bib
  // kind, while 围兜 with both 老人 and 宝宝 is a conflict.
  if (hasAny(t, {"围兜", "围嘴", "口水巾"}) && hasAny(t, {"成人", "老人", "老年"}) &&
      hasAny(t, {"宝宝", "婴儿", "婴幼儿"}))
    return std::string(kConflictAdultBaby);
  if (hasAny(t, {"马桶刷"}) && hasAny(t, {"疏通器", "皮搋", "马桶吸"})) return std::string(kConflictToiletBrush);
  return "";
}

// Needs req.identity filled in beforehand, since its declarations can veto a kind.
const productKind* detectKind(const leafCatalog& catalog, const ClassifyCategoryReq& req) {
  const std::string title = searchCatText(req.title);
  const std::string context = searchCatText(join(req.hints, " ") + " " + req.description);
  // Joined so that exclusion words are looked for in title, hints and description at once.
  const std::string both = title + " " + context;
  const productKind* found = nullptr;
  for (const productKind& kind : kindTable()) {
    if (!kindMatches(catalog, kind, title, context, both, req.identity)) continue;
    // For example, a title with 小夜灯, 卧室, 温湿度计 and 房间 matches both the lamp and the hygrometer row,
    // so no kind is returned.
    if (found != nullptr) return nullptr;  // two kinds are as good as none
    found = &kind;
  }
  return found;
}

std::vector<catalogSuggestion> addKindSuggestions(const leafCatalog& catalog, std::vector<catalogSuggestion> list,
                                                  const productKind* kind, size_t n) {
  if (kind == nullptr || kind->candidateLeaves.empty()) return list;
  std::vector<catalogSuggestion> out;
  // The kind's usable leaves come first and in table order, which protects them from the cut at
  // the end.
  for (int64_t id : kind->candidateLeaves) {
    const catalogLeaf* leaf = catalog.leaf(id);
    if (leaf != nullptr && !leaf->ambiguous && !leaf->catchAll()) out.push_back(suggestionOf(*leaf));
  }
  // Entries that repeat a candidate are dropped. With n = 6, six suggestions and one candidate not
  // among them make seven, and the last is cut; had the candidate been in the list, it would just
  // have moved to the front.
  const auto& ids = kind->candidateLeaves;
  for (catalogSuggestion& s : list)
    if (std::find(ids.begin(), ids.end(), s.id) == ids.end()) out.push_back(std::move(s));
  if (out.size() > n) out.resize(n);
  return out;
}

// Whether a leaf the model proposed should still go to a review. Without a kind or a real leaf
// there is nothing to check, and the answer is no.
bool needsCloserLook(const productKind* kind, const ClassifyCategoryReq& req, const catalogLeaf* proposed) {
  if (kind == nullptr || proposed == nullptr || proposed->id() == 0) return false;
  if (proposed->catchAll()) return true;
  // Applies to the foot-bath bags, whose candidate is the plastic bag leaf while their direct leaf
  // is the bathroom one. The bag leaf is accepted without a look only if the title itself says
  // 垃圾袋.
  if (kind->directLeaf == kBathroomLeaf && proposed->id() == kTrashBagLeaf &&
      searchCatText(req.title).find("垃圾袋") == std::string::npos)
    return true;
  return needsContents(kind, req);
}

bool needsContents(const productKind* kind, const ClassifyCategoryReq& req) {
  // Concerns kinds that point to no leaf at all, because what is sold depends on the contents of
  // the package.
  if (kind == nullptr || kind->directLeaf != 0 || !kind->candidateLeaves.empty()) return false;
  // The title is left out on purpose of the test: it already matched the kind, and the contents
  // have to be stated in the description, hints or attributes. An attribute value of 空瓶 is enough.
  std::string text = req.description;
  for (const std::string& h : req.hints) text += " " + h;
  for (const auto& [key, value] : req.attrs) text += " " + key + "=" + value;
  return !hasKindTerm(searchCatText(text), contentsWords());
}

std::string categoryEvidence(std::string_view description) {
  if (description.empty()) return "";
  // The size limit applies to the raw bytes, before entities are decoded; labels beyond it are not
  // seen.
  const std::string text = decodeHtmlEntities(description.substr(0, std::min(description.size(), kEvidenceScanBytes)));
  const re2::RE2& re = evidencePattern();
  const re2::StringPiece input(text.data(), text.size());
  std::vector<std::string> kept;
  size_t pos = 0;
  re2::StringPiece m;
  for (int read = 0; read < kEvidenceMatchesRead && kept.size() < kEvidenceLinesKept; ++read) {
    if (!re.Match(input, pos, input.size(), re2::RE2::UNANCHORED, &m, 1)) break;
    // Continues right after the match. A match holds at least a label, a colon and one character,
    // so the position moves forward each time.
    pos = static_cast<size_t>(m.data() - input.data()) + m.size();
    // Copied, because the match points into the local text.
    const std::string line = trim(std::string_view(m.data(), m.size()));
    // Lines with a link or a mail address are left out of the evidence.
    if (line.find("http") != std::string::npos || line.find('@') != std::string::npos) continue;
    // Repeats are dropped: "品名：A", "用途：B", "品名：A" on three lines give "品名：A；用途：B".
    if (std::find(kept.begin(), kept.end(), line) != kept.end()) continue;
    kept.push_back(line);
  }
  return join(kept, "；");
}

std::string catalogBilingualLeaf(const catalogLeaf& leaf) { return catalogBilingualLeaf(leaf, categoryEnglishNames()); }

// Gives the last path segment, followed by the English one in brackets when the map knows the id.
// With no entry the plain name is returned.
std::string catalogBilingualLeaf(const catalogLeaf& leaf, const std::map<int64_t, std::string>& englishNames) {
  const std::string name = leaf.node.path.empty() ? std::string() : leaf.node.path.back();
  const auto it = englishNames.find(leaf.id());
  if (it == englishNames.end()) return name;
  // The English text may be a whole path; what follows the last slash is used, and a text without
  // a slash is used whole.
  const size_t slash = it->second.rfind('/');
  const std::string english = slash == std::string::npos ? it->second : it->second.substr(slash + 1);
  return name + " [" + english + "]";
}

}  // namespace kelo::desk
