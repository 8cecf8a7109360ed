// Review keys, AI content keys and a product's risk findings: version tags,
// confirmation and reopening, the category rules, the stored verdict as a
// finding, and the evidence search.
#include "back/risk/risk_review.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "back/library/digest.h"
#include "back/risk/riskwords.h"
#include "back/risk/source_review.h"
#include "common/json/json.h"

namespace kelo::risk_review_test {
namespace {

// The word tables are loaded once for the suite, because every function under test requires
// initRiskWords() to have succeeded.
class RiskReviewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(initRiskWords().ok()) << initRiskWords().message(); }
};

std::string dump(const std::vector<UploadIssue>& issues) { return json::marshalOrEmpty(issues); }

// The platform is "shopee", so the missing-source warning stays out of the findings unless a test
// sets a Pinduoduo platform itself.
Product product(std::string name) {
  Product p;
  p.id = "p-1";
  p.owner = "alice";
  p.source.platform = "shopee";
  p.name = std::move(name);
  return p;
}

Model model(std::string name) {
  Model m;
  m.name = std::move(name);
  return m;
}

// The pointers lead into `issues`. A temporary list may be passed only where the result is used
// within the same expression, as in the `.empty()` checks below.
std::vector<const UploadIssue*> pendingOf(const std::vector<UploadIssue>& issues) {
  std::vector<const UploadIssue*> out;
  for (const UploadIssue& i : issues)
    if (i.pending) out.push_back(&i);
  return out;
}

// The key every pending finding carries; "" when there is none or they differ.
std::string sharedKey(const std::vector<UploadIssue>& issues) {
  std::string key;
  for (const UploadIssue* i : pendingOf(issues)) {
    if (i->reviewKey.empty() || (!key.empty() && key != i->reviewKey)) return "";
    key = i->reviewKey;
  }
  return key;
}

// The key before any verdict or version tag is mixed in. The tests build their expected keys from
// it by the same steps as productRiskIssues.
std::string baseKey(const Product& p) { return reviewKey(p, reviewFields(p, false)); }

// Makes a verdict that fits the product as it is at the time of the call. After an edit of the
// content the stored key no longer matches, so the helper has to be called again for a current
// verdict.
CloudRiskRef verdict(const Product& p, std::string state, uint64_t revision, std::string reason = "",
                     std::string word = "", std::string evidence = "") {
  CloudRisk v;
  v.key = aiContentKey(reviewFields(p, false), p);
  v.state = std::move(state);
  v.word = std::move(word);
  v.reason = std::move(reason);
  v.evidence = std::move(evidence);
  v.revision = revision;
  return std::make_shared<const CloudRisk>(v);
}

TEST_F(RiskReviewTest, VersionTagFollowsThePendingFindings) {
  struct Case {
    const char* name;
    Product p;
    // Written out in full rather than taken from the source constants, so that an accidental
    // change of a stored tag fails here.
    std::string tag;  // "" : the base review key
  };
  Product review = product("不锈钢杯");
  review.attributes.brand = "双喜刀具店";
  Product material = product("雾化棉，动物油脂，试用装");
  Product lens = product("不锈钢杯");
  lens.attributes.categoryId = "100436";
  Product shade = product("冬季棉拖鞋");
  shade.models = std::vector<Model>{model("巧克力")};
  // Copied before the category is set, so the plain shade case stays free of the credential
  // finding.
  Product shadeAndLens = shade;
  shadeAndLens.attributes.categoryId = "100436";
  Product materialAndShade = material;
  materialAndShade.models = std::vector<Model>{model("巧克力")};
  materialAndShade.name = "冬季棉拖鞋 雾化棉，动物油脂";

  const Case cases[] = {
      {"review finding only", review, ""},
      {"animal or inhalant material", material, "shop-risk-v453:"},
      {"credential finding", lens, "shop-risk-v455:"},
      {"bare shade alone", shade, "unlabelled-shade-v461:"},
      {"credential and bare shade", shadeAndLens, "shop-risk-v455:unlabelled-shade-v461:"},
  };
  for (const Case& c : cases) {
    const std::vector<UploadIssue> issues = productRiskIssues(c.p);
    // Guards the comparison below: without a pending finding sharedKey would return "" and the
    // failure would say little about the cause.
    ASSERT_FALSE(pendingOf(issues).empty()) << c.name << ": " << dump(issues);
    const std::string base = baseKey(c.p);
    // An empty tag means the base key as it is, not a digest over an empty prefix. For the lens
    // case the digest is taken over "shop-risk-v455:" followed by the base key.
    const std::string want = c.tag.empty() ? base : digestOfEncoding(c.tag + base);
    EXPECT_EQ(sharedKey(issues), want) << c.name << ": " << dump(issues);
  }
}

