// Category review keys, GET ?categoryReview and the reviewed-categories route
// over HTTP: fresh and stale keys, retries, item checks and body limits.
#include "back/library/reviewed_categories.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "back/library/store.h"
#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/catalog/tw_catalog.h"

namespace kelo::reviewed_categories_test {
namespace {

using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TestBackend;

constexpr const char *kRoute = "/api/v1/products/reviewed-categories";
// The five texts are spelled out again because the originals sit in unnamed namespaces; a change
// to either copy alone fails the comparisons below.
constexpr const char *kBadRequest = "请提交 1 至 5000 件已勾选的类目建议";
constexpr const char *kInvalid = "建议的官方路径、编号或商品版本无效，请重新分类";
constexpr const char *kGone = "商品不存在或已无权操作";
constexpr const char *kChanged = "商品资料或类目已变更，请重新核对";
constexpr const char *kDuplicate = "同一商品出现多次，请重新核对";

// The digest of the worked example's encoding
// ["p1","shopee","杯子",{"categoryId":"","categoryName":"","categoryPath":null,
//  "brand":"","condition":"","attrs":{}},[{"Name":"顏色","Options":["紅","藍"]}]].
constexpr const char *kExampleKey = "48bc0c59b37c07be3e97e3f14f0b296533223897f87a9afc51912a56cc0395a5";
// SHA-256 of kExampleKey followed by "<p>一對杯子</p>".
constexpr const char *kExampleDetailsKey = "414b7f2198b7271b4389fd07a1f34d77d5558db1abd4be4f524fa53d2b557076";

// The product behind kExampleKey, so changing a digested field here breaks that constant and the
// tests that send it. The owner must be the user of kMemberToken, or the member's saves answer
// kGone. categoryPath is stored as an empty list although the encoding above shows null, so the
// worked example also covers that folding.
Product example() {
  Product p;
  p.id = "p1";
  p.owner = "alice";
  p.status = "collected";
  p.source.platform = "shopee";
  p.name = "杯子";
  p.description = "<p>一對杯子</p>";
  p.attributes.categoryPath = std::vector<std::string>{};
  p.attributes.attrs = std::map<std::string, std::string>{};
  p.variations = std::vector<Variation>{Variation{"顏色", std::vector<std::string>{"紅", "藍"}, {}}};
  return p;
}

// A leaf of the catalog: id, path levels and the stored path text.
struct Leaf {
  int64_t id = 0;
  // Joined with "/", the levels give back name exactly; officialPath makes the same comparison
  // before it accepts an item.
  std::vector<std::string> path;
  std::string name;
};

// Picks by position in the catalog's own iteration order, so tests name no real category and only
// rely on leaf(0) and leaf(1) being different entries. nth must be below the catalog's size, since
// advancing past the end is undefined.
Leaf leaf(size_t nth) {
  auto it = twListingNames().begin();
  std::advance(it, nth);
  Leaf l{std::stoll(it->first), {}, it->second};
  size_t start = 0;
  // Each turn takes the text between start and the next slash, then moves start past that slash.
  // For "A/B/C" the loop pushes "A" and "B" and leaves start at 4.
  for (size_t slash; (slash = l.name.find('/', start)) != std::string::npos; start = slash + 1)
    l.path.push_back(l.name.substr(start, slash - start));
  // The last level has no slash after it, so it is added here ("C" in "A/B/C"). A name without any
  // slash becomes a path of one level.
  l.path.push_back(l.name.substr(start));
  return l;
}

json::Value item(const std::string &id, const Leaf &l, const std::string &key, bool reclassify = false) {
  json::Value v = {{"id", id}, {"categoryId", l.id}, {"path", l.path}, {"reviewKey", key}};
  // Left out when false, so the ordinary items also check that a body without this field decodes
  // to "do not reclassify".
  if (reclassify) v["reclassify"] = true;
  return v;
}

std::string errorOf(const net::Response &res) {
  json::Value v = parsed(res.body);
  // The marker text equals none of the expected errors, so an answer without an error fails the
  // comparison with a readable value.
  return v.is_object() && v.contains("error") ? v["error"].get<std::string>() : "<no error>";
}

// Items are sent as given, without any check, so tests can also pass duplicates or too many of
// them.
net::Response save(TestBackend &b, const json::Value &items, const std::string &token = kMemberToken) {
  return b.call("POST", kRoute, json::Value{{"items", items}}.dump(), token);
}

// The single result of a one-item request.
json::Value saveOne(TestBackend &b, const json::Value &it, const std::string &token = kMemberToken) {
  net::Response res = save(b, json::Value::array({it}), token);
  // EXPECT does not stop the test, so the lines after it must cope with a body that is not the
  // usual answer.
  EXPECT_EQ(res.status, 200) << res.body;
  json::Value v = parsed(res.body);
  // Anything but exactly one result yields a null value, which keeps a wrong count from passing as
  // the item's result.
  return v.contains("results") && v["results"].size() == 1 ? v["results"][0] : json::Value();
}

// Reads the key over HTTP as a client would, for the product as it is stored now. An answer
// without a key gives an empty string, which a save refuses as invalid because its length is not
// 64.
std::string keyOf(TestBackend &b, const std::string &id, const std::string &mode = "1",
                  const std::string &token = kMemberToken) {
  net::Response res = b.call("GET", "/api/v1/products/" + id + "?categoryReview=" + mode, "", token);
  EXPECT_EQ(res.status, 200) << res.body;
  json::Value v = parsed(res.body);
  return v.contains("categoryReviewKey") ? v["categoryReviewKey"].get<std::string>() : "";
}

// Looks the product up without an owner scope, so it also reaches the administrator's product,
// which the member's requests cannot.
ProductRef stored(TestBackend &b, const std::string &id) {
  return b.server().store->WithLock([&](LockedStore &l) { return l.find(id); });
}

// The fallbacks are the wrong answers on purpose: a missing "ok" reads as true and a missing
// "stale" as false, so an absent field fails. The absence matters for "stale", which the answer
// omits when it is false.
void expectStale(const json::Value &r, const std::string &error) {
  EXPECT_EQ(r.value("ok", true), false) << r.dump();
  EXPECT_EQ(r.value("stale", false), true) << r.dump();
  EXPECT_EQ(r.value("error", ""), error) << r.dump();
}

// Compares with fixed digests instead of recomputed ones, so a changed field order, field name or
// null rule in the encoding shows up even where two computed keys would still agree.
TEST(CategoryReviewKey, WorkedExampleAndItsDetailsKey) {
  EXPECT_EQ(categoryReviewKey(example()), kExampleKey);
  EXPECT_EQ(categoryDetailsKey(example()), kExampleDetailsKey);
}

// Both sides of the first comparison lack variations and a category path; one stores empty lists
// and the other stores nothing.
TEST(CategoryReviewKey, EmptyListsDigestLikeAbsentOnes) {
  Product stored = example();
  stored.variations = std::vector<Variation>{};
  Product absent = stored;
  absent.attributes.categoryPath.reset();
  absent.variations.reset();
  EXPECT_EQ(categoryReviewKey(stored), categoryReviewKey(absent));

  Product emptyOptions = example();
  (*emptyOptions.variations)[0].options = std::vector<std::string>{};
  Product noOptions = example();
  (*noOptions.variations)[0].options.reset();
  EXPECT_EQ(categoryReviewKey(emptyOptions), categoryReviewKey(noOptions));
  // Shows that the options do count, so the equality above cannot come from a key that ignores
  // them.
  EXPECT_NE(categoryReviewKey(emptyOptions), kExampleKey);

  // attrs is taken as stored: {} and absent differ.
  Product noAttrs = example();
  noAttrs.attributes.attrs.reset();
  EXPECT_NE(categoryReviewKey(noAttrs), kExampleKey);
}

// The details key digests the review key plus the description, so whatever changes the first must
// change the second. The description is the one case that parts them, and images, models and price
// touch neither.
TEST(CategoryReviewKey, OnlyCategoryRelevantContentCounts) {
  struct Case {
    const char *what;
    std::function<void(Product &)> change;
    bool changesReviewKey;
    bool changesDetailsKey;
  };
  const std::vector<Case> cases = {
      {"id", [](Product &p) { p.id = "p2"; }, true, true},
      {"platform", [](Product &p) { p.source.platform = "pdd"; }, true, true},
      {"name", [](Product &p) { p.name = "杯子 "; }, true, true},
      {"brand", [](Product &p) { p.attributes.brand = "無"; }, true, true},
      {"category id", [](Product &p) { p.attributes.categoryId = "100003"; }, true, true},
      {"attrs", [](Product &p) { (*p.attributes.attrs)["材質"] = "陶瓷"; }, true, true},
      {"variation name", [](Product &p) { (*p.variations)[0].name = "顏色分類"; }, true, true},
      {"option", [](Product &p) { (*(*p.variations)[0].options)[1] = "綠"; }, true, true},
      {"description", [](Product &p) { p.description = "<p>杯</p>"; }, false, true},
      {"variation images", [](Product &p) { (*p.variations)[0].images = {"a.jpg"}; }, false, false},
      {"images", [](Product &p) { p.images = std::vector<std::string>{"a.jpg"}; }, false, false},
      {"models", [](Product &p) { p.models = std::vector<Model>{Model{.name = "紅", .price = 9}}; }, false, false},
      {"price", [](Product &p) { p.price = 99; }, false, false},
  };
  for (const Case &c : cases) {
    // A fresh product for each case, so a key differs through that case's single change and not
    // through earlier ones.
    Product p = example();
    c.change(p);
    EXPECT_EQ(categoryReviewKey(p) != kExampleKey, c.changesReviewKey) << c.what;
    EXPECT_EQ(categoryDetailsKey(p) != kExampleDetailsKey, c.changesDetailsKey) << c.what;
  }
}

TEST(CategoryReviewRead, AnswersTheKeyOfTheModeAfterTheProduct) {
  TestBackend b;
  b.server().store->Add(example());
  EXPECT_EQ(keyOf(b, "p1", "1"), kExampleKey);
  EXPECT_EQ(keyOf(b, "p1", "2"), kExampleDetailsKey);

  // Asks for both reviews at once to settle which one answers.
  net::Response res = b.call("GET", "/api/v1/products/p1?categoryReview=1&riskReview=1", "", kMemberToken);
  const std::string body = res.body;
  // The key follows the product's own keys.
  EXPECT_EQ(body.rfind("{\"id\":\"p1\",", 0), 0u) << body;
  EXPECT_TRUE(body.ends_with(std::string(",\"categoryReviewKey\":\"") + kExampleKey + "\"}\n")) << body;
  EXPECT_EQ(body.find("riskToken"), std::string::npos) << "categoryReview wins";

  // Only the exact texts "1" and "2" select a key; "01" shows that the mode is not compared as a
  // number.
  for (const char *other : {"3", "true", "01", ""}) {
    json::Value v =
        parsed(b.call("GET", std::string("/api/v1/products/p1?categoryReview=") + other, "", kMemberToken).body);
    EXPECT_FALSE(v.contains("categoryReviewKey")) << other;
  }
  // A mode that is not recognised does not count as a category review, so the risk review asked
  // for beside it still answers.
  json::Value risk =
      parsed(b.call("GET", "/api/v1/products/p1?categoryReview=true&riskReview=1", "", kMemberToken).body);
  EXPECT_TRUE(risk.contains("riskToken"));
  EXPECT_FALSE(risk.contains("categoryReviewKey"));
}

TEST(ReviewedCategories, WritesTheWholePathThenAcceptsTheRetry) {
  TestBackend b;
  b.server().store->Add(example());
  const Leaf l = leaf(0);
  // With two levels or more, the whole path differs from the leaf's own level, so the categoryName
  // check below can tell which of them was stored.
  ASSERT_GE(l.path.size(), 2u) << l.name;

  json::Value r = saveOne(b, item("p1", l, kExampleKey));
  // Compares the whole object: "stale" and "error" must be absent, not merely false or empty.
  EXPECT_EQ(r, (json::Value{{"id", "p1"}, {"ok", true}}));
  ProductRef p = stored(b, "p1");
  EXPECT_EQ(p->attributes.categoryId, std::to_string(l.id));
  EXPECT_EQ(p->attributes.categoryName, l.name);
  EXPECT_EQ(p->attributes.categoryPath, l.path);
  EXPECT_NE(p->updatedAt, "");

  // Applied already: ok even though the key is now outdated, and no new write.
  const std::string updatedAt = p->updatedAt;
  // The first save changed the digested category fields, so kExampleKey no longer matches. The
  // retry passes because saveReviewedCategory looks for the category already in place before it
  // compares keys.
  EXPECT_EQ(saveOne(b, item("p1", l, kExampleKey)).value("ok", false), true);
  EXPECT_EQ(stored(b, "p1")->updatedAt, updatedAt);

  // The write left an undo snapshot of the product before it.
  net::Response undo = b.call("POST", "/api/v1/products/p1/restore", "", kMemberToken);
  ASSERT_EQ(undo.status, 200) << undo.body;
  // The example had no category before the save, and the snapshot is taken before the record is
  // replaced, so the restore brings that state back.
  EXPECT_EQ(stored(b, "p1")->attributes.categoryId, "");
}

// The title is part of the review key and, through it, of the details key, so both keys read
// before the change are refused.
TEST(ReviewedCategories, StaleAfterATitleChange) {
  TestBackend b;
  b.server().store->Add(example());
  const std::string key = keyOf(b, "p1");
  const std::string details = keyOf(b, "p1", "2");
  ASSERT_EQ(b.call("PUT", "/api/v1/products/p1", R"({"name":"馬克杯"})", kMemberToken).status, 200);
  expectStale(saveOne(b, item("p1", leaf(0), key)), kChanged);
  expectStale(saveOne(b, item("p1", leaf(0), details)), kChanged);
  EXPECT_EQ(stored(b, "p1")->attributes.categoryId, "");
  // A key read after the change is accepted, so the two refusals left nothing behind that blocks a
  // later save.
  EXPECT_EQ(saveOne(b, item("p1", leaf(0), keyOf(b, "p1"))).value("ok", false), true);
}

TEST(ReviewedCategories, ADescriptionChangeInvalidatesOnlyTheDetailsKey) {
  TestBackend b;
  b.server().store->Add(example());
  const std::string key = keyOf(b, "p1");
  const std::string details = keyOf(b, "p1", "2");
  ASSERT_EQ(b.call("PUT", "/api/v1/products/p1", R"({"description":"<p>新</p>"})", kMemberToken).status, 200);
  // The refusal has to be tried first. Once the save below succeeds, the product holds leaf(0) and
  // any key of 64 characters would answer ok.
  expectStale(saveOne(b, item("p1", leaf(0), details)), kChanged);
  EXPECT_EQ(saveOne(b, item("p1", leaf(0), key)).value("ok", false), true);
}

// Replacing an official category needs both reclassify and a current key. The two refusals each
// leave out one of them, and the third save gives both.
TEST(ReviewedCategories, AnOfficialCategoryIsReplacedOnlyWithReclassify) {
  TestBackend b;
  b.server().store->Add(example());
  ASSERT_EQ(saveOne(b, item("p1", leaf(0), kExampleKey)).value("ok", false), true);
  // Read after the first save, so it digests leaf(0) as the product's category, which kExampleKey
  // does not.
  const std::string fresh = keyOf(b, "p1");
  expectStale(saveOne(b, item("p1", leaf(1), fresh)), kChanged);
  expectStale(saveOne(b, item("p1", leaf(1), kExampleKey, true)), kChanged);
  EXPECT_EQ(saveOne(b, item("p1", leaf(1), fresh, true)).value("ok", false), true);
  EXPECT_EQ(stored(b, "p1")->attributes.categoryName, leaf(1).name);

  // An id outside the catalog counts as no category.
  Product unofficial = example();
  unofficial.id = "p2";
  // This id must stay out of the catalog: the save looks up the stored id there, and only a hit
  // demands reclassify.
  unofficial.attributes.categoryId = "1";
  unofficial.attributes.categoryName = "杯";
  b.server().store->Add(unofficial);
  EXPECT_EQ(saveOne(b, item("p2", leaf(0), keyOf(b, "p2"))).value("ok", false), true);
}

TEST(ReviewedCategories, RefusesInvalidSuggestionsAndUnreachableProducts) {
  TestBackend b;
  b.server().store->Add(example());
  Product admins = example();
  admins.id = "pa";
  admins.owner = "admin";
  b.server().store->Add(admins);
  Product trashed = example();
  trashed.id = "pt";
  b.server().store->Add(trashed);
  // The product still exists in the trash, but saves look among live products only, so it answers
  // like an unknown one.
  ASSERT_TRUE(b.server().store->Delete("pt").ok());

  const Leaf l = leaf(0);
  Leaf otherLevel = l;
  // From here each variant spoils one part of a valid suggestion, so its refusal can be put down
  // to that part.
  otherLevel.path.front() += "x";
  Leaf emptyLevel = l;
  // Turns "A/B" into the levels "A", "", "B"; empty levels are refused before the path is joined
  // and compared.
  emptyLevel.path.insert(emptyLevel.path.begin() + 1, "");
  Leaf noPath = l;
  noPath.path.clear();
  Leaf unknown = l;
  unknown.id = 1;
  Leaf wrongLeaf = l;
  // Both the id and the path are official, but they belong to different leaves, so the id's
  // catalog path does not match.
  wrongLeaf.id = leaf(1).id;

  struct Case {
    const char *what;
    json::Value item;
    const char *error;
  };
  const std::vector<Case> cases = {
      {"a level differs", item("p1", otherLevel, kExampleKey), kInvalid},
      {"an empty level", item("p1", emptyLevel, kExampleKey), kInvalid},
      {"no path", item("p1", noPath, kExampleKey), kInvalid},
      {"id outside the catalog", item("p1", unknown, kExampleKey), kInvalid},
      {"path of another leaf", item("p1", wrongLeaf, kExampleKey), kInvalid},
      {"key of 63 characters", item("p1", l, std::string(kExampleKey).substr(1)), kInvalid},
      {"unknown product", item("nope", l, kExampleKey), kGone},
      {"another owner's product", item("pa", l, categoryReviewKey(*stored(b, "pa"))), kGone},
      {"trashed product", item("pt", l, kExampleKey), kGone},
      {"key of another product", item("p1", l, categoryReviewKey(*stored(b, "pa"))), kChanged},
  };
  // The cases share one backend and most aim at p1. This works because every case is refused, so
  // p1 keeps the state that kExampleKey was taken from.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    expectStale(saveOne(b, c.item), c.error);
  }
  EXPECT_EQ(stored(b, "p1")->attributes.categoryId, "");

