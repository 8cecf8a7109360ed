/*
 * Ranks catalog leaves for a product by weighted overlap of text grams. queryOf turns the title,
 * identified object, boost rules, hints and attribute values into one gram-to-weight map;
 * rankedSuggestions multiplies those weights with the catalog's gram index, sums them per leaf,
 * drops leaves the title rules out and returns the best n. savedCandidate puts the product's saved
 * leaf through the same exclusion. Rule terms are compared with folded text, so titles go through
 * searchCatText before they reach the rules.
 */
#include "desk/listing/category/candidates.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace kelo::desk {
namespace {

// Query weights: the title is the main evidence; an identified object outweighs
// every rule; rule boosts sit between; hints and attribute values only tip the
// balance.
constexpr double kTitleWeight = 1.0;
constexpr double kObjectNameWeight = 4.0;
constexpr double kBoostRuleWeight = 2.5;
constexpr double kHintWeight = 0.35;
constexpr double kAttrWeight = 0.35;
constexpr double kKitchenGloveWeight = 0.85;

constexpr std::string_view kPathJoin = "＞";

// Terms are searched as substrings of the folded title, so they must be written the way folding
// leaves them. Every rule that hits adds its text to the query; the title's own grams stay in.
const std::vector<TitleBoostRule> kTitleBoostRules = {
    {{"纸巾盒", "抽纸盒", "面纸盒", "厕纸盒", "卷纸架", "纸巾架"}, "卫生纸收纳"},
    {{"眼枕", "睡眠眼罩", "遮光眼罩", "睡觉眼罩"}, "旅行枕 眼罩"},
    {{"地漏", "落水头", "排水孔盖"}, "水龙头 水料"},
    {{"衣柜香包", "衣服留香", "衣物香包"}, "衣物芳香剂"},
    {{"文玩核桃", "菩提手串"}, "收藏品"},
    {{"棉花娃娃毛刷", "娃娃毛刷", "娃娃万毛刷"}, "娃娃及配件"},
    {{"花洒挂钩", "喷枪挂钩", "喷头挂钩"}, "挂勾"},
    {{"吹风机架", "吹风机支架"}, "发型工具"},
    {{"花洒支架", "莲蓬头支架", "喷头支架", "喷头挂座"}, "浴室 水料"},
    {{"泡脚袋", "足浴袋", "桶膜"}, "日用品 浴室"},
    {{"洗头防水披肩", "洗头隔水膜"}, "发型工具"},
    {{"磨脚器", "修脚刀"}, "足部保养"},
};

// These shared lists must stay above kWrongObjectRules: objects in one file are initialised from
// top to bottom, and that table reads them while it is built.
const std::vector<std::string_view> kChairCover = {"餐桌座椅套", "餐椅套", "弧形椅子套"};
const std::vector<std::string_view> kLitterPicker = {"垃圾夹", "垃圾钳", "拾物器", "捡拾夹"};
const std::vector<std::string_view> kTissueBox = {"纸巾盒", "抽纸盒", "厕纸盒", "卷纸架", "纸巾架"};
const std::vector<std::string_view> kPerfumeTool = {"香水分装工具", "香水抽取器", "香水取液器"};
const std::vector<std::string_view> kFootBag = {"泡脚袋", "足浴袋", "桶膜"};
const std::vector<std::string_view> kToiletPad = {"一次性马桶垫", "马桶隔脏垫"};

// The leaf name must equal the leaf's whole search name, while the terms may occur anywhere in the
// title. A title with "键帽" thus rules out the leaf "键盘", but not a leaf whose longer name merely
// contains that word.
const std::vector<WrongObjectRule> kWrongObjectRules = {
    {"椅子", kChairCover},
    {"座椅及座椅套", kChairCover},
    {"长夹", kLitterPicker},
    {"垃圾桶", kLitterPicker},
    {"钳子", {"垃圾夹", "拾物器", "长杆取物", "捡垃圾"}},
    {"面膜", {"面膜罩", "面膜辅助", "面膜硅胶罩"}},
    {"键盘", {"键帽", "键盘托架", "键盘增高垫"}},
    {"体温计", {"温湿度计", "干湿温度表"}},
    {"垃圾袋", {"垃圾袋支撑架", "垃圾袋支架", "垃圾袋架"}},
    {"吹风机", {"吹风机支架", "吹风机架", "吹风机收纳架"}},
    {"莲蓬头",
     {"花洒支架", "花洒固定座", "花洒挂座", "莲蓬头支架", "喷头挂座", "喷头支架", "喷头莲蓬头支架", "喷枪挂钩"}},
    {"厕所用纸", kTissueBox},
    {"卫生纸、厨房纸巾", kTissueBox},
    {"香水、香氛", kPerfumeTool},
    {"旅行盥洗组/旅行分装罐", kPerfumeTool},
    {"浴缸、泡澡桶", kFootBag},
    {"脸盆、泡脚桶", kFootBag},
    {"泡脚机/足浴桶", kFootBag},
    {"马桶、马桶盖", kToiletPad},
    {"沐浴椅、马桶椅", kToiletPad},
    {"儿童马桶、学习便器", kToiletPad},
};

// Adult-bib rule: a bib for grown-ups is no baby product and no kitchen apron.
constexpr std::string_view kBabyRootPrefix = "母婴用品 ";
constexpr std::string_view kApronLeafName = "围裙、厨房用手套";
const std::vector<std::string_view> kBibWords = {"围兜", "围嘴"};
const std::vector<std::string_view> kAdultWords = {"成人", "老人", "老年"};

// Kitchen-glove rule: gloves said to be for food work point to the kitchen leaf.
constexpr std::string_view kGloveWord = "手套";
const std::vector<std::string_view> kKitchenWorkWords = {"洗碗", "做饭",   "餐饮",   "烘焙", "烘培",
                                                         "和面", "食品级", "小龙虾", "家务"};
constexpr std::string_view kKitchenGloveText = "厨房用手套";

// Longer words stand before their own beginnings, because the first listed match wins: with "旅游纪念"
// ahead of "旅游纪念品", a stray "品" would stay in the title.
const std::vector<std::string_view> kGiftWords = {"旅游纪念品", "景区纪念品", "旅游纪念", "纪念礼物",
                                                  "文创礼品",   "生日礼物",   "送朋友",   "伴手礼",
                                                  "中国风",     "景区",       "礼品",     "礼物"};
const std::vector<std::string_view> kFillerWords = {"一次性", "多功能", "家用", "专用", "新款",
                                                    "通用",   "神器",   "批发", "加厚", "耐用"};

// An empty term would match every text, so the lists must not hold one.
bool containsAny(std::string_view text, const std::vector<std::string_view>& terms) {
  for (std::string_view t : terms)
    if (text.find(t) != std::string_view::npos) return true;
  return false;
}

// Replaces listed words by one blank, left to right without overlaps; at one
// place the first listed word wins. Built once; read-only afterwards.
class WordReplacer {
 public:
  explicit WordReplacer(const std::vector<std::string_view>& words) : words_(words) {
    // Marks the bytes a word can start with, so that replace searches the list only at those. The
    // cast keeps non-ASCII bytes from becoming negative indexes where char is signed.
    for (std::string_view w : words_)
      if (!w.empty()) firstBytes_[static_cast<unsigned char>(w[0])] = true;
  }

