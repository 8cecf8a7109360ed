// The risk word tables: counts, contents, pattern semantics and negatedRiskName.
#include "back/risk/riskwords.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <thread>

namespace kelo {
namespace {

// First match of re in text, or nullopt.
std::optional<std::string> firstMatch(const RE2& re, std::string_view text) {
  // Asking for one submatch fills only the whole match, group 0. An empty match still counts as a
  // match, so callers can tell an empty string from nullopt.
  re2::StringPiece m;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &m, 1)) {
    return std::nullopt;
  }
  // m is a view into text, so the match is copied out before the caller's text can go away.
  return std::string(m.data(), m.size());
}

// The first call runs on the main thread and must succeed before anything else is read. The eight
// threads then repeat the call side by side and read a table, so this covers concurrent use after
// the build.
TEST(RiskWordsInit, SucceedsOnceForAllThreadsAndCountsHold) {
  ASSERT_TRUE(initRiskWords().ok()) << initRiskWords().message();
  std::vector<std::thread> threads;
  // Ints, not bools: vector<bool> packs its elements into shared words, so threads writing
  // neighbouring elements would race.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; i++) {
    // i is captured by value because the loop changes it while threads run. ok may be captured by
    // reference because every thread is joined before it goes out of scope.
    threads.emplace_back([&ok, i] { ok[i] = initRiskWords().ok() && hardRiskWords().size() == 189; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 8);

  // These counts pin the tables, so adding or removing an entry means changing them here too. The
  // last is the sum of the two before it: 58 + 38 = 96.
  EXPECT_EQ(hardRiskWords().size(), 189u);
  EXPECT_TRUE(softRiskWords().empty());
  EXPECT_EQ(riskAccessorySuffixes().size(), 8u);
  EXPECT_EQ(shopKinds().size(), 11u);
  EXPECT_EQ(merchandiseRules().size(), 58u);
  EXPECT_EQ(batchSupplyRules().size(), 38u);
  EXPECT_EQ(allMerchandiseRules().size(), 96u);
  // Same objects on every call: built once, not per call.
  EXPECT_EQ(&hardRiskWords(), &hardRiskWords());
  EXPECT_EQ(&riskPattern(RiskPattern::vapeGoods), &riskPattern(RiskPattern::vapeGoods));
}

// Walks the enum by number from 0 to kRiskPatternCount - 1, so the enumerators must stay
// contiguous and the count must follow them.
TEST(RiskWordsInit, EveryPatternCompilesWithScreeningOptions) {
  std::set<std::string_view> names;
  auto check = [](const RE2& re, std::string_view label) {
    EXPECT_TRUE(re.ok()) << label << ": " << re.error();
    EXPECT_EQ(re.options().encoding(), RE2::Options::EncodingUTF8) << label;
    // With longest_match off, the first alternative that leads to a match wins, so the order of
    // alternatives inside a pattern is part of its meaning.
    EXPECT_FALSE(re.options().longest_match()) << label;
    EXPECT_FALSE(re.options().log_errors()) << label;
  };
  for (int i = 0; i < kRiskPatternCount; i++) {
    auto which = static_cast<RiskPattern>(i);
    std::string_view name = riskPatternName(which);
    EXPECT_FALSE(name.empty()) << i;
    // insert reports false for a name already in the set, which catches two enumerators sharing
    // one name. The set holds views, so the names must outlive it.
    EXPECT_TRUE(names.insert(name).second) << "duplicate name " << name;
    check(riskPattern(which), name);
  }
  // Uniqueness alone would not notice names shifted against the enum, so two enumerators are tied
  // to their exact names.
  EXPECT_EQ(riskPatternName(RiskPattern::twContactLens), "twContactLens");
  EXPECT_EQ(riskPatternName(RiskPattern::preparedMeat), "preparedMeat");
  check(negatedRiskName(), "negatedRiskName");
  for (size_t i = 0; i < allMerchandiseRules().size(); i++) {
    const merchandiseRule& r = allMerchandiseRules()[i];
    check(*r.article, "article " + std::to_string(i + 1));
    check(*r.phrase, "phrase " + std::to_string(i + 1));
    // Masking takes group 1; a rule without it could never mask.
    EXPECT_GE(r.phrase->NumberOfCapturingGroups(), 1) << "rule " << i + 1;
  }
}

// Positions matter as well as contents: the first, fourth, nineteenth and last words are fixed, so
// an insertion or removal between them shows up even if the total is kept.
TEST(RiskWordsTables, HardWordsKeepTableOrder) {
  const std::vector<std::string>& w = hardRiskWords();
  ASSERT_EQ(w.size(), 189u);
  EXPECT_EQ(w.front(), "指虎");
  EXPECT_EQ(w[3], "香烟");
  EXPECT_EQ(w[18], "猪肉");
  EXPECT_EQ(w.back(), "鼻烟");
  // A missing word gives w.end() - w.begin(), which is 189, so a result below 189 means the word
  // is in the table.
  auto pos = [&w](std::string_view s) { return std::find(w.begin(), w.end(), s) - w.begin(); };
  // Both spellings are words of their own: folding keeps 菸.
  EXPECT_LT(pos("香烟"), 189);
  EXPECT_LT(pos("香菸"), 189);
  // Scanning order: the short word comes first, the longer compounds much later.
  EXPECT_LT(pos("猪肉"), pos("猪肉松"));
  EXPECT_LT(pos("加热烟"), pos("加热烟弹"));
  // Table words become alternatives in the negated-name pattern. An empty one would let a bare cue
  // such as 不含 match with no risk word after it.
  for (const std::string& s : w) {
    EXPECT_FALSE(s.empty());
    EXPECT_EQ(s.find(' '), std::string::npos) << s;
  }
}

// The vectors are compared element by element, so the order of suffixes is checked too, such as
// 收纳罐 before the shorter 罐.
TEST(RiskWordsTables, AccessorySuffixesInTableOrder) {
  const auto& m = riskAccessorySuffixes();
  struct Case {
    std::string_view word;
    std::vector<std::string> suffixes;
  } cases[] = {
      {"小鱼", {"缸"}},           {"茶叶", {"收纳罐", "罐", "收纳盒"}}, {"咖啡", {"杯", "滤纸", "滤网", "磨豆机"}},
      {"猫粮", {"勺", "储存桶"}}, {"狗粮", {"勺", "储存桶"}},           {"宠物饮水", {"机", "器"}},
      {"奶粉", {"分装盒", "勺"}},
  };
  for (const Case& c : cases) {
    auto it = m.find(c.word);
    // Stops the test on a missing word, because the next line would otherwise dereference the end
    // iterator.
    ASSERT_NE(it, m.end()) << c.word;
    EXPECT_EQ(it->second, c.suffixes) << c.word;
  }
  auto food = m.find(std::string_view("食品"));
  ASSERT_NE(food, m.end());
  ASSERT_EQ(food->second.size(), 12u);
  EXPECT_EQ(food->second.front(), "级包装袋");
  EXPECT_EQ(food->second[1], "包装袋");
  EXPECT_EQ(food->second.back(), "保鲜盒");
  // A word without accessory suffixes has no entry at all, rather than an entry with an empty
  // list.
  EXPECT_EQ(m.count(std::string_view("猪肉")), 0u);
}

// A kind is not a unique key: "vape" has two rows, one for disguisedVape and one for vapeGoods.
// Code that looks up by kind must allow for both.
TEST(RiskWordsTables, ShopKindsInScanningOrder) {
  struct Row {
    std::string_view kind;
    RiskPattern which;
  } want[] = {
      {"twLens", RiskPattern::twContactLens},
      {"twMedicine", RiskPattern::twMedicines},
      {"twDevice", RiskPattern::twRestrictedDevices},
      {"twBetel", RiskPattern::twBetel},
      {"gelatinOrStick", RiskPattern::blockedGelatinOrStick},
      {"vape", RiskPattern::disguisedVape},
      {"vape", RiskPattern::vapeGoods},
      {"pork", RiskPattern::pigIngredients},
      {"smoking", RiskPattern::smokingGoods},
      {"knife", RiskPattern::shopKnives},
      {"toyGun", RiskPattern::toyGuns},
  };
  const std::vector<ShopKind>& kinds = shopKinds();
  // The loop below indexes want by the table's size, so a mismatch has to end the test here.
  ASSERT_EQ(kinds.size(), std::size(want));
  for (size_t i = 0; i < kinds.size(); i++) {
    EXPECT_EQ(kinds[i].kind, want[i].kind) << i;
    EXPECT_EQ(kinds[i].which, want[i].which) << i;
    // Addresses are compared, not texts: a row must point at the very object riskPattern returns,
    // not at a second compilation of the same expression.
    EXPECT_EQ(kinds[i].pattern, &riskPattern(want[i].which)) << i;
  }
}

// Compares the source text of the patterns, so even a rewrite that matches the same strings fails
// here. Behaviour is checked separately by the matching tests.
TEST(RiskWordsTables, PatternTextsVerbatim) {
  struct Case {
    RiskPattern which;
    std::string_view text;
  } cases[] = {
      {RiskPattern::twBetel, R"(槟榔(?:果干|干果|嚼块|果)?|\b(?:betel|areca) nuts?\b)"},
      {RiskPattern::negativeMention, "(?:不含|未含|不含有|不附送|不赠送|不附|不赠|不含任何|不含任何的)$"},
      {RiskPattern::ambiguousKnife,
       "^(?:刀|刀具|刃具|小刀|水果刀|美工刀|裁纸刀|雕刻刀|刻刀|开箱刀|拆箱刀|剃刀|knives|knife)$"},
      {RiskPattern::bareLuggageColor, "^(?:巧克力|奶茶|咖啡)$"},
      {RiskPattern::markup, R"((?is)</?[a-z][a-z0-9:-]*(?:\s+[^<>]*)?\s*/?>)"},
      {RiskPattern::regexpGiftDimension, "赠品|附赠|附送|加赠|随赠|赠送"},
      // The control characters themselves, not escapes.
      {RiskPattern::sentenceEnd, "[\r\n。！？!?；;]+"},
      {RiskPattern::inlineSpace, "[\t ]+"},
      {RiskPattern::porkEvidence, "猪|豚肉|pork|lard"},
      {RiskPattern::preparedMeat, "肉|火腿|培根|腊肠|香肠"},
  };
  for (const Case& c : cases) EXPECT_EQ(riskPattern(c.which).pattern(), c.text) << riskPatternName(c.which);
  // Dead full-width alternatives stay in the text even though folded text never has them.
  EXPECT_NE(riskPattern(RiskPattern::blockedGelatinOrStick).pattern().find("[（(]动物"), std::string::npos);
  EXPECT_NE(riskPattern(RiskPattern::vapeGoods).pattern().find("加熱"), std::string::npos);
}

// Matches that depend on RE2 semantics: leftmost-first alternation, ASCII \b and
// \s, '.' without line feed, ^ and $ at the text ends only.
TEST(RiskWordsPatterns, MatchWithScreeningSemantics) {
  // Several rows come in pairs that mark a boundary. The approval number matches with eight digits
  // but not with seven, and 刀 matches alone but not before a line feed, since $ in RE2 means the
  // very end of the text and not the position before a final newline.
  struct Case {
    RiskPattern which;
    std::string_view text;
    std::optional<std::string> want;  // first match, nullopt for none
  } cases[] = {
      // Leftmost-first: the first alternative wins although a later one is longer.
      {RiskPattern::toyGuns, "玩具枪玩具", "玩具枪"},
      {RiskPattern::twMedicines, "非处方药品", "非处方药"},
      {RiskPattern::twMedicines, "处方药品", "处方药品"},
      {RiskPattern::twMedicines, "国药准字h12345678", "国药准字h12345678"},
      {RiskPattern::twMedicines, "国药准字h1234567", std::nullopt},
      {RiskPattern::pigIngredients, "进口猪肉松", "猪肉松"},
      {RiskPattern::pigIngredients, "动物来源:猪", "动物来源:猪"},
      {RiskPattern::smokingGoods, "陶瓷烟灰缸", "烟灰缸"},
      {RiskPattern::smokingGoods, "lighter", "lighter"},
      {RiskPattern::smokingGoods, "a lighter", std::nullopt},
      // ASCII \b: a Latin word inside a longer word does not match.
      {RiskPattern::twContactLens, "soft contact lenses 2pcs", "contact lenses"},
      {RiskPattern::twContactLens, "xcontact lens", std::nullopt},
      {RiskPattern::twContactLens, "彩瞳月抛", "彩瞳月抛"},
      {RiskPattern::englishRiskWords, "pork floss bun", "pork floss"},
      {RiskPattern::englishRiskWords, "porky", std::nullopt},
      {RiskPattern::englishRiskWords, "e-cigarettes", "e-cigarettes"},
      // ^ and $ only at the text ends (no multi-line mode).
      {RiskPattern::shopKnives, "刀", "刀"},
      {RiskPattern::shopKnives, "刀\n", std::nullopt},
      {RiskPattern::shopKnives, "户外折叠刀", "折叠刀"},
      {RiskPattern::bareLuggageColor, "深咖啡", std::nullopt},
      // '.' does not cross a line feed.
      {RiskPattern::vapeGoods, "可抽6000口果味雾化棒", "可抽6000口果味雾化棒"},
      {RiskPattern::vapeGoods, "可抽6000口\n雾化棒", std::nullopt},
      {RiskPattern::vapeGoods, "relx五代专用", "relx五代专用"},
      {RiskPattern::disguisedVape, "草本无烟吸入棒", "草本无烟吸入棒"},
      // ASCII \s only: an ideographic space is no white space.
      {RiskPattern::negativeEnglish, "without any ", "without any "},
      {RiskPattern::negativeEnglish, "without\xE3\x80\x80", std::nullopt},
      {RiskPattern::knifeAccessory, " holders", " holders"},
      {RiskPattern::richTextTag, "a<BR/>b", "<BR/>"},
      {RiskPattern::markup, "<DIV\nclass=x>", "<DIV\nclass=x>"},
      {RiskPattern::sentenceEnd, "一行。\r\n二行", "。\r\n"},
      {RiskPattern::inlineSpace, "a \t b", " \t "},
      {RiskPattern::contentsCue, "附赠3包", "附赠3包"},
      {RiskPattern::vapeBranch, "电子烟及配件", "电子烟及配件"},
      {RiskPattern::vapeBranch, "vape accessories", "vape accessories"},
  };
  for (const Case& c : cases) {
    // Optionals are compared, so a row expecting nullopt fails on any match, and a row with text
    // fails if the match is longer, shorter or elsewhere with different text.
    EXPECT_EQ(firstMatch(riskPattern(c.which), c.text), c.want) << riskPatternName(c.which) << " on " << c.text;
  }
}

TEST(RiskWordsPatterns, LuggageOptionCapturesLabelColourAndArticle) {
  const RE2& re = riskPattern(RiskPattern::luggageOption);
  // The captures are label, colour and article, in that order. The luggage relabelling in
  // source_review.cpp reads them by position, so a new group in front would shift its arguments.
  ASSERT_EQ(re.NumberOfCapturingGroups(), 3);
  std::string label, colour, article;
  EXPECT_TRUE(RE2::FullMatch("颜色:咖啡【旅行包】", re, &label, &colour, &article));
  EXPECT_EQ(label, "颜色");
  EXPECT_EQ(colour, "咖啡");
  EXPECT_EQ(article, "旅行包");
  // Label and article are both optional: a bare colour still matches in full.
  EXPECT_TRUE(RE2::FullMatch("奶茶", re, &label, &colour, &article));
  EXPECT_EQ(colour, "奶茶");
  // Even an unanchored search finds nothing here. A colour already followed by 色 is not a bare one
  // and must be left alone.
  EXPECT_FALSE(RE2::PartialMatch("奶茶色", re));
}

TEST(RiskWordsNegated, LongestWordWinsAndCuesCombine) {
  // A match is a cue directly followed by a hard word. 不含塑料 fails because 塑料 is no hard word, 含猪肉
  // because it has no cue, and 不含 猪肉 because the space separates the two. In 本品不含猪肉松饼干 the match
  // ends with 猪肉松, not with the shorter 猪肉.
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  } cases[] = {
      {"不含猪肉松", "不含猪肉松"},     {"本品不含猪肉松饼干", "不含猪肉松"},
      {"不含肉松饼", "不含肉松饼"},     {"不赠送香烟", "不赠送香烟"},
      {"不含有猪肉", "不含有猪肉"},     {"不含任何猪肉", "不含任何猪肉"},
      {"未含酒精饮料", "未含酒精饮料"}, {"不附加热烟弹", "不附加热烟弹"},
      {"不含香菸", "不含香菸"},         {"不含塑料", std::nullopt},
      {"含猪肉", std::nullopt},         {"不含 猪肉", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(firstMatch(negatedRiskName(), c.text), c.want) << c.text;
  // Ties the compiled pattern to the current word table, so the two cannot drift apart.
  EXPECT_EQ(negatedRiskName().pattern(), negatedRiskNameText(hardRiskWords()));
}

TEST(RiskWordsNegated, TextSortsStablyByBytesAndQuotes) {
  // Words are ordered by falling length, and equal lengths keep their input order: abc and a.b
  // (3), ab and yz (2), x (1). Length is taken before quoting. Measured as a\.b, the dotted word
  // would have four bytes and move ahead of abc.
  EXPECT_EQ(negatedRiskNameText({"ab", "x", "abc", "yz", "a.b"}),
            R"((?:不含有|不含(?:任何)?|未含|不附送|不赠送|不附|不赠)(?:abc|a\.b|ab|yz|x))");
  // Byte length, not character count: a Han character is three bytes.
  EXPECT_EQ(negatedRiskNameText({"abcd", "猪肉"}),
            "(?:不含有|不含(?:任何)?|未含|不附送|不赠送|不附|不赠)(?:猪肉|abcd)");
  // The table's own order among equal lengths survives: 香烟 precedes 烟草.
  std::string text = negatedRiskNameText(hardRiskWords());
  EXPECT_LT(text.find("|香烟|"), text.find("|烟草|"));
  // 猪肉松 (9 bytes) must precede 猪肉 (6 bytes), or the first-alternative rule would stop at the
  // shorter word. The bars around 猪肉 keep the search from finding it as the start of a longer
  // word.
  EXPECT_LT(text.find("猪肉松"), text.find("|猪肉|"));
}

// Both lists are windows into one array: the first 58 rules, then the other 38 from offset 58.
// Inserting a rule moves the numbers of all later ones and may need the split moved.
TEST(RiskWordsMerchandise, ListsSplitAtRule58) {
  std::span<const merchandiseRule> all = allMerchandiseRules();
  ASSERT_EQ(all.size(), 96u);
  EXPECT_EQ(merchandiseRules().data(), all.data());
  EXPECT_EQ(batchSupplyRules().data(), all.data() + 58);
  EXPECT_EQ(merchandiseRules().back().article->pattern(), "化妆镜|折叠小镜子");
  EXPECT_EQ(batchSupplyRules().front().article->pattern(), "杯|水壶|水瓶");
  EXPECT_EQ(all.front().article->pattern(), "净味盒|除味盒");
  EXPECT_EQ(all.back().phrase->pattern(), "(巧克力)芝士刨刀");

  struct Case {
    int rule;  // 1-based
    bool optionOnly;
    std::string_view title;   // matches the article
    std::string_view phrase;  // text the phrase searches
    std::string_view masked;  // group 1
  } cases[] = {
      {1, false, "车载净味盒", "去烟味除味", "烟味"},
      {4, true, "理发器", "机芯+3档调节+进口刀片+2限位器", "刀片"},
      {15, true, "纯棉围裙", "颜色分类:奶茶", "奶茶"},
      {16, false, "食品级一次性手套", "食品级", "食品"},
      {58, false, "折叠小镜子", "戴美瞳眼镜放大", "美瞳"},
      {59, false, "玻璃水杯", "威士忌酒杯", "威士忌"},
      {81, true, "帆布包", "腊肠狗", "腊肠"},
      {96, false, "擦皮器", "巧克力芝士刨刀", "巧克力"},
  };
  // Each row runs a rule in two steps: the article must occur in the title, then the phrase is
  // searched and group 1 taken. For rule 59, 玻璃水杯 matches the article, and 威士忌酒杯 gives up only
  // 威士忌.
  for (const Case& c : cases) {
    const merchandiseRule& r = all[c.rule - 1];
    EXPECT_EQ(r.optionOnly, c.optionOnly) << c.rule;
    EXPECT_TRUE(RE2::PartialMatch(c.title, *r.article)) << c.rule;
    std::string got;
    EXPECT_TRUE(RE2::PartialMatch(c.phrase, *r.phrase, &got)) << c.rule;
    EXPECT_EQ(got, c.masked) << c.rule;
  }
}

// Each failing call has one bad pattern and one good one, an unclosed group and then an unclosed
// class. The message must therefore quote the half that failed.
TEST(RiskWordsMerchandise, BuildsRulesAndNamesBadPatterns) {
  Result<merchandiseRule> r = merchandise("杯", "(咖啡)杯", true);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->optionOnly);
  EXPECT_EQ(r->phrase->pattern(), "(咖啡)杯");

  Result<merchandiseRule> badPhrase = merchandise("杯", "(咖啡杯", false);
  ASSERT_FALSE(badPhrase.ok());
  EXPECT_NE(badPhrase.status().message().find("(咖啡杯"), std::string::npos) << badPhrase.status().message();
  Result<merchandiseRule> badArticle = merchandise("[杯", "(咖啡)", false);
  ASSERT_FALSE(badArticle.ok());
  EXPECT_NE(badArticle.status().message().find("[杯"), std::string::npos) << badArticle.status().message();
}

// The combined pass must answer exactly what a search per member answers, or
// the scanner would skip a pattern that occurs.
TEST(RiskWordsPatternSets, AgreeWithOneSearchPerMember) {
  ASSERT_TRUE(initRiskWords().ok());
  // The negated-name pattern has no RiskPattern value but can still be a member, because a set
  // takes plain RE2 pointers.
  std::vector<const RE2*> scan = {&riskPattern(RiskPattern::teaFilterName), &negatedRiskName(),
                                  &riskPattern(RiskPattern::includedTea)};
  for (const ShopKind& k : shopKinds()) scan.push_back(k.pattern);
  scan.push_back(&riskPattern(RiskPattern::englishRiskWords));
  std::vector<const RE2*> rules = {
      &riskPattern(RiskPattern::ingredientsLabel), &riskPattern(RiskPattern::eatingInstruction),
      &riskPattern(RiskPattern::nonEating),        &riskPattern(RiskPattern::uncertainVaporUse),
      &riskPattern(RiskPattern::uncertainOrigin),  &riskPattern(RiskPattern::possibleRisk),
  };
  // Folded texts: each member occurs in some and is missing from others;
  // matches at both edges, anchored patterns, English word edges.
  const char* const texts[] = {
      "",
      " ",
      "电子烟",
      "电子烟油 一次性",
      "猪肉干",
      "处方药",
      "非处方药",
      "国药准字h12345678",
      "隐形眼镜",
      "美瞳护理液",
      "电击棒",
      "槟榔",
      "玩具枪造型抱枕",
      "菜刀套装",
      "水果刀",
      "剃须刀头内含刀片",
      "不含猪肉松",
      "不赠送香烟",
      "without tobacco",
      "cigarette",
      "pork flavor",
      "vape pen",
      "内含绿茶",
      "花茶过滤袋装",
      "茶包袋",
      "开袋即食",
      "开袋即食，非食用",
      "配料：小麦粉、小麦粉",
      "雾化棉，动物油脂，试用装",
      "大容量旅行包，防水耐磨，适合短途出差与健身使用。",
      "咖啡色 奶茶色 巧克力色",
      "\xef\xbf\xbd香烟\xef\xbf\xbd",
      "动物明胶",
      "animal-derived gelatin",
      "果味替代棒",
      "戒烟吸入棒",
  };
  for (const std::vector<const RE2*>* members : {&scan, &rules}) {
    const RiskPatternSet set(*members);
    std::vector<int> present(members->size(), 0);
    for (const char* text : texts) {
      const RiskPatternSet::Hits hits = set.match(text);
      for (size_t i = 0; i < members->size(); ++i) {
        // The expected answer comes from an independent search with the same pattern, so the set
        // is compared with RE2 itself and not with a hand-written table.
        const bool want = RE2::PartialMatch(text, *(*members)[i]);
        EXPECT_EQ(hits.has(*(*members)[i]), want) << "member " << i << " text: " << text;
        present[i] += want;
      }
    }
    // Each member is seen both ways, so the table tests every one.
    for (size_t i = 0; i < members->size(); ++i) {
      EXPECT_GT(present[i], 0) << "member " << i << " occurs in no text";
      EXPECT_LT(present[i], static_cast<int>(std::size(texts))) << "member " << i << " occurs in every text";
    }
  }
  // A pattern that is not a member is never skipped.
  const RiskPatternSet some({&riskPattern(RiskPattern::includedTea)});
  // has() means that a search may be needed, not that a match was found. For a pattern outside the
  // set it answers true even on empty text, so the caller still searches.
  EXPECT_TRUE(some.match("").has(riskPattern(RiskPattern::toyGuns)));
  EXPECT_FALSE(some.match("").has(riskPattern(RiskPattern::includedTea)));
  // The accessors hand out the same sets.
  EXPECT_EQ(&fieldScanSet(), &fieldScanSet());
  // This also proves membership: a pattern outside the set would answer true on the empty text.
  EXPECT_FALSE(fieldScanSet().match("").has(negatedRiskName()));
  EXPECT_TRUE(fieldScanSet().match("不含猪肉").has(negatedRiskName()));
  EXPECT_TRUE(textRuleSet().match("开袋即食").has(riskPattern(RiskPattern::eatingInstruction)));
}

}  // namespace
}  // namespace kelo