TEST_F(RiskReviewTest, NoPendingFindingNoKey) {
  const std::vector<UploadIssue> issues = productRiskIssues(product("不锈钢水杯"));
  EXPECT_TRUE(issues.empty()) << dump(issues);
}

// Confirms two findings with a single key, then changes the category and expects both to open
// again together with the new one.
TEST_F(RiskReviewTest, ConfirmationCoversEveryPendingFindingUntilTheCategoryChanges) {
  Product p = product("不锈钢杯 刀片");
  p.attributes.brand = "双喜刀具店";
  const std::vector<UploadIssue> open = productRiskIssues(p);
  ASSERT_EQ(pendingOf(open).size(), 2u) << dump(open);
  const std::string key = sharedKey(open);
  // The confirm and verdict routes refuse keys and tokens of any other length.
  ASSERT_EQ(key.size(), 64u) << dump(open);

  p.riskApproval = key;
  // The approval is stored in the product, yet the same findings come back: it changes how they
  // are shown and is not itself part of the key.
  const std::vector<UploadIssue> confirmed = productRiskIssues(p);
  ASSERT_EQ(confirmed.size(), open.size());
  for (const UploadIssue& i : confirmed) {
    EXPECT_FALSE(i.pending);
    EXPECT_EQ(i.level, "warn");
    EXPECT_TRUE(i.reviewKey.empty());
  }
  // Shows both replacements and the prefix: "无法确定实物" became "曾需确认实物", "待人工核对" became "已人工核对", and
  // "已人工核对 · " was put in front.
  EXPECT_EQ(confirmed.back().message, "已人工核对 · 刊登 · 品牌 · 仅凭这处文字曾需确认实物，已人工核对「双喜刀具店」")
      << dump(confirmed);

  // The trimmed lens id adds a finding, changes the record and the tag.
  p.attributes.categoryId = " 100436 ";
  // The old approval is still set. It no longer equals the new key, so the two confirmed findings
  // are pending again and the lens finding makes three.
  const std::vector<UploadIssue> reopened = productRiskIssues(p);
  ASSERT_EQ(pendingOf(reopened).size(), 3u) << dump(reopened);
  const UploadIssue& lens = reopened.back();
  EXPECT_EQ(lens.message, "请核对实物和台湾网售资格：隐形眼镜护理液须核对品项、许可及店铺资格");
  EXPECT_EQ(lens.field, "category");
  EXPECT_EQ(lens.word, "隱形眼鏡藥水");
  // The base key digests the id with its blanks, although the category rule matched the trimmed
  // form.
  EXPECT_EQ(sharedKey(reopened), digestOfEncoding("shop-risk-v455:" + baseKey(p)));
  EXPECT_NE(sharedKey(reopened), key);
}

// A confirmation given for one hand-off must not cover the next one, even when both say the same.
TEST_F(RiskReviewTest, HumanVerdictWithAHigherRevisionChangesTheKey) {
  Product p = product("不锈钢杯");
  p.attributes.brand = "双喜刀具店";
  p.cloudRisk = verdict(p, "human", 1, "可能含刀具", "刀具", "刊登 · 品牌「双喜刀具店」");
  const std::vector<UploadIssue> first = productRiskIssues(p);
  // One pending finding comes from the brand and one from the verdict; both carry the key that
  // includes the verdict.
  ASSERT_EQ(pendingOf(first).size(), 2u) << dump(first);
  EXPECT_EQ(first.back().message, "AI 待人工核对：可能含刀具 · 刊登 · 品牌「双喜刀具店」");
  EXPECT_EQ(first.back().field, "ai");
  const std::string k1 = sharedKey(first);
  EXPECT_EQ(k1, riskDigestOfList(baseKey(p), *p.cloudRisk));

  p.riskApproval = k1;
  // One approval settles the verdict's finding along with the text finding.
  EXPECT_TRUE(pendingOf(productRiskIssues(p)).empty());

  // Everything but the revision repeats the first verdict, so the revision alone has to change the
  // key.
  p.cloudRisk = verdict(p, "human", 2, "可能含刀具", "刀具", "刊登 · 品牌「双喜刀具店」");
  const std::vector<UploadIssue> second = productRiskIssues(p);
  ASSERT_EQ(pendingOf(second).size(), 2u) << dump(second);
  EXPECT_NE(sharedKey(second), k1);

  // Another state leaves the verdict out of the key.
  p.cloudRisk = verdict(p, "pass", 3);
  // The approval still holds k1, which was made with the human verdict. It does not match the base
  // key, so the brand finding is pending again.
  EXPECT_EQ(sharedKey(productRiskIssues(p)), baseKey(p));
}

