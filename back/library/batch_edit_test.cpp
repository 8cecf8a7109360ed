// Batch edits and title cleaning: the title rules as one table, price and
// channel rules, and the two batch routes over HTTP (answer shape, undo
// through batch restore, one write of each store file, the below-price trash).
#include "back/library/batch_edit.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "back/library/store.h"
#include "back/library/title_clean.h"
#include "back/testing/test_backend.h"

namespace kelo::batch_edit_test {
namespace {

using testing::createProduct;
using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TestBackend;

// --- title rules ---

TitlePatch flags(std::initializer_list<bool TitlePatch::*> on) {
  TitlePatch p;
  // Pointers to members let a case name just the flags it turns on; the rest of the patch keeps
  // its defaults.
  for (bool TitlePatch::*f : on) p.*f = true;
  return p;
}

// Repeats a whole string, because the count constructor of std::string takes a single char and a
// Chinese character is several bytes in UTF-8.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each row runs one title through a cleaner built from its own patch. Most rows turn on a single
// rule; the rows with two flags pin the order or the interplay of the steps.
TEST(TitleClean, RuleTable) {
  using P = TitlePatch;
  TitlePatch userList = flags({&P::cleanJunk, &P::cleanSpace});
  // CRLF line ends, a blank line and padding around the second word: both words must still be
  // found, so the list has to be split into lines and trimmed. 台灣製造 survives in the row that uses
  // this list, since the built-in words no longer apply.
  userList.junkWords = "熱賣\r\n\r\n  免運 \r\n";
  TitlePatch cut;
  // With 59 y's between them, P and S make 61 code points, so the cut to 60 takes off the S.
  cut.prefix = "P";
  cut.suffix = "S";
  TitlePatch findReplace;
  // Two search lines with a blank one between them. In 舊包貨 both hits become a space and 新, which
  // gives a leading space that the final trim removes and an inner one that stays: 新包 新.
  findReplace.find = " 舊 \r\n\n貨";
  findReplace.replace = " 新";
  struct Case {
    const char* name;
    TitlePatch patch;
    std::string in;
    std::string want;
  };
  // Two rows depend on order. AB12! is a tail code only once the symbol is gone. In [<]>包 the tag
  // step takes <]> first and leaves a bracket without its partner; with brackets first, >包 would
  // remain instead.
  const Case cases[] = {
      {"earlier junk word wins", flags({&P::cleanJunk}), "現貨直發", "直發"},
      {"region shipping phrase", flags({&P::cleanJunk}), "台北出貨 背包", "背包"},
      {"origin claim", flags({&P::cleanJunk}), "台灣製造 背包", "背包"},
      {"buy X get Y", flags({&P::cleanJunk}), "買2送1 背包", "背包"},
      {"user list replaces built-in", userList, "台灣製造 熱賣 免運 背包", "台灣製造 背包"},
      {"promo inside a word, any case", flags({&P::cleanJunk}), "PROMOtion bag", "tion bag"},
      {"year before Chinese", flags({&P::cleanJunk}), "2024新款", "新款"},
      {"year glued to a letter stays", flags({&P::cleanJunk}), "A2024 包", "A2024 包"},
      {"space runs, U+3000 kept", flags({&P::cleanSpace}), " a\t\n b　c ", "a b　c"},
      {"symbols, U+3000 included", flags({&P::cleanSymbol}), "a　b!c★", "abc"},
      {"ASCII open, full-width close", flags({&P::cleanParen}), "包(大號）x", "包x"},
      {"full-width open, ASCII close", flags({&P::cleanParen}), "包（大號)x(小)", "包x"},
      {"brackets", flags({&P::cleanBracket}), "[熱]包[新]", "包"},
      {"lenticular brackets", flags({&P::cleanCN}), "【現貨】包", "包"},
      {"HTML tags", flags({&P::cleanHTML}), "<b>包</b>", "包"},
      {"tail code removed", flags({&P::cleanTailCode}), "背包 AB12", "背包"},
      {"capacity stays", flags({&P::cleanTailCode}), "背包 64GB", "背包 64GB"},
      {"amperes stay", flags({&P::cleanTailCode}), "背包 10A", "背包 10A"},
      {"lower-case a is no ampere", flags({&P::cleanTailCode}), "背包 10a", "背包"},
      {"model prefix stays", flags({&P::cleanTailCode}), "背包 X200", "背包 X200"},
      {"pieces stay", flags({&P::cleanTailCode}), "背包 2pcs", "背包 2pcs"},
      {"single token stays", flags({&P::cleanTailCode}), "AB12", "AB12"},
      {"two codes go", flags({&P::cleanTailCode}), "背包 A1B2\tCD34", "背包"},
      {"symbols go before tail codes", flags({&P::cleanSymbol, &P::cleanTailCode}), "背包 AB12!", "背包"},
      {"tags go before brackets", flags({&P::cleanHTML, &P::cleanBracket}), "[<]>包", "[包"},
      {"no flags: trim and cut", TitlePatch{}, "  " + std::string(70, 'x') + " ", std::string(60, 'x')},
      {"prefix and suffix count", cut, std::string(59, 'y'), "P" + std::string(59, 'y')},
      {"cut by code points", TitlePatch{}, repeat("字", 61), repeat("字", 60)},
      {"find lines trimmed, replace as sent", findReplace, "舊包貨", "新包 新"},
  };
  // The row's name is printed on a failure, and EXPECT lets the rows after it run.
  for (const Case& c : cases) EXPECT_EQ(TitleCleaner(c.patch).apply(c.in), c.want) << c.name;
}

// Checks the free functions on their own, where the spaces left behind by a removal are still
// visible because no final trim follows.
TEST(TitleClean, PublicHelpersAgreeWithCleaner) {
  EXPECT_EQ(removeJunkWords("台灣製造 熱賣", ""), " ");
  // A user list takes the place of the built-in words, so 台灣製造 stays, and so does the space in
  // front of the removed word.
  EXPECT_EQ(removeJunkWords("台灣製造 熱賣", "熱賣\r\n"), "台灣製造 ");
  EXPECT_EQ(removeJunkWords("a.b axb", "a.b"), " axb");  // metacharacters are literal
  // Tags and tail code go in one call, together with the space that stood before the code.
  EXPECT_EQ(cleanTitle("<i>背包</i> AB12", flags({&TitlePatch::cleanHTML, &TitlePatch::cleanTailCode})), "背包");
  EXPECT_EQ(cleanTailCode("  背包  "), "  背包  ");  // untrimmed when nothing goes
  // Without words there is nothing to match, and the result tests false instead of holding a
  // pattern.
  EXPECT_FALSE(junkWordsRegex({}));
  // Accepted tokens mix ASCII letters and digits; the longest one here has 12 characters.
  for (const char* yes : {"AB12", "10a", "a1b2c3d4e5f6"}) EXPECT_TRUE(isTailJunkToken(yes)) << yes;
  // Refused are letters alone, digits alone, a capacity, amperes, a model prefix, a piece count, a
  // single character, 13 characters, and a token with a Chinese character in it.
  for (const char* no : {"ABCD", "1234", "64GB", "10A", "X200", "2pcs", "A", "a1b2c3d4e5f6g", "背1"})
    EXPECT_FALSE(isTailJunkToken(no)) << no;
}

// --- price, stock and channels ---

TEST(BatchEditRules, PriceModes) {
  struct Case {
    double old;
    PricePatch patch;
    double want;
  };
  // Some rows traced: 0.125 is 12.5 cents, which rounds away from zero to 0.13; 30 minus 50 and 5
  // times -2 are raised to 0; modes are case-sensitive, so ADD sets the price to 3 instead of
  // adding 3 to 7.
  const Case cases[] = {
      {10, {"add", 2.5}, 12.5},  {30, {"sub", 50}, 0},     {100, {"multiply", 1.005}, 100.5},
      {7, {"set", 0.125}, 0.13}, {7, {"", 3}, 3},          {7, {"ADD", 3}, 3},
      {1.004, {"add", 0}, 1},    {5, {"multiply", -2}, 0},
  };
  for (const Case& c : cases) {
    Result<double> got = adjustPrice(c.old, c.patch);
    // Stops the test on a refusal, because the next line reads the value.
    ASSERT_TRUE(got.ok()) << c.patch.mode;
    EXPECT_DOUBLE_EQ(*got, c.want) << c.old << " " << c.patch.mode << " " << c.patch.value;
  }
  // Three ways to leave the range: 1e308 times 10 overflows in the multiplication, 1e307 is finite
  // until it is turned into cents, and 1e308 plus 1e308 overflows in the sum.
  for (const Case& c : {Case{1e308, {"multiply", 10}, 0}, Case{0, {"set", 1e307}, 0}, Case{1e308, {"add", 1e308}, 0}}) {
    Result<double> got = adjustPrice(c.old, c.patch);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), kPriceOutOfRange);
  }
}