  std::string replace(std::string_view s) const {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
      if (firstBytes_[static_cast<unsigned char>(s[i])]) {
        std::string_view rest = s.substr(i);
        auto w = std::find_if(words_.begin(), words_.end(),
                              [&](std::string_view word) { return !word.empty() && rest.starts_with(word); });
        if (w != words_.end()) {
          // The blank keeps the text on both sides apart, so removing a word does not join its
          // neighbours into a new one. The output is not scanned again.
          out += ' ';
          i += w->size();
          continue;
        }
      }
      out += s[i++];
    }
    return out;
  }

 private:
  std::vector<std::string_view> words_;
  bool firstBytes_[256] = {};
};

const WordReplacer& giftReplacer() {
  static const WordReplacer r(kGiftWords);
  return r;
}
const WordReplacer& fillerReplacer() {
  static const WordReplacer r(kFillerWords);
  return r;
}

using Query = std::unordered_map<std::string, double>;

// Keeps the highest weight per gram instead of adding them up: a gram from the title (1.0), a
// boost (2.5) and a hint (0.35) ends at 2.5, whatever the order of the calls.
void raise(Query& q, std::string_view text, double weight) {
  for (std::string& g : catalogGrams(text)) {
    auto [it, added] = q.try_emplace(std::move(g), weight);
    if (!added && it->second < weight) it->second = weight;
  }
}