// Covers each of the three knife categories, a title that is already banned, and a category
// outside the list with a title that is also used inside it.
TEST_F(RiskReviewTest, KnifeCategoriesUnlessTheTitleIsAlreadyBanned) {
  struct Case {
    const char* id;
    const char* title;
    bool added;
  } cases[] = {
      {"101228", "厨房剪刀套装", true}, {"101345", "办公裁纸用品", true},  {"101233", "多功能刨丝器", true},
      {"101228", "不锈钢菜刀", false},  {"100001", "厨房剪刀套装", false},
  };
  for (const Case& c : cases) {
    Product p = product(c.title);
    p.attributes.categoryId = c.id;
    const std::vector<UploadIssue> issues = productRiskIssues(p);
    bool added = false;
    // Looks for the field and word together, because the title may raise findings of its own.
    for (const UploadIssue& i : issues)
      if (i.field == "category" && i.word == "刀具") {
        added = true;
        EXPECT_TRUE(i.pending);
        EXPECT_EQ(i.message, "此类目含多种用品，请核对是否有大刀、匕首等危险刀具。普通工具附送替换刀片可通过此项核对");
      }
    EXPECT_EQ(added, c.added) << c.id << " " << c.title << ": " << dump(issues);
  }
}

TEST_F(RiskReviewTest, PinduoduoWithoutCollectedTextsIsWarned) {
  const std::string warning = "缺少当时的采集原文，按现有及已留存资料检测；重新采集可补留原文";
  struct Case {
    const char* name;
    const char* platform;
    // The first list of a SourceReview holds the texts before an edit and the second the collected
    // ones, so the second case has a record but no collected text.
    std::optional<SourceReview> source;
    bool warned;
  } cases[] = {
      {"no record", "pdd", std::nullopt, true},
      {"only the texts before an edit", "pinduoduo", SourceReview{{{"title", "旧标题"}}, {}}, true},
      {"collected texts", "pdd", SourceReview{{}, {{"title", "采集标题"}}}, false},
      {"other platform", "shopee", std::nullopt, false},
  };
  for (const Case& c : cases) {
    Product p = product("不锈钢水杯");
    p.source.platform = c.platform;
    p.collectedRisk = c.source;
    const std::vector<UploadIssue> issues = productRiskIssues(p);
    // The warning is expected at the front: it is added before the listing findings, and the texts
    // in this table raise nothing ahead of it.
    const bool warned = !issues.empty() && issues.front().message == warning && issues.front().level == "warn" &&
                        issues.front().field == "source";
    EXPECT_EQ(warned, c.warned) << c.name << ": " << dump(issues);
  }
}

TEST_F(RiskReviewTest, FindingsComeInSourceOrder) {
  Product p = product("电子烟");
  p.source.platform = "pdd";
  // Each of the three sources holds a different forbidden article, so every group contributes at
  // least one finding. The collected text is present, which keeps the missing-source warning out.
  p.collectedRisk = SourceReview{{{"title", "打火机"}}, {{"title", "雪茄"}}};
  std::vector<std::string> prefixes;
  // Cuts each message at the first separator, which leaves the origin: "采集原文 · …" becomes "采集原文".
  for (const UploadIssue& i : productRiskIssues(p)) prefixes.push_back(i.message.substr(0, i.message.find(" · ")));
  ASSERT_FALSE(prefixes.empty());
  EXPECT_EQ(prefixes.front(), "采集原文");
  EXPECT_EQ(prefixes.back(), "刊登");
  // Gives the list's size when the origin is absent, so a missing before-edit group fails the last
  // comparison instead of passing unnoticed.
  auto firstOf = [&](const std::string& s) {
    return std::find(prefixes.begin(), prefixes.end(), s) - prefixes.begin();
  };
  EXPECT_LT(firstOf("采集原文"), firstOf("旧商品修改前"));
  EXPECT_LT(firstOf("旧商品修改前"), firstOf("刊登"));
}