TEST(BatchEditRules, StockDrawsPerSku) {
  Product p;
  // Fifty draws from three values come out all equal with a chance of 3 to the power of -49, so
  // the check for more than one distinct stock does not fail by bad luck in practice.
  p.models = std::vector<Model>(50);
  BatchEditRequest req;
  // max keeps its default of 0, which is below min, so each model gets exactly 5 and the product's
  // total is 50 times 5.
  req.stock = StockPatch{.min = 5};
  ASSERT_TRUE(applyBatchEdit(p, req, nullptr).ok());
  for (const Model& m : *p.models) EXPECT_EQ(m.stock, 5);
  EXPECT_EQ(p.stock, 250);

  req.stock = StockPatch{.min = 1, .max = 3};
  ASSERT_TRUE(applyBatchEdit(p, req, nullptr).ok());
  int64_t sum = 0;
  std::set<int64_t> seen;
  for (const Model& m : *p.models) {
    EXPECT_GE(m.stock, 1);
    EXPECT_LE(m.stock, 3);
    seen.insert(m.stock);
    sum += m.stock;
  }
  // The product's stock must be the sum of these very draws, not a draw of its own.
  EXPECT_EQ(p.stock, sum);
  EXPECT_GT(seen.size(), 1u);  // drawn per SKU, not once

  Product single;
  req.stock = StockPatch{.min = INT64_MIN, .max = INT64_MAX};  // the widest span neither overflows nor traps
  // Here the product's own stock is drawn, as there are no models. Any int64 is a valid result, so
  // the status is what can be checked.
  ASSERT_TRUE(applyBatchEdit(single, req, nullptr).ok());
}

