// Listing validation: the rules one by one, the duplicate-title key, and the
// validation route with its keys, repairs and not-found results.
#include "back/upload/upload_validate.h"

#include <gtest/gtest.h>

#include "back/library/store.h"
#include "back/risk/riskwords.h"
#include "back/testing/test_backend.h"
#include "common/catalog/tw_catalog.h"

namespace kelo::upload_validate_test {
namespace {

using testing::createProduct;
using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TestBackend;

// Must be an id that the listing catalog knows, because the name is looked up under it. The byte
// comparison in the route test spells the same id out as a literal, so change the two together.
constexpr const char* kLeaf = "102569";

// A product that passes every rule.
Product clean() {
  // Starting point of the rule tests: each case alters a fresh copy, so any finding comes from
  // that alteration. A new rule that this product fails would break most of the table at once.
  Product p;
  p.id = "p1";
  p.owner = "alice";
  p.name = "汽车洗车海绵";
  p.description = "柔软海绵，清洁车身";
  p.images = std::vector<std::string>{"https://img.example/a.jpg"};
  p.price = 100;
  p.stock = 5;
  p.attributes.categoryId = kLeaf;
  // Taken from the catalog instead of written out, so id and name agree even when the catalog's
  // wording changes.
  p.attributes.categoryName = twListingNames().at(kLeaf);
  return p;
}

Variation dim(std::string name, std::vector<std::string> options) {
  Variation v;
  v.name = std::move(name);
  v.options = std::move(options);
  return v;
}

// Leaves tierIndex unset, so the cases that use this helper test prices, stock and labels without
// depending on how models point at options.
Model model(std::string name, double price, int64_t stock) {
  Model m;
  m.name = std::move(name);
  m.price = price;
  m.stock = stock;
  return m;
}

// Folds level and text into one string, so a single comparison covers severity, wording and order.
// The field, forbidden and reviewKey members are dropped here, and tests that care about them read
// the issues directly.
std::vector<std::string> messages(const std::vector<UploadIssue>& issues) {
  std::vector<std::string> out;
  for (const UploadIssue& i : issues) out.push_back(i.level + ":" + i.message);
  return out;
}

// Repeats a whole UTF-8 character, not a byte: 121 copies of 字 are 121 characters but 363 bytes,
// which shows that the length rules count characters.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class ValidateTest : public ::testing::Test {
 protected:
  // Runs once before the first test of this fixture, because validateProduct also screens for risk
  // words and needs their tables loaded.
  static void SetUpTestSuite() { ASSERT_TRUE(initRiskWords().ok()); }
};

// Compares the complete list of findings for each case, so an extra finding or a changed order
// fails as surely as a missing one. Neighbouring cases pin both sides of a limit, such as 120 and
// 121 characters.
TEST_F(ValidateTest, ListingRules) {
  const std::string kDims3 =
      "error:规格维度超过 2 个（虾皮最多 2 阶规格），当前 3 个。请在编辑页核对每个 SKU "
      "的组合名称与选项。合并后最多 99 个 SKU，每个选项最多 20 字位。";
  struct Case {
    const char* what;
    std::function<void(Product&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"clean", [](Product&) {}, {}},
      {"120 characters", [](Product& p) { p.name = repeat("字", 120); }, {}},
      {"121 characters", [](Product& p) { p.name = repeat("字", 121); }, {"warn:商品名称超过 120 字，上架时将被截断"}},
      {"only a failure tag", [](Product& p) { p.name = " 【上传失败：超时】 "; }, {"error:商品名称为空"}},
      {"no images", [](Product& p) { p.images.reset(); }, {"error:无商品图片（虾皮主图必填）"}},
      {"blank images only",
       [](Product& p) {
         // Blank entries do not count as images, so a list of two blanks gives the same error as
         // no list.
         p.images = std::vector<std::string>{" ", ""};
       },
       {"error:无商品图片（虾皮主图必填）"}},
      {"nine images and blanks",
       [](Product& p) {
         // Ten entries, but the blank one is not counted, which leaves nine and no warning.
         p.images = std::vector<std::string>(9, "x.jpg");
         p.images->push_back(" ");
       },
       {}},
      {"ten images",
       [](Product& p) { p.images = std::vector<std::string>(10, "x.jpg"); },
       {"warn:图片超过 9 张，上架时只取前 9 张"}},
      {"blank description", [](Product& p) { p.description = " \n"; }, {"warn:描述为空，上架时将用商品名兜底"}},
      {"3001 characters",
       [](Product& p) { p.description = repeat("海", 3001); },
       {"warn:描述超过 3000 字（当前 3001 字），虾皮上架可能失败，建议精简"}},
      {"no dimension, first model only",
       [](Product& p) {
         // Without dimensions the first model alone is judged: its stock of 0 warns, while the
         // second model's negative price and stock go unreported.
         p.models = std::vector<Model>{model("", 10, 0), model("", -1, -1)};
       },
       {"warn:库存为 0，上架后将显示售罄"}},
      {"no dimension, product price",
       [](Product& p) {
         // With neither dimensions nor models, the product's own price and stock are judged.
         p.price = 0;
         p.stock = -2;
       },
       {"error:价格无效（须大于 0）", "error:库存不能为负"}},
      {"variations without options are no dimensions",
       [](Product& p) {
         // Both variations are ignored for lack of options, so the product counts as having no
         // dimension. That is why the price error for model "a" has the plain wording without the
         // model's name.
         p.variations = std::vector<Variation>{dim("颜色", {}), dim("尺寸", {})};
         p.models = std::vector<Model>{model("a", 0, 1)};
       },
       {"warn:规格维度「颜色」没有选项，上架时将被忽略", "warn:规格维度「尺寸」没有选项，上架时将被忽略",
        "error:价格无效（须大于 0）"}},
      {"dimensions without models",
       [](Product& p) {
         // One real dimension but no models: the check falls back to the product's price and
         // stock, with a price message that says so.
         p.variations = std::vector<Variation>{dim("颜色", {"红"})};
         p.price = 0;
         p.stock = 0;
       },
       {"error:价格无效（多规格商品无 SKU，将用商品级价格，须大于 0）", "warn:库存为 0，上架后将显示售罄"}},
      {"per model with labels",
       [](Product& p) {
         // One model can yield several findings, here price 0 and stock -1. A blank name cannot
         // serve as a label, so the second model is named by its position, counted from 1.
         p.variations = std::vector<Variation>{dim("颜色", {"红", "蓝"})};
         p.models = std::vector<Model>{model("红", 0, -1), model(" ", 5, 0)};
       },
       {"error:规格组合「红」价格无效（须大于 0）", "error:规格组合「红」库存为负",
        "warn:第 2 个规格组合库存为 0（售罄）"}},
      {"three dimensions, rules still per model",
       [](Product& p) {
         // The error about too many dimensions does not end the check; the model's price is still
         // judged after it.
         p.variations = std::vector<Variation>{dim("a", {"1"}), dim("b", {"2"}), dim("c", {"3"})};
         p.models = std::vector<Model>{model("x", 0, 1)};
       },
       {kDims3, "error:规格组合「x」价格无效（须大于 0）"}},
      {"spread 10 and 50",
       [](Product& p) {
         // 50 / 10 is exactly 5, and the limit itself is allowed. The next case, 50.5 / 10 = 5.05,
         // is over it.
         p.variations = std::vector<Variation>{dim("颜色", {"红", "蓝"})};
         p.models = std::vector<Model>{model("红", 10, 1), model("蓝", 50, 1)};
       },
       {}},
      {"spread 10 and 50.5",
       [](Product& p) {
         p.variations = std::vector<Variation>{dim("颜色", {"红", "蓝"})};
         p.models = std::vector<Model>{model("红", 10, 1), model("蓝", 50.5, 1)};
       },
       {"warn:SKU 价格差超过 5 倍（最低 10.00 / 最高 50.50），加入队列时自动抬高过低的规格价，保留最高价"}},
      {"spread 10.4 and 52 by rounding",
       [](Product& p) {
         // On paper 52 is exactly 5 times 10.4, yet a warning is expected here, unlike for 10 and
         // 50. The plain quotient of the two prices therefore does not predict the result, while
         // the message still shows them to two decimals.
         p.variations = std::vector<Variation>{dim("颜色", {"红", "蓝"})};
         p.models = std::vector<Model>{model("红", 10.4, 1), model("蓝", 52, 1)};
       },
       {"warn:SKU 价格差超过 5 倍（最低 10.40 / 最高 52.00），加入队列时自动抬高过低的规格价，保留最高价"}},
      {"a zero price is not the low end",
       [](Product& p) {
         // The invalid price 0 is left out when the lowest price is sought. Otherwise 0 against
         // 100 would add a spread warning to the error already given.
         p.variations = std::vector<Variation>{dim("颜色", {"红", "蓝"})};
         p.models = std::vector<Model>{model("红", 0, 1), model("蓝", 100, 1)};
       },
       {"error:规格组合「红」价格无效（须大于 0）"}},
  };
  for (const Case& c : cases) {
    Product p = clean();
    c.change(p);
    EXPECT_EQ(messages(validateProduct(p)), c.want) << c.what;
  }
}

// Breaks three rules at once to pin their order: category first, then the description warning,
// then the forbidden word found in the name.
TEST_F(ValidateTest, RiskAndCategoryFindingsJoinInRuleOrder) {
  Product p = clean();
  p.attributes.categoryId = "";
  p.name = "电子烟";
  p.description = "";
  std::vector<UploadIssue> got = validateProduct(p);
  // A lower bound, since the screening may report more than one finding for this name.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.front().field, "category");
  // Rule 4 (description) comes before the screening's findings.
  auto desc =
      std::find_if(got.begin(), got.end(), [](const UploadIssue& i) { return i.message.starts_with("描述为空"); });
  auto risk = std::find_if(got.begin(), got.end(), [](const UploadIssue& i) { return i.forbidden; });
  ASSERT_NE(desc, got.end());
  // Needed before the order check: a missing risk finding would be end(), which lies behind desc,
  // and the comparison would pass without proving anything.
  ASSERT_NE(risk, got.end());
  EXPECT_LT(desc, risk);
}

// The enqueue and claim checks read the stored record itself, not the copy
// the routes hand out: empty lists (which the copy leaves out) and the undo
// flag must not change a finding.
TEST_F(ValidateTest, StoredRecordAndHandedOutCopyGiveTheSameFindings) {
  struct Case {
    const char* name;
    std::function<void(Product&)> make;
  } cases[] = {
      {"no images", [](Product& p) { p.images = std::vector<std::string>{}; }},
      {"empty category path", [](Product& p) { p.attributes.categoryPath = std::vector<std::string>{}; }},
      {"variation without options",
       [](Product& p) {
         p.variations = std::vector<Variation>{dim("颜色", {})};
         p.models = std::vector<Model>{model("红", 10, 1)};
         // Adds an empty list one level down, inside a model, so nested lists are covered as well
         // as those of the product.
         p.models->front().tierIndex = std::vector<int64_t>{};
       }},
      {"pending finding",
       [](Product& p) {
         // This name is meant to produce a finding that carries a review key; the empty logistics
         // and wholesale lists are further fields that the copy may drop.
         p.name = "冬季棉拖鞋 雾化棉，动物油脂";
         p.logistics = std::vector<LogisticsChannel>{};
         p.wholesale = std::vector<WholesaleTier>{};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Product stored = clean();
    c.make(stored);
    Product copy = cloneProduct(stored);
    copy.hasSnapshot = true;
    std::string want = json::Value(messages(validateProduct(stored))).dump();
    EXPECT_EQ(json::Value(messages(validateProduct(copy))).dump(), want);
    // Compared separately because messages() leaves the review keys out.
    std::vector<std::string> keys, copyKeys;
    for (const UploadIssue& i : validateProduct(stored)) keys.push_back(i.reviewKey);
    for (const UploadIssue& i : validateProduct(copy)) copyKeys.push_back(i.reviewKey);
    EXPECT_EQ(copyKeys, keys);
    // Guards the test itself: if no finding had a key, the comparison above would match empty
    // strings with each other and prove nothing.
    if (std::string_view(c.name) == "pending finding") {
      EXPECT_NE(std::find_if(keys.begin(), keys.end(), [](const std::string& k) { return !k.empty(); }), keys.end());
    }
  }
}

// Covers lower-casing beyond ASCII (Ä), the ideographic space U+3000 treated as a space, runs of
// white space reduced to one, and the failure tag removed. A title made of the tag alone gives an
// empty key.
TEST(ValidateTitleKey, Normalises) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Hello   World ", "hello world"},
      {"ÄPFEL\u3000Box", "äpfel box"},
      {"杯子 【上传失败：超时】 ", "杯子"},
      {"【上传失败：超时】", ""},
      {"a\t\nb", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeTitleForDup(c.in), c.want) << c.in;
}

// --- the route ---

std::string cleanBody(const std::string& name = "汽车洗车海绵") {
  // The request form of clean(), without id and owner. Tests pass their own name to make titles
  // that collide or stay apart.
  json::Value v = {{"name", name},
                   {"description", "柔软海绵"},
                   {"images", {"https://img.example/a.jpg"}},
                   {"price", 100},
                   {"stock", 5},
                   {"attributes", {{"categoryId", kLeaf}, {"categoryName", twListingNames().at(kLeaf)}}}};
  return v.dump();
}

// Defaults to a successful call by the member. A wrong status is reported with the body but does
// not stop the test, so the caller still gets the parsed answer.
json::Value validate(TestBackend& b, const json::Value& body, int want = 200, const std::string& token = kMemberToken) {
  net::Response res = b.call("POST", "/api/v1/upload/validate", body.dump(), token);
  EXPECT_EQ(res.status, want) << res.body;
  return parsed(res.body);
}

TEST(ValidateRoute, ResultsInRequestOrderWithKeysAndNotFound) {
  TestBackend b;
  std::string good = createProduct(b, cleanBody());
  std::string bad = createProduct(b, R"({"name":"无图商品","price":10,"stock":1})");
  std::string other = createProduct(b, cleanBody("管理员的"), kAdminToken);

  // Five ids exercise the order: a good product, a bad one, the good one again, an empty id and a
  // product of the administrator.
  net::Response raw = b.call("POST", "/api/v1/upload/validate",
                             json::Value{{"ids", {good, bad, good, "", other}}}.dump(), kMemberToken);
  // Member order is the wire format: compare bytes, not parsed objects.
  const std::string r0 = R"({"reportCategory":)" + json::Value(twListingNames().at(kLeaf)).dump() +
                         R"(,"reportCategoryId":"102569","id":")" + good +
                         R"(","name":"汽车洗车海绵","ok":true,"issues":null})";
  const std::string missing =
      R"({"id":"","name":"未能读取商品","ok":false,"issues":[{"level":"error","message":"商品不存在或无权读取，本次未完成检测"}]})";
  EXPECT_TRUE(raw.body.starts_with(R"({"ok":true,"results":[)" + r0 + ",")) << raw.body;
  // The leading and trailing commas pin the repeat and the not-found entry as neighbours with
  // another result on either side.
  EXPECT_NE(raw.body.find("," + r0 + "," + missing + ","), std::string::npos) << raw.body;  // a repeat repeats

  json::Value v = parsed(raw.body);
  ASSERT_EQ(v["results"].size(), 5u) << v.dump();

  const json::Value& r1 = v["results"][1];
  EXPECT_EQ(r1["ok"], false);
  EXPECT_EQ(r1["queueKey"].get<std::string>().size(), 64u);
  EXPECT_FALSE(r1.contains("actionKey"));

  EXPECT_EQ(v["results"][4]["name"], "未能读取商品");  // another owner's reads as missing

  // The administrator reads everyone's.
  json::Value admin = validate(b, {{"ids", {good}}}, 200, kAdminToken);
  EXPECT_EQ(admin["results"][0]["ok"], true);
}