// The query grams with their weights, sorted. title: the folded title.
std::vector<std::pair<std::string, double>> queryOf(const leafCatalog& catalog, const ClassifyCategoryReq& req,
                                                    const std::string& title) {
  // Only the title's grams come from the stripped text; the boost and glove rules below test the
  // full folded title.
  const std::string stripped = replaceFillerWords(replaceGiftWords(title));
  Query q;
  raise(q, stripped, kTitleWeight);
  if (const std::string& name = req.identity.name; !name.empty()) {
    raise(q, name, kObjectNameWeight);
    const std::vector<int64_t>* ids = catalog.objectNameLeaves(name);
    // The leaf's own search name is raised only if the object name belongs to exactly one leaf;
    // with several, nothing here could choose between them.
    if (ids && ids->size() == 1)
      if (const catalogLeaf* only = catalog.leaf(ids->front())) raise(q, only->searchName, kObjectNameWeight);
  }
  for (const TitleBoostRule& r : kTitleBoostRules)
    if (containsAny(title, r.terms)) raise(q, r.boost, kBoostRuleWeight);
  std::vector<std::string_view> evidence(req.hints.begin(), req.hints.end());
  for (const auto& [key, value] : req.attrs) evidence.push_back(value);
  const std::vector<std::string> folded = searchCatTexts(evidence);
  // Hints were put in first, so the index tells the source: with two hints and one attribute, 0
  // and 1 are hints and 2 is the attribute. This needs searchCatTexts to keep count and order.
  for (size_t i = 0; i < folded.size(); ++i) raise(q, folded[i], i < req.hints.size() ? kHintWeight : kAttrWeight);
  // Needs the glove word and a kitchen-work word together. At 0.85 it stays below the title
  // weight, so it only matters for grams the title lacks.
  if (title.find(kGloveWord) != std::string::npos && containsAny(title, kKitchenWorkWords))
    raise(q, kKitchenGloveText, kKitchenGloveWeight);
  // Summed in byte order of the grams, so the totals are the same on every run.
  std::vector<std::pair<std::string, double>> grams(std::make_move_iterator(q.begin()),
                                                    std::make_move_iterator(q.end()));
  std::sort(grams.begin(), grams.end());
  return grams;
}

}  // namespace

std::span<const TitleBoostRule> titleBoostRules() { return kTitleBoostRules; }
std::span<const WrongObjectRule> wrongObjectRules() { return kWrongObjectRules; }
std::span<const std::string_view> giftWords() { return kGiftWords; }
std::span<const std::string_view> fillerWords() { return kFillerWords; }

std::string replaceGiftWords(std::string_view text) { return giftReplacer().replace(text); }

// The call with an empty text replaces nothing; it makes the gift replacer exist before the first
// real title. The status is that of the catalog tables alone.
Status initCategoryTables() {
  Status st = initCatalogTables();
  (void)replaceGiftWords("");
  return st;
}
std::string replaceFillerWords(std::string_view text) { return fillerReplacer().replace(text); }

namespace {

// What the accessory rules say about one title, worked out once per title so
// that checking many leaves compares names only.
struct TitleVerdicts {
  // Expects a folded title. The names kept are those of the static rule table, so the object does
  // not depend on the title after construction.
  explicit TitleVerdicts(std::string_view title) {
    for (const WrongObjectRule& r : kWrongObjectRules)
      if (containsAny(title, r.terms)) ruledOut.push_back(r.leafName);
    adultBib = containsAny(title, kBibWords) && containsAny(title, kAdultWords);
  }
  bool wrong(const catalogLeaf& leaf) const {
    if (leaf.id() == 0) return false;
    for (std::string_view name : ruledOut)
      if (name == leaf.searchName) return true;
    // "成人围兜" has a word from both lists and rules out the apron leaf and everything under the baby
    // root; "围兜" alone rules out neither. The prefix ends in a blank, so a root that merely begins
    // with the same characters is not caught.
    return adultBib && (leaf.searchPath.starts_with(kBabyRootPrefix) || leaf.searchName == kApronLeafName);
  }
  std::vector<std::string_view> ruledOut;  // leaf names the title rules out
  bool adultBib = false;
};

}  // namespace