TEST(BatchEditRules, ChannelMerge) {
  std::vector<LogisticsChannel> stored = {
      {.channelId = 7, .name = "全家", .enabled = true, .price = 60},
      {.channelId = 0, .name = "萊爾富", .enabled = true},
      {.channelId = 9, .name = "黑貓", .enabled = true},
  };
  // The entries are merged in order, each into the result of those before it: the first matches by
  // name, the second by id 9, the third takes the first channel with id 0, the fourth is appended,
  // and the fifth finds that appended channel.
  mergeLogistics(stored, {
                             {.channelId = 0, .name = "全家", .enabled = false, .price = 0},
                             {.channelId = 9, .name = "", .enabled = false, .price = 80, .coverShippingFee = true},
                             {.channelId = 0, .name = "", .enabled = false},
                             {.channelId = 30, .name = "新竹物流", .enabled = true},
                             {.channelId = 30, .name = "新竹", .enabled = true, .price = 5},
                         });
  // Three stored channels and one appended; the second entry with id 30 adds nothing.
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].channelId, 7);  // matched by name, keeps its id
  EXPECT_FALSE(stored[0].enabled);
  // The request's price is taken even when it is 0, so the stored 60 does not survive.
  EXPECT_EQ(stored[0].price, 0);
  EXPECT_FALSE(stored[1].enabled);    // nameless id 0: the first channel with id 0
  EXPECT_EQ(stored[2].name, "黑貓");  // an empty name keeps the stored one
  EXPECT_EQ(stored[2].price, 80);
  EXPECT_TRUE(stored[2].coverShippingFee);
  EXPECT_EQ(stored[3].name, "新竹");  // appended, then matched by id
  EXPECT_EQ(stored[3].price, 5);
}

// --- routes ---

json::Value getProduct(TestBackend& b, const std::string& id, const std::string& token = kMemberToken) {
  net::Response res = b.call("GET", "/api/v1/products/" + id, "", token);
  // ASSERT macros need a function that returns void, so a wrong status is recorded here and the
  // caller carries on.
  EXPECT_EQ(res.status, 200) << res.body;
  return parsed(res.body);
}

std::string idList(const std::vector<std::string>& ids) {
  std::string out = "[";
  // out starts as the lone bracket, so a size above 1 means an id is already there and a comma is
  // due. The ids go in unescaped and must not contain quotes or backslashes.
  for (const std::string& id : ids) out += (out.size() > 1 ? ",\"" : "\"") + id + "\"";
  return out + "]";
}

