/*
 * Checks how a product is named from what its listing declares, and how far those declarations may
 * move it to another category. The first tests pass a title, attributes, hints and a description
 * through identifyProduct and compare the name, the declarations and the incomplete flag that come
 * back. Later tests fill req.identity by hand and see whether supportsCrossCategory and
 * protectSavedCategory accept it as proof for a leaf. The rest read a leaf back from a saved id or
 * path. They share the catalogue built by ruleCatalog(), so the ids in the tables must exist
 * there.
 */
#include "desk/listing/category/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/text.h"
#include "common/json/json.h"
#include "desk/tests/listing/category/rule_fixture.h"

namespace kelo::desk {
namespace {

using testing::ruleCatalog;

// The limits tested with this count characters or labels, not bytes: repeat("一", 90) is 90
// characters but 270 bytes.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The size is in bytes. A text longer than size must not be passed: the unsigned subtraction would
// wrap round to a huge count.
std::string padTo(std::string s, size_t size) {
  s.append(size - s.size(), 'a');
  return s;
}

// With no attributes, hints or description, the name can come from the title alone. Finding
// nothing, as in "a 一 b", gives an empty name but does not mark the identity incomplete, and words
// taken from a title are not reported as declarations.
TEST(CategoryIdentity, TitleNamesTheObjectWithoutDeclarations) {
  struct Case {
    std::string title, want;
  } cases[] = {
      {"花洒支架底座 免打孔", "花洒支架底座"},  // a kind term and the suffix right after it
      {"花洒支架 底座", "花洒支架"},
      {"玻璃鼠标垫 电竞", "鼠标垫"},                    // the kind terms win over the longer index name
      {"吹风机支架 落地", "吹风机支架"},                // the longest term
      {"椅子 垃圾桶 长夹 面膜", "椅子、垃圾桶、长夹"},  // index walk, three names at most
      {"椅子底座 面膜", "椅子底座、面膜"},
      {"衛生紙收納 面膜", "卫生纸收纳、面膜"},  // the longest run from a position
      {"面膜 面膜 椅子", "面膜、椅子"},
      {"a 一 b", ""},
  };
  for (const Case& c : cases) {
    ClassifyCategoryReq req;
    req.title = c.title;
    const productIdentity id = identifyProduct(ruleCatalog(), req);
    EXPECT_EQ(id.name, c.want) << c.title;
    EXPECT_TRUE(id.declarations.empty()) << c.title;
    EXPECT_FALSE(id.incomplete) << c.title;
  }
}

// The want list is in the order identifyProduct returns. When incomplete is true, something was
// declared that could not be kept or read in full, so want may be shorter than what the listing
// says.
struct DeclarationCase {
  std::string name;
  std::map<std::string, std::string> attrs;
  std::vector<std::string> hints;
  std::string description;
  std::vector<std::string> want;
  bool incomplete;
};

// The fixed title is itself a known object name. If the title leaked into the declarations, "椅子"
// would turn up in the cases that want an empty list.
void expectDeclarations(const std::vector<DeclarationCase>& cases) {
  for (const DeclarationCase& c : cases) {
    ClassifyCategoryReq req;
    req.title = "椅子";
    req.attrs = c.attrs;
    req.hints = c.hints;
    req.description = c.description;
    const productIdentity id = identifyProduct(ruleCatalog(), req);
    EXPECT_EQ(id.declarations, c.want) << c.name;
    EXPECT_EQ(id.incomplete, c.incomplete) << c.name;
  }
}

// A spec value has three outcomes. Plain colours and sizes are dropped silently, an index name is
// declared with its count kept, and other text such as "加厚款" declares nothing but sets incomplete.
// The same "加厚款" under 颜色 has no effect, because that key does not declare. Keys match in
// traditional script and when two are joined by a slash.
TEST(CategoryIdentity, SpecValuesCountOnlyWhenTheyNameAnObject) {
  expectDeclarations({
      {"colour and size", {{"规格", "黑色、XL"}}, {}, "", {}, false},
      {"spaced parts", {{"款式", "红 / 均码"}}, {}, "", {}, false},
      {"an unknown object", {{"规格", "黑色、加厚款"}}, {}, "", {}, true},
      {"an index name", {{"規格", "垃圾袋"}}, {}, "", {"垃圾袋"}, false},
      {"an index name with a count", {{"型號/款式", "垃圾袋×2"}}, {}, "", {"垃圾袋×2"}, false},
      {"not a declaration key", {{"颜色", "加厚款"}}, {}, "", {}, false},
  });
}

// A refused value disappears from the declarations but still sets incomplete, which separates
// "declared something unusable" from "declared nothing". A duplicate is no refusal: the attribute
// and the hint both say "椅子", so it is kept once and incomplete stays false.
TEST(CategoryIdentity, DeclarationsAreRefusedWhenTheyCannotBeTrusted) {
  expectDeclarations({
      {"90 characters", {{"品名", repeat("一", 90)}}, {}, "", {repeat("一", 90)}, false},
      {"91 characters", {{"品名", repeat("一", 91)}}, {}, "", {}, true},
      {"a link", {{"品名", "https://shop.test/a"}}, {}, "", {}, true},
      {"an address", {{"品名", "a@b"}}, {}, "", {}, true},
      {"blank", {{"品名", "  "}}, {}, "", {}, true},
      {"repeats kept once", {{"品名", "椅子"}}, {"商品名稱=椅子"}, "", {"椅子"}, false},
  });
}

// A hint is split at its first "=", so "品名=a=b" declares "a=b", and one without "=" is passed over
// without setting incomplete. In a description, tags are ignored and "；" ends a label. The label
// limit counts occurrences before duplicates are merged: 25 equal labels give one declaration, yet
// the identity is incomplete.
TEST(CategoryIdentity, HintsAndDescriptionLabelsDeclareToo) {
  expectDeclarations({
      {"hints", {}, {"品名=a=b", "规格", " 品类 =长夹"}, "", {"a=b", "长夹"}, false},
      {"labels", {}, {}, "<p>品名：椅子；包裝清單：面膜 x2</p>", {"椅子", "面膜 x2"}, false},
      {"label inside a word", {}, {}, "新品名：椅子", {}, false},
      {"24 labels", {}, {}, repeat("品名：椅子；", 24), {"椅子"}, false},
      {"25 labels", {}, {}, repeat("品名：椅子；", 25), {"椅子"}, true},
      {"32,768 bytes", {}, {}, padTo("品名：椅子\n", 32768), {"椅子"}, false},
      {"longer", {}, {}, padTo("品名：椅子\n", 32769), {"椅子"}, true},
      {"a label past the cut", {}, {}, padTo("x", 32768) + "\n品名：椅子", {}, true},
  });
}

TEST(CategoryIdentity, TheTwentyFifthDeclarationIsRefused) {
  std::vector<std::string> hints;
  // Gives 25 different values, 10 to 34, so none is merged as a duplicate. Two digits throughout
  // keep text order equal to number order, which makes the last entry predictable: with 34
  // refused, 物件33 remains at the end.
  for (int i = 10; i < 35; ++i) hints.push_back("品名=物件" + std::to_string(i));
  ClassifyCategoryReq req;
  req.hints = std::vector<std::string>(hints.begin(), hints.begin() + 24);
  productIdentity id = identifyProduct(ruleCatalog(), req);
  EXPECT_EQ(id.declarations.size(), 24u);
  EXPECT_FALSE(id.incomplete);
  req.hints = hints;
  id = identifyProduct(ruleCatalog(), req);
  EXPECT_EQ(id.declarations.size(), 24u);
  EXPECT_TRUE(id.incomplete);
  EXPECT_EQ(id.declarations.back(), "物件33");
}

// Declarations come back sorted, and the name is built from that sorted list. "d" is given first
// but sorts fourth, so it drops out of the name. The title would yield a name of its own, and the
// declarations take precedence over it.
TEST(CategoryIdentity, NameIsTheFirstThreeDeclarations) {
  ClassifyCategoryReq req;
  req.title = "花洒支架";
  req.hints = {"品名=d", "品名=b", "品名=c", "品名=a"};
  const productIdentity id = identifyProduct(ruleCatalog(), req);
  EXPECT_EQ(id.declarations, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(id.name, "a；b；c");
}

TEST(CategoryIdentity, ACutInsideACharacterEndsTheLabelBeforeIt) {
  // "子" is three bytes; the scan keeps its first two.
  ClassifyCategoryReq req;
  // The padding is 32,753 bytes and "\n品名：椅" adds 1 + 4×3 = 13, which makes 32,766. The limit of
  // 32,768 therefore falls two bytes into "子".
  req.description = std::string(32768 - 15, 'a') + "\n品名：椅" + "子";
  const productIdentity id = identifyProduct(ruleCatalog(), req);
  EXPECT_EQ(id.declarations, std::vector<std::string>{"椅"});
  EXPECT_TRUE(id.incomplete);
  // The name is built from the declaration, so a leftover piece of "子" would show up here as
  // broken UTF-8.
  EXPECT_TRUE(validUTF8(id.name));
}

// The leaf 100005 carries two names joined by "、", and a declaration may match either of them,
// with or without a count. One declaration that belongs elsewhere spoils the proof, and so does an
// incomplete identity or partial specs. An empty list proves nothing, rather than passing because
// no declaration disagrees.
TEST(CategoryIdentity, CrossCategoryNeedsEveryDeclarationOnTheLeaf) {
  struct Case {
    std::vector<std::string> declarations;
    bool incomplete, partialSpecs;
    int64_t leaf;
    bool want;
  } cases[] = {
      {{"乳清蛋白"}, false, false, 100005, true},
      {{"乳清蛋白 x2"}, false, false, 100005, true},
      {{"乳清蛋白", "运动能量补给品"}, false, false, 100005, true},
      {{"乳清蛋白", "椅子"}, false, false, 100005, false},
      {{"乳清蛋白"}, true, false, 100005, false},
      {{"乳清蛋白"}, false, true, 100005, false},
      {{}, false, false, 100005, false},
      {{"长夹"}, false, false, 100342, false},  // a name of two leaves
      {{"椅子"}, false, false, 101171, true},
  };
  for (const Case& c : cases) {
    ClassifyCategoryReq req;
    // The identity is set directly because supportsCrossCategory takes it from the request;
    // identifyProduct does not run here.
    req.identity.declarations = c.declarations;
    req.identity.incomplete = c.incomplete;
    req.partialSpecs = c.partialSpecs;
    EXPECT_EQ(supportsCrossCategory(ruleCatalog(), req, *ruleCatalog().leaf(c.leaf)), c.want)
        << c.leaf << " " << (c.declarations.empty() ? "" : c.declarations[0]);
  }
}

// An id that names a leaf wins even over a path that contradicts it. Otherwise the path is tried,
// with "/", ">" or "＞" between the names, blanks around them or not, in either script. The path
// must lead to exactly one leaf: an inner node or a path shared by several leaves gives 0.
TEST(CategoryIdentity, PriorCategoryReadsTheIdThenThePath) {
  struct Case {
    std::string id, name;
    int64_t want;
  } cases[] = {
      {" 100005 ", "", 100005},
      {"100005", "保健/保健食品、營養品/其他", 100005},  // the id comes first
      {"-2", "", 0},
      {"", "保健 ＞ 保健食品、營養品 ＞ 乳清蛋白、運動能量補給品", 100005},
      {"", "保健＞保健食品、营养品＞乳清蛋白、运动能量补给品", 100005},
      {"abc", "保健>保健食品、營養品>其他", 100007},
      {"999", "測試用品/重複品項", 0},  // ambiguous
      {"", "  ", 0},
      {"", "保健/保健食品、營養品", 0},  // an inner node
  };
  for (const Case& c : cases) EXPECT_EQ(priorCategoryID(ruleCatalog(), c.id, c.name), c.want) << c.id << c.name;
}

// A proposal outside the saved leaf's top-level category is held back unless the declarations
// prove it. The refusal has two wordings: one for no declarations at all, one for declarations
// that do not point to the proposed leaf. A proposal passes untouched if it stays in the same
// top-level category, or if the saved leaf is a catch-all or absent.
TEST(CategoryIdentity, ProtectionKeepsTheSavedTopLevelCategory) {
  const std::string health = "保健 ＞ 保健食品、營養品 ＞ 乳清蛋白、運動能量補給品";
  struct Case {
    std::string name;
    int64_t saved, categoryId, suggestion;
    std::vector<std::string> declarations;
    std::string wantRaw;  // "": left alone
  } cases[] = {
      {"no declarations",
       101208,
       100005,
       0,
       {},
       "保留原类目。规格或包装清单没有明确证明需要跨大类。如实物确实属于「" + health +
           "」（ID 100005），请在编辑页单独核对。"},
      {"declarations elsewhere",
       101208,
       100005,
       0,
       {"椅子"},
       "保留原类目。品名、规格或包装内容不足以确认这个跨大类建议。如实物确实属于「" + health +
           "」（ID 100005），请在编辑页单独核对。"},
      {"a suggestion only",
       101208,
       0,
       100005,
       {},
       "保留原类目。规格或包装清单没有明确证明需要跨大类。如实物确实属于「" + health +
           "」（ID 100005），请在编辑页单独核对。"},
      {"backed by the declarations", 101208, 100005, 0, {"乳清蛋白"}, ""},
      {"same top-level category", 101208, 101207, 0, {}, ""},
      {"catch-all saved leaf", 100007, 101208, 0, {}, ""},
      {"nothing saved", 0, 101208, 0, {}, ""},
      {"no proposal", 101208, 0, 0, {}, ""},
  };
  for (const Case& c : cases) {
    ClassifyCategoryReq req;
    req.savedID = c.saved;
    req.identity.declarations = c.declarations;
    ClassifyCategoryResp resp;
    // A marker value: protection must leave the decision as it found it, whether it refuses the
    // proposal or not.
    resp.decision = "trace";
    // The id, path and name are filled together from the same leaf, so a refusal has all three to
    // clear.
    if (c.categoryId != 0) {
      resp.categoryId = c.categoryId;
      resp.path = ruleCatalog().leaf(c.categoryId)->node.path;
      resp.name = resp.path->back();
    }
    if (c.suggestion != 0) resp.suggestion = ruleCatalog().leaf(c.suggestion)->node;
    const ClassifyCategoryResp before = resp;
    protectSavedCategory(ruleCatalog(), resp, req);
    EXPECT_EQ(resp.decision, "trace") << c.name;
    if (c.wantRaw.empty()) {
      // Comparing the whole response as JSON also catches a change to a field that the checks
      // below don't name.
      EXPECT_EQ(json::marshalOrEmpty(resp), json::marshalOrEmpty(before)) << c.name;
      continue;
    }
    EXPECT_TRUE(resp.needsReview) << c.name;
    EXPECT_EQ(resp.raw, c.wantRaw) << c.name;
    // After a refusal the proposed category survives only in the text of raw. An id, name, path or
    // suggestion left behind would still offer the refused leaf.
    EXPECT_EQ(resp.categoryId, 0) << c.name;
    EXPECT_FALSE(resp.suggestion.has_value()) << c.name;
    EXPECT_FALSE(resp.path.has_value()) << c.name;
    EXPECT_EQ(resp.name, "") << c.name;
  }
}

// Stricter than priorCategoryID: the " ＞ " form and the simplified spelling accepted there find no
// leaf here. An id that is already a leaf also gives none, since nothing is missing. When the path
// comes as a list, the name must be empty or equal to its last element.
TEST(CategoryIdentity, MissingIdIsTakenFromAnExactSavedPath) {
  const std::string slash = "保健/保健食品、營養品/乳清蛋白、運動能量補給品";
  const std::vector<std::string> path = {"保健", "保健食品、營養品", "乳清蛋白、運動能量補給品"};
  struct Case {
    std::string name;
    savedCategoryFields saved;
    int64_t want;  // 0: no leaf
  } cases[] = {
      {"id 0 and a slash path", {"0", slash, {}}, 100005},
      {"no id", {" ", slash, {}}, 100005},
      {"a leaf id", {"100005", slash, {}}, 0},
      {"the path with its last name", {"0", "乳清蛋白、運動能量補給品", path}, 100005},
      {"the path without a name", {"0", "", path}, 100005},
      {"the path with another name", {"0", "別的", path}, 0},
      {"other separators", {"0", "保健 ＞ 保健食品、營養品 ＞ 乳清蛋白、運動能量補給品", {}}, 0},
      {"simplified", {"0", "保健/保健食品、营养品/乳清蛋白、运动能量补给品", {}}, 0},
      {"ambiguous", {"0", "測試用品/重複品項", {}}, 0},
      {"empty", {"0", "", {}}, 0},
  };
  for (const Case& c : cases) {
    const catalogLeaf* leaf = missingIDFromPath(ruleCatalog(), c.saved);
    EXPECT_EQ(leaf == nullptr ? 0 : leaf->id(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kelo::desk