TEST(ValidateRoute, DuplicateTitlesCountPerOwner) {
  TestBackend b;
  // The first three titles share one key, "洗车海绵 a", once spaces, case and the failure tag are
  // evened out. The message counts the others, so it says 2, not 3, and leaves out the
  // administrator's product.
  std::string a = createProduct(b, cleanBody("洗车海绵  A"));
  createProduct(b, cleanBody("洗车海绵 a"));
  createProduct(b, cleanBody("洗车海绵 A【上传失败：超时】"));
  createProduct(b, cleanBody("洗车海绵 A"), kAdminToken);  // another owner
  json::Value v = validate(b, {{"ids", {a}}});
  const json::Value& r = v["results"][0];
  // A duplicate title is reported without making the product fail.
  EXPECT_EQ(r["ok"], true) << r.dump();
  ASSERT_EQ(r["issues"].size(), 1u);
  EXPECT_EQ(r["issues"][0]["message"], "标题与其他 2 件商品重复（虾皮同店铺重复上架可能被下架或扣分）");
}

TEST(ValidateRoute, PrepareRepairsOnceAndReports) {
  TestBackend b;
  json::Value body = parsed(cleanBody());
  body["variations"] = {{{"name", "颜色"}, {"options", {"红", "蓝"}}}};
  // 100 is ten times 10, over the limit of 5. The repair raises the low price to 100 / 5 = 20 and
  // keeps the high one.
  body["models"] = {{{"name", "红"}, {"price", 10}, {"stock", 1}, {"tierIndex", {0}}},
                    {{"name", "蓝"}, {"price", 100}, {"stock", 1}, {"tierIndex", {1}}}};
  std::string id = createProduct(b, body.dump());
  std::string plain = createProduct(b, cleanBody("别的"));

  // The repeated id checks that both of its results report the one repair; a second pass would
  // find nothing left to raise. The product without models shows that the repair keys are omitted,
  // not sent as 0.
  json::Value v = validate(b, {{"ids", {id, id, plain}}, {"prepare", true}});
  EXPECT_EQ(v["results"][0]["priceRepairs"], 1) << v.dump();
  EXPECT_EQ(v["results"][1]["priceRepairs"], 1);
  EXPECT_FALSE(v["results"][2].contains("priceRepairs"));
  EXPECT_FALSE(v["results"][2].contains("dimRepair"));
  EXPECT_EQ(v["results"][0]["ok"], true);
  // Reads the store, not the answer, to prove that the repair was saved and that an undo snapshot
  // exists.
  std::optional<Product> p = b.server().store->Get(id);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p->models)[0].price, 20);
  EXPECT_TRUE(p->hasSnapshot);

  // 101 copies of one id are refused, so the limit applies to the ids as sent, not to distinct
  // products.
  json::Value many = {{"ids", std::vector<std::string>(101, id)}, {"prepare", true}};
  EXPECT_EQ(validate(b, many, 400)["error"], "每次最多修复 100 件商品");
}

TEST(ValidateRoute, BadRequests) {
  TestBackend b;
  EXPECT_EQ(validate(b, json::Value::object(), 400)["error"], "未选择任何商品");
  // An empty body counts as a request without ids, not as broken JSON, and gets the same message
  // as an empty object.
  net::Response empty = b.call("POST", "/api/v1/upload/validate", "", kMemberToken);
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(parsed(empty.body)["error"], "未选择任何商品");
  net::Response broken = b.call("POST", "/api/v1/upload/validate", "{\"ids\":", kMemberToken);
  EXPECT_EQ(broken.status, 400);
  // Compares just the fixed start, because the rest is the parser's own text.
  EXPECT_TRUE(parsed(broken.body)["error"].get<std::string>().starts_with("请求体 JSON 解析失败：")) << broken.body;
  // The body is well formed, so the missing token is what gets the request refused.
  EXPECT_EQ(b.call("POST", "/api/v1/upload/validate", R"({"ids":["x"]})").status, 401);
}

}  // namespace
}  // namespace kelo::upload_validate_test