// One request with nearly every kind of change goes to four ids: two products of the member, one
// unknown id and one product of the administrator. The test compares the whole answer, then the
// stored products, and then undoes the edit.
TEST(BatchEditRoute, EditsEveryPartAnswersPerIdAndUndoes) {
  TestBackend b;
  const std::string x = createProduct(b, R"({"name":"現貨直發 背包 AB12","price":100,"stock":1,
      "images":["a","b","c"],"models":[{"name":"m1","price":10,"stock":1},{"name":"m2","price":20,"stock":1}],
      "logistics":[{"channelId":0,"name":"全家","enabled":true,"price":60}],
      "attributes":{"categoryId":"1","categoryName":"包","categoryPath":["箱包","包"]}})");
  const std::string y = createProduct(b, R"({"name":"免運 帽子","price":50})");
  const std::string admins = createProduct(b, R"({"name":"a"})", kAdminToken);
  // removeImageIndex is sent as null to show that null counts as absent, which is why three images
  // are expected later. The category id is padded to show that it is trimmed.
  const std::string body = R"({"ids":)" + idList({x, "gone", y, admins}) + R"(,
      "title":{"cleanJunk":true,"cleanSpace":true,"cleanTailCode":true,"prefix":"新 "},
      "description":"新描述","price":{"mode":"multiply","value":1.005},"stock":{"min":5},
      "logistics":[{"channelId":0,"name":"全家","enabled":false},{"channelId":3,"name":"宅配通","enabled":true}],
      "shipping":{"daysToShip":3,"preOrder":true},"folderId":"f1","publishMode":"draft",
      "sizeChart":"/s.jpg","categoryId":" 123 ","removeImageIndex":null})";
  net::Response res = b.call("POST", "/api/v1/products/batch", body, kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  // X, Y and A are placeholders for ids that exist only at run time; the assignments below fill
  // them in.
  json::Value want = json::Value::parse(R"({"ok":true,"updated":2,"failed":2,"missing":["gone","A"],"results":[
      {"id":"X","name":"現貨直發 背包 AB12","ok":true},
      {"id":"gone","name":"","ok":false,"error":"商品不存在或已删除"},
      {"id":"Y","name":"免運 帽子","ok":true},
      {"id":"A","name":"","ok":false,"error":"商品不存在或已删除"}]})");
  want["missing"][1] = admins, want["results"][0]["id"] = x, want["results"][2]["id"] = y,
  want["results"][3]["id"] = admins;
  // The administrator's product must look just like the unknown id, listed as missing and with no
  // name, so that a member cannot tell that it exists.
  EXPECT_EQ(parsed(res.body), want);

  json::Value p = getProduct(b, x);
  // 現貨 goes as a junk word and AB12 as a tail code, then the prefix with its own space is put in
  // front.
  EXPECT_EQ(p["name"], "新 直發 背包");
  EXPECT_EQ(p["description"], "新描述");
  EXPECT_EQ(p["price"], 100.5);
  // Each model is multiplied from its own price: 10 gives 10.05 and 20 gives 20.1. Rounding to
  // whole cents and dividing by 100 yields the same double as the literal, so an exact comparison
  // works.
  EXPECT_EQ(p["models"][0]["price"], 10.05);
  EXPECT_EQ(p["models"][1]["price"], 20.1);
  EXPECT_EQ(p["models"][0]["stock"], 5);
  // Two models at 5 each; the sum replaces the stock of 1 the product was created with.
  EXPECT_EQ(p["stock"], 10);
  // The entry for 全家 leaves out its price, which then counts as 0 and overwrites the stored 60;
  // 宅配通 has no match and is appended.
  EXPECT_EQ(p["logistics"], json::Value::parse(R"([
      {"channelId":0,"name":"全家","enabled":false,"price":0,"coverShippingFee":false},
      {"channelId":3,"name":"宅配通","enabled":true,"price":0,"coverShippingFee":false}])"));
  EXPECT_EQ(p["shipping"], json::Value::parse(R"({"daysToShip":3,"preOrder":true})"));
  EXPECT_EQ(p["folderId"], "f1");
  EXPECT_EQ(p["publishMode"], "draft");
  EXPECT_EQ(p["sizeChart"], "/s.jpg");
  EXPECT_EQ(p["attributes"]["categoryId"], "123");
  // The edit replaces the category id alone; the name and path stored beside it stay as they were.
  EXPECT_EQ(p["attributes"]["categoryName"], "包");
  EXPECT_EQ(p["attributes"]["categoryPath"], (json::Value{"箱包", "包"}));
  EXPECT_EQ(p["images"].size(), 3u);
  EXPECT_EQ(p["status"], "collected");
  // The route edits with undoable set, and the restore below relies on the snapshot this leaves.
  EXPECT_EQ(p["hasSnapshot"], true);
  EXPECT_EQ(getProduct(b, y)["name"], "新 帽子");
  EXPECT_EQ(getProduct(b, admins, kAdminToken)["name"], "a");

  // Undoing has to bring back the state from before the batch, for both edited products.
  res = b.call("POST", "/api/v1/products/batch-restore", R"({"ids":)" + idList({x, y}) + "}", kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(parsed(res.body)["restored"], 2);
  p = getProduct(b, x);
  EXPECT_EQ(p["name"], "現貨直發 背包 AB12");
  EXPECT_EQ(p["price"], 100);
  EXPECT_EQ(p["models"][1]["price"], 20);
  EXPECT_EQ(p["attributes"]["categoryId"], "1");
  // 宅配通, which the edit appended, is gone again.
  EXPECT_EQ(p["logistics"].size(), 1u);
  EXPECT_EQ(getProduct(b, y)["price"], 50);
}