TEST_F(RiskReviewTest, StoredVerdictAsAFinding) {
  Product p = product("不锈钢水杯");
  // One key serves the whole table, because the loop changes the verdict alone and the content key
  // does not cover it.
  const std::string key = aiContentKey(reviewFields(p, false), p);
  struct Case {
    const char* name;
    CloudRiskRef v;
    std::string want;  // "" : no finding
  } cases[] = {
      {"none", nullptr, ""},
      {"stale", std::make_shared<const CloudRisk>(CloudRisk{.key = std::string(64, 'e'), .state = "blocked"}),
       R"({"retryAI":true,"level":"error","message":"商品资料已改变，请重新运行 AI 复核","field":"ai"})"},
      {"pass", std::make_shared<const CloudRisk>(CloudRisk{.key = key, .state = "pass"}), ""},
      {"human",
       std::make_shared<const CloudRisk>(
           CloudRisk{.key = key, .state = "human", .word = "杯", .reason = "r", .evidence = "e"}),
       R"({"pending":true,"level":"error","message":"AI 待人工核对：r · e","field":"ai","word":"杯"})"},
      {"blocked",
       std::make_shared<const CloudRisk>(
           CloudRisk{.key = key, .state = "blocked", .word = "杯", .reason = "r", .evidence = "e"}),
       R"({"forbidden":true,"level":"error","message":"AI 确认禁售：r · e","field":"ai","word":"杯"})"},
      {"retry with reason",
       std::make_shared<const CloudRisk>(CloudRisk{.key = key, .state = "retry", .reason = "AI 服务响应超时"}),
       R"({"retryAI":true,"level":"error","message":"AI 复核未完成：AI 服务响应超时","field":"ai"})"},
      {"retry without reason", std::make_shared<const CloudRisk>(CloudRisk{.key = key, .state = "retry"}),
       R"({"retryAI":true,"level":"error","message":"AI 复核未完成，请重试","field":"ai"})"},
  };
  for (const Case& c : cases) {
    p.cloudRisk = c.v;
    // Compared as JSON, so a flag set by mistake shows up as well as a wrong message.
    std::optional<UploadIssue> got = cloudRiskIssue(key, p);
    EXPECT_EQ(got ? json::marshalOrEmpty(*got) : "", c.want) << c.name;
  }

  // An edit makes the stored verdict stale in the product's findings.
  p.cloudRisk = std::make_shared<const CloudRisk>(CloudRisk{.key = key, .state = "pass"});
  // The pass belongs to this content and the name raises nothing, so the later finding can only
  // come from the edit.
  EXPECT_TRUE(productRiskIssues(p).empty());
  p.name = "不锈钢保温杯";
  const std::vector<UploadIssue> stale = productRiskIssues(p);
  // The new name is harmless too; the single finding is the request to run the AI review again.
  ASSERT_EQ(stale.size(), 1u) << dump(stale);
  EXPECT_TRUE(stale[0].retryAI);
}