  // The administrator acts on a member's product.
  EXPECT_EQ(saveOne(b, item("p1", l, kExampleKey), kAdminToken).value("ok", false), true);
}

TEST(ReviewedCategories, AnIdGivenTwiceSavesNoneOfItsItems) {
  TestBackend b;
  b.server().store->Add(example());
  Product other = example();
  other.id = "p2";
  b.server().store->Add(other);
  net::Response res = save(b, json::Value::array({item("p1", leaf(0), kExampleKey), item("p2", leaf(0), keyOf(b, "p2")),
                                                  item("p1", leaf(1), kExampleKey)}));
  ASSERT_EQ(res.status, 200) << res.body;
  // A repeated id is a fault of the request and not of an outdated product, so the result carries
  // no "stale".
  const json::Value dup = {{"id", "p1"}, {"ok", false}, {"error", kDuplicate}};
  // Results follow the order of the items, one for each, so the repeated id is answered twice. The
  // p2 item between them is saved all the same.
  EXPECT_EQ(parsed(res.body)["results"], json::Value::array({dup, json::Value{{"id", "p2"}, {"ok", true}}, dup}));
  EXPECT_EQ(stored(b, "p1")->attributes.categoryId, "");
}

TEST(ReviewedCategories, BodiesOutsideTheLimitsAnswer400) {
  TestBackend b;
  b.server().store->Add(example());
  const json::Value one = item("p1", leaf(0), kExampleKey);
  json::Value textId = one;
  // Takes the correct id and changes only its JSON type, so the refusal comes from decoding and
  // not from the catalog check.
  textId["categoryId"] = std::to_string(leaf(0).id);
  json::Value many = json::Value::array();
  // One more than the 5000 allowed. The ids are all different, so none of the items counts as a
  // duplicate.
  for (int i = 0; i < 5001; ++i) many.push_back(item("x" + std::to_string(i), leaf(0), kExampleKey));
  // Valid JSON padded past 4 MiB: cut at the cap it would still decode.
  const std::string padded =
      json::Value{{"items", json::Value::array({one})}}.dump() + std::string(4 * 1024 * 1024, ' ');

  const std::vector<std::pair<const char *, std::string>> cases = {
      {"bad JSON", "{\"items\":["},
      {"categoryId as text", json::Value{{"items", json::Value::array({textId})}}.dump()},
      {"no items", R"({"items":[]})"},
      {"items missing", "{}"},
      {"5001 items", json::Value{{"items", many}}.dump()},
      {"over 4 MiB", padded},
  };
  for (const auto &[what, body] : cases) {
    net::Response res = b.call("POST", kRoute, body, kMemberToken);
    EXPECT_EQ(res.status, 400) << what;
    EXPECT_EQ(errorOf(res), kBadRequest) << what;
  }
  // Some of the refused bodies held a valid item for p1, so this checks that a refused body is not
  // applied in part.
  EXPECT_EQ(stored(b, "p1")->attributes.categoryId, "");

  // Dropping one item leaves exactly 5000, which is still allowed.
  many.erase(many.size() - 1);
  net::Response res = save(b, many);
  ASSERT_EQ(res.status, 200);
  // None of these products exists, yet the request answers 200: a refused item is reported in its
  // own result and does not fail the whole request.
  EXPECT_EQ(parsed(res.body)["results"].size(), 5000u);
}

}  // namespace
}  // namespace kelo::reviewed_categories_test