// A refusal belongs to one id: the request still answers 200 and the other ids are edited.
// applyBatchEdit sets the description before it tries the price, so a refused price also shows
// whether a partly changed product is really dropped.
TEST(BatchEditRoute, ItemRefusalsLeaveProductsUntouched) {
  TestBackend b;
  const std::string one = createProduct(b, R"({"name":"one","images":["a"]})");
  const std::string three = createProduct(b, R"({"name":"three","images":["a","b","c"]})");
  // Times 10 this price overflows, while the other two products pass the same request.
  const std::string huge = createProduct(b, R"({"name":"huge","price":1e308,"images":["a"]})");
  struct Case {
    std::string body;
    std::vector<std::string> errors;  // per id of [one, three, huge]; "" for ok
  };
  const std::string ids = idList({one, three, huge});
  // An index of 0 is refused whatever the number of images, and 5 is beyond both the one and the
  // three images the products have.
  const Case cases[] = {
      {R"({"ids":)" + ids + R"(,"removeImageIndex":0,"description":"d"})",
       {"图片序号必须 ≥ 1", "图片序号必须 ≥ 1", "图片序号必须 ≥ 1"}},
      {R"({"ids":)" + ids + R"(,"removeImageIndex":5,"description":"d"})",
       {"图片不足 5 张", "图片不足 5 张", "图片不足 5 张"}},
      {R"({"ids":)" + ids + R"(,"price":{"mode":"multiply","value":10},"description":"d"})", {"", "", "价格超出范围"}},
  };
  for (const Case& c : cases) {
    net::Response res = b.call("POST", "/api/v1/products/batch", c.body, kMemberToken);
    ASSERT_EQ(res.status, 200) << res.body;
    json::Value a = parsed(res.body);
    int64_t oks = 0;
    for (size_t i = 0; i < c.errors.size(); ++i) {
      const json::Value& item = a["results"][i];
      EXPECT_EQ(item["ok"], c.errors[i].empty()) << c.body;
      // An accepted item may come without the error key, which is treated here as an empty
      // message.
      EXPECT_EQ(item.contains("error") ? item["error"].get<std::string>() : "", c.errors[i]) << c.body;
      // A refused product was found, so it keeps its name in the answer, unlike a missing id.
      EXPECT_FALSE(item["name"].get<std::string>().empty());
      // A bool adds 0 or 1, so oks ends at 0, 0 and 2 for the three cases.
      oks += c.errors[i].empty();
    }
    EXPECT_EQ(a["updated"], oks);
    EXPECT_EQ(a["failed"], 0);  // refusals stand only in the results
    EXPECT_TRUE(a["missing"].is_null());
  }
  json::Value h = getProduct(b, huge);
  EXPECT_EQ(h["price"], 1e308);
  // The description d was already set on the product being edited when its price was refused; none
  // of it may reach the store.
  EXPECT_EQ(h["description"], "");
  EXPECT_FALSE(h.contains("hasSnapshot") && h["hasSnapshot"] == true);  // no snapshot of a refused edit

  // Index 1 is the first image: one is left with no images, and three keeps b and c.
  net::Response res = b.call("POST", "/api/v1/products/batch",
                             R"({"ids":)" + idList({one, three}) + R"(,"removeImageIndex":1})", kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(getProduct(b, one)["images"].size(), 0u);
  EXPECT_EQ(getProduct(b, three)["images"], (json::Value{"b", "c"}));
}

// These bodies are refused as a whole before an id is looked up, so the id x does not have to
// exist.
TEST(BatchEditRoute, RefusesBadBodiesForBothRoutes) {
  TestBackend b;
  struct Case {
    const char* path;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"/api/v1/products/batch", "{", "请求体 JSON 解析失败："},
      {"/api/v1/products/batch", R"({"ids":[]})", "未选择任何商品"},
      {"/api/v1/products/batch", R"({"ids":["x"],"price":{"value":"1"}})", "请求体 JSON 解析失败："},
      {"/api/v1/products/batch-delete-below-price", "[", "请求体 JSON 解析失败："},
      {"/api/v1/products/batch-delete-below-price", R"({"below":5})", "未选择任何商品"},
      {"/api/v1/products/batch-delete-below-price", R"({"ids":["x"],"below":-1})", "价格阈值不能为负"},
  };
  for (const Case& c : cases) {
    net::Response res = b.call("POST", c.path, c.body, kMemberToken);
    EXPECT_EQ(res.status, 400) << c.body;
    json::Value v = parsed(res.body);
    // Only the beginning is compared, so the text after the fixed start of a decoding error is
    // free to vary.
    EXPECT_TRUE(v["error"].get<std::string>().starts_with(c.error)) << c.body << " " << res.body;
  }
  // The body is valid but the call carries no token, so the login check answers first.
  EXPECT_EQ(b.call("POST", "/api/v1/products/batch", R"({"ids":["x"]})").status, 401);
}