// Goes through the whole rule table on each call. To check many leaves against one title, build
// one TitleVerdicts, as rankedSuggestions does.
bool wrongCategoryObject(std::string_view title, const catalogLeaf& leaf) { return TitleVerdicts(title).wrong(leaf); }

catalogSuggestion suggestionOf(const catalogLeaf& leaf) {
  std::string path;
  // A path of A and B becomes "A＞B"; an empty path gives an empty text.
  for (size_t i = 0; i < leaf.node.path.size(); ++i) {
    if (i) path += kPathJoin;
    path += leaf.node.path[i];
  }
  return {leaf.group, leaf.id(), std::move(path)};
}

std::vector<std::pair<std::string, double>> candidateQuery(const leafCatalog& catalog, const ClassifyCategoryReq& req) {
  return queryOf(catalog, req, searchCatText(req.title));
}

std::vector<catalogSuggestion> rankedSuggestions(const leafCatalog& catalog, const ClassifyCategoryReq& req, size_t n) {
  const std::string title = searchCatText(req.title);
  const std::vector<std::pair<std::string, double>> grams = queryOf(catalog, req, title);
  // Scores by leaf place; `touched` lists the places that scored, once each.
  const std::vector<catalogLeaf>& leaves = catalog.leaves();
  std::vector<double> scores(leaves.size(), 0.0);
  std::vector<uint32_t> touched;
  const GramIndex& index = catalog.gramIndex();
  for (const auto& [g, weight] : grams) {
    auto it = index.find(g);
    if (it == index.end()) continue;
    for (const candidatePosting& p : it->second) {
      // A score of 0.0 means the place is not listed yet, which relies on posting weights being
      // above zero. A sum still at zero would let the place be listed twice.
      if (scores[p.at] == 0.0) touched.push_back(p.at);
      scores[p.at] += p.weight * weight;
    }
  }

  struct Scored {
    const catalogLeaf* leaf;
    double score;
  };
  const TitleVerdicts verdicts(title);
  std::vector<Scored> ranked;
  ranked.reserve(touched.size());
  // Filtered before the cut to n, so a ruled-out leaf never takes the place of a usable one.
  for (uint32_t at : touched)
    if (!verdicts.wrong(leaves[at])) ranked.push_back({&leaves[at], scores[at]});
  auto better = [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    // Equal scores go to the lower id; neither sort below is stable, so ties would otherwise have
    // no fixed order.
    return a.leaf->id() < b.leaf->id();
  };
  // Only the best n need ordering when there are more. An n of 0 gives an empty list.
  if (ranked.size() > n) {
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranked.end(), better);
    ranked.resize(n);
  } else {
    std::sort(ranked.begin(), ranked.end(), better);
  }
  std::vector<catalogSuggestion> out;
  out.reserve(ranked.size());
  for (const Scored& s : ranked) out.push_back(suggestionOf(*s.leaf));
  return out;
}

// A saved id of 0, or one the catalog lacks, returns before ok is worked out. A leaf that is found
// but ambiguous, catch-all or ruled out by the title is still returned, with ok false, so the
// caller can tell the cases apart.
SavedCandidate savedCandidate(const leafCatalog& catalog, const ClassifyCategoryReq& req) {
  SavedCandidate out;
  if (req.savedID == 0) return out;
  out.leaf = catalog.leaf(req.savedID);
  if (!out.leaf) return out;
  out.ok = !out.leaf->ambiguous && !out.leaf->catchAll() && !wrongCategoryObject(searchCatText(req.title), *out.leaf);
  return out;
}

}  // namespace kelo::desk