TEST_F(RiskReviewTest, EvidenceOriginsAndCategoryFallback) {
  Product p = product("黑色保温杯");
  p.description = "送杯刷";
  p.attributes.categoryName = "水壺、保溫杯";
  p.collectedRisk = SourceReview{{{"title", "旧款红色杯"}}, {{"description", "蓝色杯套"}}};
  const std::vector<RiskField> fields = reviewFields(p, false);
  // The search is an exact match on the raw text. "保溫" in traditional characters does not match
  // the simplified title "黑色保温杯" and so falls through to the category name, unless `field`
  // restricts the search to another key.
  struct Case {
    const char* word;
    const char* field;
    std::string want;
  } cases[] = {
      {"保温杯", "", "刊登 · 标题「黑色保温杯」"},
      {"杯刷", "", "刊登 · 描述「送杯刷」"},
      {"杯刷", "title", ""},
      {"蓝色", "", "采集原文 · 描述「蓝色杯套」"},
      {"红色", "", "旧商品修改前 · 标题「旧款红色杯」"},
      {"保溫", "", "刊登类目「水壺、保溫杯」"},
      {"保溫", "sourceCategory", "刊登类目「水壺、保溫杯」"},
      {"保溫", "title", ""},
      {"", "", ""},
      {"绿色", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(findRiskEvidence(fields, c.word, c.field, false, p), c.want) << c.word << " / " << c.field;
}

TEST_F(RiskReviewTest, IndependentEvidenceSkipsMaskedMerchandise) {
  Product p = product("啤酒开瓶器");
  const std::vector<RiskField> fields = reviewFields(p, false);
  // The same title and word with and without `independent`: the opener's name is masked as
  // merchandise in one case and quoted in the other.
  EXPECT_EQ(findRiskEvidence(fields, "啤酒", "", true, p), "");
  EXPECT_EQ(findRiskEvidence(fields, "啤酒", "", false, p), "刊登 · 标题「啤酒开瓶器」");
  // Real beer, to show that masking depends on the goods described and does not drop the word
  // everywhere.
  Product beer = product("德国进口啤酒");
  EXPECT_EQ(findRiskEvidence(reviewFields(beer, false), "啤酒", "", true, beer), "刊登 · 标题「德国进口啤酒」");
}

// The store keeps [] where its deep copy writes null; both must give one key,
// or every verdict for such a product answers 409.
TEST_F(RiskReviewTest, ContentKeyIsTheSameForTheStoredRecordAndItsDeepCopy) {
  Product stored = product("不锈钢水杯");
  stored.images.emplace();
  stored.attributes.categoryPath.emplace();
  // Each optional list that the key normalises is present but empty here: images, category path,
  // the options of a variation and, below, a model's tier indexes.
  stored.variations = std::vector<Variation>{{"颜色", std::vector<std::string>{}, {}}};
  Model m = model("默认");
  m.tierIndex.emplace();
  stored.models = std::vector<Model>{m};
  const Product copy = cloneProduct(stored);
  // Makes sure that the copy really differs in form; otherwise equal keys would prove nothing.
  ASSERT_FALSE(copy.images.has_value());

  const std::string key = aiContentKey(reviewFields(stored, false), stored);
  EXPECT_EQ(aiContentKey(reviewFields(copy, false), copy), key);
  EXPECT_EQ(riskToken(copy), riskToken(stored));

  // Normalising must not go too far: a list with content still has to change the key.
  Product withImage = stored;
  withImage.images = std::vector<std::string>{"https://img/1.jpg"};
  EXPECT_NE(aiContentKey(reviewFields(withImage, false), withImage), key);
  // A tier index of 0 is a real value, so [0] must not digest like the empty list.
  Product withTier = stored;
  (*withTier.models)[0].tierIndex = std::vector<int64_t>{0};
  EXPECT_NE(aiContentKey(reviewFields(withTier, false), withTier), key);
}

TEST_F(RiskReviewTest, TokenFollowsTheStoredVerdict) {
  Product p = product("不锈钢水杯");
  const std::string key = aiContentKey(reviewFields(p, false), p);
  // Without a verdict the token digests a null reference next to the content key; it is not the
  // content key itself.
  EXPECT_EQ(riskToken(p), riskDigestOfList(key, CloudRiskRef()));
  p.cloudRisk = verdict(p, "pass", 1);
  EXPECT_EQ(riskToken(p), riskDigestOfList(key, *p.cloudRisk));
  const std::string t1 = riskToken(p);
  p.cloudRisk = verdict(p, "pass", 2);
  // State and content are the same and the revision went from 1 to 2, which is enough to make the
  // earlier token outdated.
  EXPECT_NE(riskToken(p), t1);
}

TEST_F(RiskReviewTest, ReviewContextKeepsDescriptionSentencesWithCues) {
  Product p = product("电子烟");
  p.description = "<p>大容量。</p><p>配料：白砂糖</p>";
  // The markup is gone, the sentence without a cue is dropped, and the product name does not
  // appear although it names a forbidden article.
  EXPECT_EQ(riskReviewContext(p), std::vector<std::string>{"配料：白砂糖"});
  p.description = "大容量，耐用。";
  EXPECT_TRUE(riskReviewContext(p).empty());
}

}  // namespace
}  // namespace kelo::risk_review_test