// The store's records as the batch begins: written once by a batch of its own.
std::vector<std::string> addProducts(Store& store, int n) {
  std::vector<std::string> ids;
  // The batch ends with this function, before a caller takes its count of writes.
  Store::Batch batch(store);
  for (int i = 0; i < n; ++i) {
    Product p;
    // The member token has to reach these products through the routes, so they must belong to the
    // user behind it.
    p.owner = "alice";
    p.name = "現貨 商品 " + std::to_string(i);
    p.price = 10 + i;
    p.images = std::vector<std::string>{"a", "b"};
    ids.push_back(store.Add(std::move(p))->id);
  }
  return ids;
}

TEST(BatchEditRoute, WholeBatchIsOneWriteOfEachFile) {
  TestBackend b;
  Store& store = *b.server().store;
  // With 300 products, one write per product would stand out clearly from the single one expected.
  std::vector<std::string> ids = addProducts(store, 300);
  // Taken after the products were added, so the differences below show the request's writes alone.
  const StoreWrites before = store.writes();
  net::Response res = b.call(
      "POST", "/api/v1/products/batch",
      R"({"ids":)" + idList(ids) + R"(,"title":{"cleanJunk":true},"price":{"mode":"add","value":1}})", kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(parsed(res.body)["updated"], 300);
  // Answered only once on disk: one journal flush for the products and their
  // undo snapshots, no rewrite.
  const StoreWrites after = store.writes();
  EXPECT_EQ(after.productsJournal - before.productsJournal, 1);
  EXPECT_EQ(after.products, before.products);
  EXPECT_EQ(after.folders, before.folders);
  StoreOptions o;
  o.migrations = std::vector<LoadMigration>{};
  // A second store opened on the same data directory knows only what is on disk, which shows that
  // the answer came after the write.
  Result<std::shared_ptr<Store>> again = Store::NewStore(b.flags().data, o);
  ASSERT_TRUE(again.ok()) << again.status().message();
  // The last product has lost 現貨 and the space behind it, and its undo snapshot is there as well,
  // so both were part of that flush.
  EXPECT_EQ((*again)->GetAny(ids[299])->name, "商品 299");
  EXPECT_TRUE((*again)->HasSnapshot(ids[299]));
}

// One thread raises maxPurchase while batch requests change the title and stock of the same
// product. If either side wrote back a copy read earlier, bumps or a stock value would be lost.
TEST(BatchEditRoute, ConcurrentEditsOfOtherMembersSurvive) {
  TestBackend b;
  Store& store = *b.server().store;
  const std::string id = addProducts(store, 1)[0];
  constexpr int kBumps = 200;
  std::thread bumper([&] {
    for (int i = 0; i < kBumps; ++i)
      ASSERT_TRUE(store
                      .Edit(id, EditSpec{.scope = {"alice", false}},
                            [](Product& p) {
                              // The increment reads the record inside the edit, so it builds on
                              // whatever the last batch or bump stored.
                              ++p.maxPurchase;
                              return Status::OK();
                            })
                      .ok());
  });
  // max is left out, so each request sets the stock to exactly i, and the last one leaves 29.
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(b.call("POST", "/api/v1/products/batch",
                     R"({"ids":[")" + id + R"("],"title":{"prefix":"x"},"stock":{"min":)" + std::to_string(i) + "}}",
                     kMemberToken)
                  .status,
              200);
  // The thread has to finish before the product is read, or the count could still be short of 200.
  bumper.join();
  json::Value p = getProduct(b, id);
  EXPECT_EQ(p["maxPurchase"], kBumps);
  EXPECT_EQ(p["stock"], 29);
}

TEST(BatchDeleteBelowPrice, TrashesOnlyCheapProductsInScope) {
  TestBackend b;
  // The cheapest model decides: 10 is below the threshold of 50 although the product itself is
  // priced at 500.
  const std::string skus = createProduct(b, R"({"name":"s","price":500,"models":[{"price":200},{"price":10}]})");
  const std::string dear = createProduct(b, R"({"name":"d","price":100})");
  // Priced exactly at the later threshold of 50, and kept, because the comparison is strict.
  const std::string equal = createProduct(b, R"({"name":"e","price":50})");
  const std::string cheap = createProduct(b, R"({"name":"c","price":5})");
  const std::string admins = createProduct(b, R"({"name":"a","price":1})", kAdminToken);
  // The two ids that fail stand before cheap, so its removal shows that a failure does not end the
  // loop.
  const std::string ids = idList({skus, dear, equal, admins, "gone", cheap});

  net::Response res =
      b.call("POST", "/api/v1/products/batch-delete-below-price", R"({"ids":)" + ids + R"(,"below":0})", kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  // A threshold of 0 is accepted but trashes nothing, as no price here is below 0. The two
  // failures are the administrator's product and the unknown id.
  EXPECT_EQ(parsed(res.body), json::Value::parse(R"({"ok":true,"deleted":0,"failed":2,"deletedIds":null})"));

  res =
      b.call("POST", "/api/v1/products/batch-delete-below-price", R"({"ids":)" + ids + R"(,"below":50})", kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value a = parsed(res.body);
  EXPECT_EQ(a["deleted"], 2);
  EXPECT_EQ(a["failed"], 2);
  // The ids come back in request order. dear and equal are neither deleted nor failed; they are
  // simply kept.
  EXPECT_EQ(a["deletedIds"], (json::Value{skus, cheap}));

  net::Response trash = b.call("GET", "/api/v1/trash", "", kMemberToken);
  // A set, because the order in which the trash lists its products is not under test.
  std::set<std::string> trashed;
  for (const json::Value& p : parsed(trash.body)) trashed.insert(p["id"].get<std::string>());
  EXPECT_EQ(trashed, (std::set<std::string>{skus, cheap}));
  EXPECT_EQ(getProduct(b, admins, kAdminToken)["name"], "a");

  // The administrator reaches every owner's products; trashed ones count as missing.
  res = b.call("POST", "/api/v1/products/batch-delete-below-price", R"({"ids":)" + ids + R"(,"below":1000})",
               kAdminToken);
  a = parsed(res.body);
  // The threshold of 1000 covers the three products still live, including the administrator's own.
  EXPECT_EQ(a["deletedIds"], (json::Value{dear, equal, admins}));
  // The unknown id and the two products trashed by the earlier request.
  EXPECT_EQ(a["failed"], 3);
}

}  // namespace
}  // namespace kelo::batch_edit_test
