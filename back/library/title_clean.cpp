/*
 * Rewrites product titles by running a chain of patterns over a copy of the text. TitleCleaner
 * prepares a patch once, splitting the find list into lines and compiling the user's junk words.
 * Its apply then replaces the found texts, adds prefix and suffix, and hands the result to
 * cleanWith, where the flags decide which patterns run. The built-in patterns live in one shared
 * Patterns object, created the first time a title is cleaned.
 */
#include "back/library/title_clean.h"

#include <re2/re2.h>

#include "common/base/re2_options.h"
#include "common/base/text.h"
#include "common/text/tail_code.h"

namespace kelo {
namespace {

// The built-in list; earlier words win at one position ("現貨" before "現貨直發").
const char* const kDefaultJunkWords[] = {
    "台灣發貨", "台灣出貨", "台灣現貨", "台灣直發", "台灣直送",      "現貨",     "現貨直發",    "現貨速發",
    "現貨發貨", "隔日達",   "快速出貨", "快速發貨", "當日出貨",      "當天出貨", "當日發貨",    "24h出貨",
    "48h出貨",  "免運",     "免運費",   "包郵",     "到付",          "直郵",     "發貨",        "隔日",
    "秒發",     "到貨",     "有貨",     "最低價",   "現貨秒發",      "現貨隔日", "秒發現貨",    "隔日到貨",
    "爆款",     "熱賣",     "熱銷",     "新品",     "限時",          "特價",     "促銷",        "秒殺",
    "搶購",     "活動",     "打折",     "優惠",     "買一送一",      "限時優惠", "年中慶",      "雙11",
    "雙12",     "周年慶",   "折扣",     "優質",     "高品質",        "高質感",   "正品",        "嚴選",
    "精選",     "首選",     "甄選優品", "買家優選", "獨家",          "專利",     "認證",        "平價",
    "划算",     "超值",     "高CP值",   "性價比高", "價格優惠",      "全場最低", "特惠",        "熱門",
    "暢銷",     "人氣",     "口碑",     "推薦",     "必買",          "網紅推薦", "明星同款",    "限時特價",
    "秒殺價",   "促銷價",   "優惠價",   "折扣價",   "團購價",        "批發價",   "直播價",      "大促",
    "出清",     "清倉",     "換季",     "年終慶",   "開幕慶",        "限量",     "限定",        "可開票",
    "可開發票", "開發票",   "統編",     "工廠直銷", "直銷",          "工廠",     "廠家",        "廠傢",
    "源頭直銷", "優選",     "好物",     "好貨",     "優選好物",      "優選好貨", "好物優選",    "精選好物",
    "嚴選好物", "店長",     "超低價",   "爆殺",     "台出",          "24h桃園",  "24h爆殺",     "24h速發",
    "24h發貨",  "24h現貨",  "假一賠十", "假一賠百", "假一賠三",      "支持驗貨", "驗貨",        "七天鑑賞",
    "鑑賞期",   "售後無憂", "品質保證", "正品保證", "原廠正品",      "100%正品", "狂歡",        "瘋搶",
    "最後一天", "清倉特賣", "大甩賣",   "一件起批", "大量批發",      "下殺",     "跳樓價",      "虧本價",
    "白菜價",   "超划算",   "限時搶購", "開搶",     "free shipping", "hot sale", "new arrival", "clearance sale",
    "promo",    "discount", "cheap",
};

// Process-lifetime patterns, never destroyed, so a handler running at exit
// still sees valid objects. The texts are fixed: a mistake fails every test.
struct Patterns {
  re2::RE2 html{R"(<[^>]*>)", utf8PatternOptions()};
  re2::RE2 bracket{R"(\[[^\]]*\])", utf8PatternOptions()};
  // Either width may open or close the note, so "（黑)" is matched as well.
  re2::RE2 paren{R"([（(][^)）]*[)）])", utf8PatternOptions()};
  re2::RE2 cn{R"(【[^】]*】)", utf8PatternOptions()};
  re2::RE2 multiSpace{R"(\s+)", utf8PatternOptions()};
  // A symbol is deleted, not turned into a space: "A-1" becomes "A1".
  re2::RE2 symbol{R"([^\p{L}\p{N}\s])", utf8PatternOptions()};
  std::shared_ptr<const re2::RE2> defaultJunk =
      junkWordsRegex(std::vector<std::string>(std::begin(kDefaultJunkWords), std::end(kDefaultJunkWords)));
  re2::RE2 regionShip{
      "(?i)(?:台灣|臺灣|台北|臺北|新北|桃園|台中|臺中|台南|臺南|高雄|基隆|新竹|苗栗|彰化|南投|雲林|嘉義|屏東|宜蘭|花蓮|"
      "台東|臺東|澎湖|金門|馬祖|連江)(?:發貨免運|發貨|出貨|現貨|有貨|到貨|熱賣|最低價|秒發|隔日|直發|直送)",
      utf8PatternOptions()};
  // The first alternative that fits wins, so "製造" must stand before "製"; otherwise "台灣製造" would
  // leave "造".
  re2::RE2 originRank{"(?i)(?:台灣|臺灣)(?:製造|製|第[0-9〇一二三四五六七八九十百名]+)", utf8PatternOptions()};
  // RE2's \b looks at ASCII word characters, so the year in "2024新款" is matched while "A2024" and
  // "20245" stay.
  re2::RE2 year{R"(\b(?:19|20)\d{2}\b)", utf8PatternOptions()};
  re2::RE2 regionName{"(?:台灣|臺灣|桃園|新北)", utf8PatternOptions()};
  re2::RE2 buyXGetX{"買[一二三四五六七八九十0-9]{1,3}送[一二三四五六七八九十0-9]{1,3}", utf8PatternOptions()};
};

const Patterns& patterns() {
  static const Patterns* p = new Patterns;
  return *p;
}

void replaceAll(std::string& s, const re2::RE2& re, std::string_view with = "") {
  re2::RE2::GlobalReplace(&s, re, re2::StringPiece(with.data(), with.size()));
}

// Lines split at line feeds, trimmed (so CRLF lists work), blanks dropped.
std::vector<std::string> trimmedLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // For "a\nb" start takes the values 0, 2 and 4, and 4 exceeds the size 3, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimView(text.substr(start, end - start));
    if (!line.empty()) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

// Replaces literal text, not a pattern. The search runs over the old string while the result grows
// in out, so inserted text is not searched again and "a" to "aa" ends. `from` must not be empty,
// or pos would never advance; trimmedLines guarantees this by dropping blank lines.
void replaceText(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  // A hit moves pos past a non-empty `from`, so zero means nothing was found and s stays as it is.
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

void removeDefaultJunk(std::string& s) {
  const Patterns& p = patterns();
  if (p.defaultJunk) replaceAll(s, *p.defaultJunk);
  // regionName has to follow originRank: run first, it would take "台灣" out of "台灣製造" and leave
  // "製造", which no longer matches.
  for (const re2::RE2* re : {&p.regionShip, &p.originRank, &p.year, &p.regionName, &p.buyXGetX}) replaceAll(s, *re);
}

// The flags in their fixed order; `userJunk` null means the built-in rules.
std::string cleanWith(std::string_view title, const TitlePatch& patch, const re2::RE2* userJunk) {
  const Patterns& p = patterns();
  std::string s(title);
  // Tags go before brackets, so a bracket inside a tag cannot pair with one in the text.
  if (patch.cleanHTML) replaceAll(s, p.html);
  if (patch.cleanBracket) replaceAll(s, p.bracket);
  if (patch.cleanParen) replaceAll(s, p.paren);
  if (patch.cleanCN) replaceAll(s, p.cn);
  if (patch.cleanJunk) {
    if (userJunk)
      replaceAll(s, *userJunk);
    else
      removeDefaultJunk(s);
  }
  // Follows the removals above because they leave gaps: "鞋 現貨 黑" becomes "鞋  黑" and only here "鞋
  // 黑".
  if (patch.cleanSpace) {
    replaceAll(s, p.multiSpace, " ");
    s = trim(s);
  }
  if (patch.cleanSymbol) replaceAll(s, p.symbol);
  if (patch.cleanTailCode) s = cleanTailCode(s);
  return s;
}

}  // namespace

// Words must not be empty, since an empty alternative would match at every position.
std::shared_ptr<const re2::RE2> junkWordsRegex(const std::vector<std::string>& words) {
  if (words.empty()) return nullptr;
  std::string joined;
  for (const std::string& w : words) {
    if (!joined.empty()) joined += '|';
    joined += re2::RE2::QuoteMeta(w);
  }
  auto re = std::make_shared<const re2::RE2>("(?i)(" + joined + ")", utf8PatternOptions());
  return re->ok() ? re : nullptr;
}

std::string removeJunkWords(std::string_view title, std::string_view junkWords) {
  std::string s(title);
  std::vector<std::string> words = trimmedLines(junkWords);
  if (words.empty()) {
    removeDefaultJunk(s);
  } else if (std::shared_ptr<const re2::RE2> re = junkWordsRegex(words)) {
    replaceAll(s, *re);
  }
  return s;
}

// Prepares the patch anew on each call; for many titles keep one TitleCleaner.
std::string cleanTitle(std::string_view title, const TitlePatch& patch) { return TitleCleaner(patch).clean(title); }

// findLines_ reads patch_, not the moved-from parameter. This relies on patch_ being declared
// before findLines_ in the class.
TitleCleaner::TitleCleaner(TitlePatch patch) : patch_(std::move(patch)), findLines_(trimmedLines(patch_.find)) {
  std::vector<std::string> words = trimmedLines(patch_.junkWords);
  if (patch_.cleanJunk && !words.empty()) {
    userJunk_ = junkWordsRegex(words);
    // A list that does not compile removes nothing rather than the built-in words.
    if (!userJunk_) patch_.cleanJunk = false;
  }
}

std::string TitleCleaner::clean(std::string_view title) const { return cleanWith(title, patch_, userJunk_.get()); }

std::string TitleCleaner::apply(std::string_view title) const {
  std::string s(title);
  // Each line works on the result of the line before, so their order can change the outcome.
  for (const std::string& line : findLines_) replaceText(s, line, patch_.replace);
  // Prefix and suffix are cleaned too: with cleanBracket set, a prefix "[新]" vanishes.
  s = clean(patch_.prefix + s + patch_.suffix);
  // Trims even without cleanSpace, and before counting, so outer blanks do not use up the length
  // limit.
  s = trim(s);
  if (countCodePoints(s) > kMaxTitleLen) s = firstCodePoints(s, kMaxTitleLen);
  return s;
}

}  // namespace kelo
