// The product record: key order, omit rules, the deep copy, the list form and
// the store file forms.
#include "back/library/product.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "back/library/record_json.h"

namespace kelo {
namespace {

// Turns a record into its JSON for comparison. A failed marshal is recorded as a test failure and
// gives an empty string, so the caller's comparison still runs instead of dereferencing a failed
// result.
template <class T>
std::string encoded(const T& v) {
  auto r = json::marshal(v);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? *r : std::string();
}

// An empty call, texts({}), gives an empty vector, so an optional list assigned from it is present
// and encodes as []. Assigning a bare {} to the optional would clear it instead, which encodes as
// null.
std::vector<std::string> texts(std::initializer_list<const char*> items) { return {items.begin(), items.end()}; }

// Every key of a default product, with the omitted ones left out.
constexpr const char* kEmptyProduct =
    R"({"id":"","source":{"platform":"","itemId":"","link":"","shopName":""},"name":"","description":"",)"
    R"("price":0,"currency":"","stock":0,"images":null,"video":"","variations":null,"models":null,)"
    R"("attributes":{"categoryId":"","categoryName":"","categoryPath":null,"brand":"","condition":"","attrs":null},)"
    R"("weight":{"value":"","unit":0},"dimension":{"length":"","width":"","height":""},)"
    R"("shipping":{"daysToShip":0,"preOrder":false},"publishMode":"","logistics":null,"sizeChart":"",)"
    R"("maxPurchase":0,"wholesale":null,"optimized":{"cover":"","suite":null},"folderId":"","status":"",)"
    R"("uploadedItemId":"","uploadError":"","createdAt":"","updatedAt":""})";

// A product with every member set, in its exact stored form.
constexpr const char* kFullProduct =
    R"({"collectedRisk":{"beforeEdit":[{"field":"title","text":"旧"}],"fields":[{"field":"sourceCategory","text":"c"}]},)"
    R"("riskApproval":"ra","cloudRisk":{"key":"ck","state":"human","word":"w","revision":2},"id":"p1","owner":"amy",)"
    R"("source":{"platform":"pdd","itemId":"9","link":"http://x/9","shopName":"s"},"name":"n","description":"d",)"
    R"("price":19.9,"currency":"TWD","stock":5,"images":["i0","i1"],"video":"v","originalImages":["o0"],)"
    R"("imagesReplaced":true,"watermarked":true,"skuDemarked":true,"skuDemarkedSlots":["var-0-1","sku-2"],)"
    R"("variations":[{"name":"色","options":["红"],"images":["vi"]}],)"
    R"("models":[{"name":"红","price":9.5,"stock":1,"sku":"k","image":"mi","tierIndex":[0]}],)"
    R"("attributes":{"categoryId":"7","categoryName":"cn","categoryPath":["a","b"],"brand":"br","condition":"used","attrs":{"k":"v"}},)"
    R"("weight":{"value":"0.5","unit":1},"dimension":{"length":"1","width":"2","height":"3"},)"
    R"("shipping":{"daysToShip":3,"preOrder":true},"publishMode":"unlisted",)"
    R"("logistics":[{"channelId":30005,"name":"全家","enabled":true,"price":60,"coverShippingFee":true}],)"
    R"("sizeChart":"sc","maxPurchase":2,"wholesale":[{"min":2,"max":5,"price":8.5}],)"
    R"("optimized":{"cover":"gc","suite":["","g1"],"sizeChart":"gs","coverOnly":true},"folderId":"f1",)"
    R"("status":"ready","uploadedItemId":"u1","uploadError":"ue","createdAt":"2026-05-01T14:03:09+08:00",)"
    R"("updatedAt":"2026-05-02T00:00:00Z","deletedAt":"2026-05-03T00:00:00Z","hasSnapshot":true})";

// Reads into a default Product, so a key the document leaves out keeps its default value. A failed
// read is recorded but does not stop the test; the caller then gets whatever had been read by that
// point.
Product decoded(const char* doc) {
  Product p;
  Status st = json::unmarshal(doc, p);
  EXPECT_TRUE(st.ok()) << st.message();
  return p;
}

TEST(ProductJsonTest, KeyOrderAndOmitRules) {
  EXPECT_EQ(encoded(Product{}), kEmptyProduct);
  // Every member read back lands in its own place and writes the same bytes.
  const Product full = decoded(kFullProduct);
  // One comparison covers both directions: a member read into the wrong place, dropped, or written
  // out of order changes the text.
  EXPECT_EQ(encoded(full), kFullProduct);
  // ASSERT rather than EXPECT, because the next line dereferences the pointer and a null one must
  // end the test here.
  ASSERT_NE(full.cloudRisk, nullptr);
  EXPECT_EQ(full.cloudRisk->revision, 2u);
  ASSERT_TRUE(full.collectedRisk.has_value());
  EXPECT_EQ(full.collectedRisk->beforeEdit, (std::vector<RiskField>{{"title", "旧"}}));
}

TEST(ProductJsonTest, MissingAndEmptyListsSurviveAReadAndWrite) {
  // What a store file holds must come back byte for byte: [] and null digest differently.
  struct Case {
    // Each row swaps a single null in the empty product for its empty form, so a failure names the
    // one list that lost the difference.
    const char* name;
    std::string from, to;
  } cases[] = {
      {"images [] stays []", R"("images":null)", R"("images":[])"},
      {"variations []", R"("variations":null)", R"("variations":[])"},
      {"models []", R"("models":null)", R"("models":[])"},
      {"attrs {}", R"("attrs":null)", R"("attrs":{})"},
      {"categoryPath []", R"("categoryPath":null)", R"("categoryPath":[])"},
      {"logistics []", R"("logistics":null)", R"("logistics":[])"},
      {"wholesale []", R"("wholesale":null)", R"("wholesale":[])"},
      {"suite []", R"("suite":null)", R"("suite":[])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for every row, so earlier replacements don't carry over. The first row, for
    // example, differs from kEmptyProduct only in "images":[].
    std::string doc = kEmptyProduct;
    const size_t at = doc.find(c.from);
    // Guards the replace below: if the key text in kEmptyProduct ever changes, the row fails here
    // instead of passing npos to replace, which would throw.
    ASSERT_NE(at, std::string::npos);
    doc.replace(at, c.from.size(), c.to);
    EXPECT_EQ(encoded(decoded(doc.c_str())), doc);
  }
}

TEST(ProductJsonTest, ReadingVerdictsAndSourceRecords) {
  // Member names match regardless of case; null clears a verdict.
  Product p = decoded(R"({"cloudRisk":{"KEY":"k","State":"pass","revision":1},"collectedRisk":{"Fields":[]}})");
  ASSERT_NE(p.cloudRisk, nullptr);
  EXPECT_EQ(*p.cloudRisk, (CloudRisk{.key = "k", .state = "pass", .revision = 1}));
  ASSERT_TRUE(p.collectedRisk.has_value());
  EXPECT_TRUE(p.collectedRisk->fields.empty());
  // Unlike the product's own lists, an empty fields list is written as null even though it was
  // read as [], and the beforeEdit list that was never given is left out entirely.
  EXPECT_EQ(encoded(*p.collectedRisk), R"({"fields":null})");
  // Reads into the same p, which holds both records by now, so the null checks below prove that
  // existing values are cleared and not merely left at their defaults.
  ASSERT_TRUE(json::unmarshal(R"({"cloudRisk":null,"collectedRisk":null})", p).ok());
  EXPECT_EQ(p.cloudRisk, nullptr);
  EXPECT_FALSE(p.collectedRisk.has_value());
  // A verdict of the wrong shape is refused with its member named.
  Status bad = json::unmarshal(R"({"cloudRisk":{"revision":-1}})", p);
  EXPECT_FALSE(bad.ok());
  // The message has to name the member, so that a bad record can be traced to the part that was
  // refused.
  EXPECT_NE(bad.message().find("cloudRisk"), std::string::npos) << bad.message();
  // Here the list itself has the wrong type, a string where an array is expected, and the read
  // must fail as well.
  EXPECT_FALSE(json::unmarshal(R"({"collectedRisk":{"fields":"x"}})", p).ok());
}

// The copy does not keep every empty list as it was. Empty images, options, tierIndex,
// categoryPath, logistics, wholesale and suite come back missing, while empty variations, models
// and attrs stay present. As [] and null are different bytes, a change to either group changes
// what a cloned product is stored as.
TEST(ProductCloneTest, EmptyListsBecomeNullExceptVariationsModelsAndAttrs) {
  // Declared outside the loop so the replacements add up: one document ends up holding all the
  // empty lists at once.
  std::string doc = kEmptyProduct;
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {R"("images":null)", R"("images":[])"},
           {R"("variations":null)", R"("variations":[{"name":"v","options":[]}])"},
           {R"("models":null)", R"("models":[{"name":"m","price":1,"stock":0,"sku":"","image":"","tierIndex":[]}])"},
           {R"("categoryPath":null)", R"("categoryPath":[])"},
           {R"("attrs":null)", R"("attrs":{})"},
           {R"("logistics":null)", R"("logistics":[])"},
           {R"("wholesale":null)", R"("wholesale":[])"},
           {R"("suite":null)", R"("suite":[])"}}) {
    const size_t at = doc.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    doc.replace(at, from.size(), to);
  }
  Product p = decoded(doc.c_str());
  // Set directly because kEmptyProduct has no originalImages key to replace: that list is left out
  // of the JSON when missing.
  p.originalImages = std::vector<std::string>{};
  const Product c = cloneProduct(p);
  EXPECT_FALSE(c.images.has_value());
  EXPECT_FALSE(c.logistics.has_value());
  EXPECT_FALSE(c.wholesale.has_value());
  EXPECT_FALSE(c.optimized.suite.has_value());
  EXPECT_FALSE(c.attributes.categoryPath.has_value());
  ASSERT_TRUE(c.attributes.attrs.has_value());
  EXPECT_TRUE(c.attributes.attrs->empty());
  ASSERT_TRUE(c.variations.has_value());
  // The rule reaches into nested records too: the variation itself survives, but its empty options
  // list becomes missing.
  EXPECT_FALSE((*c.variations)[0].options.has_value());
  ASSERT_TRUE(c.models.has_value());
  EXPECT_FALSE((*c.models)[0].tierIndex.has_value());
  // The encoded text is checked as well as the members, since it shows which missing lists keep
  // their key with null and which lose the key.
  const std::string out = encoded(c);
  for (const char* want : {R"("images":null)", R"("variations":[{"name":"v","options":null}])", R"("attrs":{})",
                           R"("logistics":null)", R"("wholesale":null)", R"("suite":null)", R"("categoryPath":null)"})
    EXPECT_NE(out.find(want), std::string::npos) << want << " in " << out;
  // An originalImages list that the copy turned from empty to missing drops its key altogether,
  // where images keeps its key and writes null.
  EXPECT_EQ(out.find("originalImages"), std::string::npos);

  // The document above gave variations and models one entry each, so their truly empty form needs
  // a product of its own.
  Product none;
  none.variations = std::vector<Variation>{};
  none.models = std::vector<Model>{};
  const Product nc = cloneProduct(none);
  EXPECT_TRUE(nc.variations.has_value() && nc.variations->empty());
  EXPECT_TRUE(nc.models.has_value() && nc.models->empty());
  // The exception works one way only: a missing list stays missing and is not turned into an empty
  // one.
  EXPECT_FALSE(cloneProduct(Product{}).variations.has_value());
}

TEST(ProductCloneTest, KeepsContentAndSharesOnlyTheVerdict) {
  const Product p = decoded(kFullProduct);
  Product c = cloneProduct(p);
  EXPECT_EQ(encoded(c), kFullProduct);
  // Compares addresses, not content: both products must point at the same verdict object. Sharing
  // it is sound because the verdict is held as const, so neither product can edit it through its
  // pointer.
  EXPECT_EQ(c.cloudRisk.get(), p.cloudRisk.get());
  // A copy is its own: editing its lists leaves the original as it was.
  (*c.images)[0] = "changed";
  (*c.variations)[0].options->push_back("蓝");
  c.collectedRisk->fields.clear();
  (*c.attributes.attrs)["k"] = "other";
  // Encoding the whole original again catches a leak from any of the edits above, in the plain
  // lists, the nested options, the source record or the attribute map.
  EXPECT_EQ(encoded(p), kFullProduct);
}

// The product price of 99 is higher than any model price used in the table, so a minPrice of 99
// can only come from the product itself. The model list is present even when no prices are given.
Product withModels(std::vector<double> prices) {
  Product p;
  p.price = 99;
  p.models = std::vector<Model>{};
  for (double price : prices) p.models->push_back(Model{.price = price});
  return p;
}

// Each count makes one variation with that many options. Zero gives a present but empty list, and
// a negative count leaves the list missing, so both forms can be tested.
Product withOptionCounts(std::vector<int> counts) {
  Product p;
  p.price = 7.5;
  p.variations = std::vector<Variation>{};
  for (int n : counts) {
    Variation v;
    if (n >= 0) v.options = std::vector<std::string>(static_cast<size_t>(n), "o");
    p.variations->push_back(v);
  }
  return p;
}

// With models, specCount is their number and minPrice the lowest model price, where 0 counts as a
// real price. Without models, or with an empty list, minPrice is the product's price and specCount
// multiplies the option counts, skipping variations that have none: 3, 0, 4 gives 3 x 4 = 12. With
// nothing to multiply it is 1, not 0.
TEST(ProductSlimTest, SpecCountAndMinPrice) {
  struct Case {
    const char* name;
    Product p;
    int64_t specCount;
    double minPrice;
  } cases[] = {
      {"models 30, 12.5, 12.5", withModels({30, 12.5, 12.5}), 3, 12.5},
      {"lowest model last", withModels({5, 4, 3}), 3, 3},
      {"one free model", withModels({0}), 1, 0},
      {"no models, options 3, 0, 4", withOptionCounts({3, 0, 4}), 12, 7.5},
      {"missing options count as none", withOptionCounts({-1, 2}), 2, 7.5},
      {"variations without options", withOptionCounts({0, -1}), 1, 7.5},
      {"present empty model list", withModels({}), 1, 99},
      {"neither", Product{.price = 3.25}, 1, 3.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SlimProduct s = toSlim(c.p);
    EXPECT_EQ(s.specCount, c.specCount);
    EXPECT_EQ(s.minPrice, c.minPrice);
  }
}

// Descriptions are cut at 160 characters and upload errors at 4096. The limits count characters,
// not bytes, so 160 Chinese characters (480 bytes) are kept whole. In the mixed row, 159 letters
// and two such characters become 159 letters and one, 162 bytes, with no character split.
TEST(ProductSlimTest, TextsAreCutByCharacters) {
  const std::string han = "中";  // three bytes
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {std::string(160, 'a'), 160, std::string(160, 'a')},
      {std::string(161, 'a'), 160, std::string(160, 'a')},
      {[&] {
         std::string s;
         for (int i = 0; i < 161; ++i) s += han;
         return s;
       }(),
       160,
       [&] {
         std::string s;
         for (int i = 0; i < 160; ++i) s += han;
         return s;
       }()},
      {std::string(159, 'a') + han + han, 160, std::string(159, 'a') + han},
      {std::string(4097, 'e'), 4096, std::string(4096, 'e')},
      {std::string(4096, 'e'), 4096, std::string(4096, 'e')},
  };
  for (const Case& c : cases) {
    Product p;
    // The limit also selects the member under test: 160 fills the description, the other value
    // fills the upload error.
    if (c.limit == 160)
      p.description = c.in;
    else
      p.uploadError = c.in;
    const SlimProduct s = toSlim(p);
    EXPECT_EQ(c.limit == 160 ? s.description : s.uploadError, c.want) << c.in.size() << " bytes";
  }
}

TEST(ProductSlimTest, ListFormKeysAndCounts) {
  Product p = decoded(kFullProduct);
  (*p.variations)[0].images = texts({"a", "", "b"});
  // A model with an empty image adds to specCount but not to skuImageCount. Both added models have
  // the default price 0, which beats the 9.5 of the first and explains the minPrice of 0 below.
  p.models->push_back(Model{.image = ""});
  p.models->push_back(Model{.image = "m2"});
  SlimProduct s = toSlim(p);
  // Empty entries are skipped: "a" and "b" from the variation, "mi" and "m2" from the models.
  EXPECT_EQ(s.skuImageCount, 4);  // two variation images, two model images
  EXPECT_EQ(s.source.link, "");
  EXPECT_EQ(encoded(s),
            R"({"id":"p1","owner":"amy","source":{"platform":"pdd","itemId":"9","link":"","shopName":"s"},"name":"n",)"
            R"("description":"d","price":19.9,"currency":"TWD","status":"ready","images":["i0","i1"],"video":"v",)"
            R"("originalImages":["o0"],"imagesReplaced":true,"watermarked":true,"skuDemarked":true,)"
            R"("skuDemarkedSlots":["var-0-1","sku-2"],"shipping":{"daysToShip":3,"preOrder":true},)"
            R"("optimized":{"cover":"gc","suite":["","g1"],"sizeChart":"gs","coverOnly":true},"folderId":"f1",)"
            R"("uploadedItemId":"u1","uploadError":"ue","createdAt":"2026-05-01T14:03:09+08:00",)"
            R"("updatedAt":"2026-05-02T00:00:00Z","deletedAt":"2026-05-03T00:00:00Z","hasSnapshot":true,)"
            R"("specCount":3,"minPrice":0,"skuImageCount":4})");
  EXPECT_EQ(
      encoded(toSlim(Product{})),
      R"({"id":"","source":{"platform":"","itemId":"","link":"","shopName":""},"name":"","description":"",)"
      R"("price":0,"currency":"","status":"","images":null,"video":"","shipping":{"daysToShip":0,"preOrder":false},)"
      R"("optimized":{"cover":"","suite":null},"folderId":"","uploadedItemId":"","uploadError":"","createdAt":"",)"
      R"("updatedAt":"","specCount":1,"minPrice":0,"skuImageCount":0})");
}

TEST(ProductFilesTest, ProductsAndHistoryAreCompact) {
  // The ids are given in the order b-2, a-1, so the list case shows that order is kept while the
  // history case shows that it is sorted.
  Product a{.id = "b-2", .name = "<a>", .images = texts({})};
  Product b{.id = "a-1", .owner = "amy", .hasSnapshot = false};
  // The expected files are assembled from these single encodings, so a product inside either file
  // must have exactly the bytes it has alone.
  const std::string one = encoded(a), two = encoded(b);
  struct Case {
    const char* name;
    Result<std::string> got;
    std::string want;
  } cases[] = {
      {"empty store", encodeProductsFile({}), "[]"},
      {"in list order", encodeProductsFile({a, b}), "[" + one + "," + two + "]"},
      {"empty history", encodeHistoryFile({}), "{}"},
      {"history sorted by id", encodeHistoryFile({{"b-2", {a}}, {"a-1", {b}}}),
       R"({"a-1":[)" + two + R"(],"b-2":[)" + one + "]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got.ok());
    EXPECT_EQ(*c.got, c.want);
  }
  // Angle brackets inside text are written as unicode escapes, so stored names never hold them
  // raw.
  EXPECT_NE(one.find(R"("name":"\u003ca\u003e")"), std::string::npos);
  EXPECT_EQ(two.find("hasSnapshot"), std::string::npos);
  Product nan;
  // JSON has no form for NaN, so one such price makes the encoding of the whole list fail instead
  // of producing a damaged file.
  nan.price = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(encodeProductsFile({nan}).ok());
}

TEST(ProductFilesTest, FoldersAreIndented) {
  auto empty = encodeFoldersFile({});
  ASSERT_TRUE(empty.ok());
  // An empty list stays on one line, with no line break inside the brackets even in the indented
  // form.
  EXPECT_EQ(*empty, "[]");
  auto two = encodeFoldersFile({Folder{.id = "f1", .owner = "amy", .name = "夏装", .createdAt = "t1"},
                                Folder{.id = "f2", .name = "子", .parentId = "f1", .createdAt = "t2"}});
  ASSERT_TRUE(two.ok());
  // The second folder has no owner and loses that key, while the first keeps its empty parentId:
  // the two members follow different omit rules.
  EXPECT_EQ(*two,
            "[\n"
            "  {\n"
            "    \"id\": \"f1\",\n"
            "    \"owner\": \"amy\",\n"
            "    \"name\": \"夏装\",\n"
            "    \"parentId\": \"\",\n"
            "    \"createdAt\": \"t1\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"f2\",\n"
            "    \"name\": \"子\",\n"
            "    \"parentId\": \"f1\",\n"
            "    \"createdAt\": \"t2\"\n"
            "  }\n"
            "]");
  std::vector<Folder> back;
  ASSERT_TRUE(json::unmarshal(*two, back).ok());
  EXPECT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].parentId, "f1");
}

// A record's JSON written from the one it was made from is its own encoding,
// byte for byte, whichever members changed (first, last, left out before or
// after, nested, a sign of zero only), and serves the next change in turn.
TEST(RecordJsonTest, WrittenFromTheRecordItWasMadeFromIsItsOwnEncoding) {
  using Change = std::function<void(Product&)>;
  // The order of the rows matters, since each change is applied to the result of the one before.
  // Putting the first member back, for instance, depends on the row above having removed it.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"nothing", [](Product&) {}},
      {"stock", [](Product& p) { p.stock = 500; }},
      {"the first member left out", [](Product& p) { p.collectedRisk.reset(); }},
      {"the first member put back",
       [](Product& p) {
         p.collectedRisk = SourceReview{.fields = {{"title", "新"}}};
       }},
      {"a left-out text set", [](Product& p) { p.owner = "bob"; }},
      {"a text emptied and left out", [](Product& p) { p.riskApproval.clear(); }},
      {"the last member", [](Product& p) { p.hasSnapshot = !p.hasSnapshot; }},
      {"a list as null, then []", [](Product& p) { p.images = p.images ? std::nullopt : std::optional(texts({})); }},
      {"price to minus zero", [](Product& p) { p.price = -0.0; }},
      {"a model's price to minus zero",
       [](Product& p) {
         // The list may be missing or empty at this point, as it is when starting from the empty
         // product, so a model is added before its price is touched.
         if (!p.models || p.models->empty()) p.models = std::vector<Model>{Model{}};
         (*p.models)[0].price = -0.0;
       }},
      {"an attribute",
       [](Product& p) {
         p.attributes.attrs = std::map<std::string, std::string>{{"k", "v2"}};
       }},
      {"the verdict, same content",
       [](Product& p) {
         // A new object with equal content: the address differs but the bytes must not, so the
         // result can't depend on whether the pointer is the same.
         if (p.cloudRisk) p.cloudRisk = std::make_shared<const CloudRisk>(*p.cloudRisk);
       }},
      {"the verdict, new content",
       [](Product& p) {
         p.cloudRisk = std::make_shared<const CloudRisk>(CloudRisk{.key = "k2", .state = "pass", .revision = 3});
       }},
      {"text that needs escapes", [](Product& p) { p.name = "\"<a>\"\n\t\\ \xE2\x80\xA8"; }},
      {"many at once",
       [](Product& p) {
         // Changes far apart in the record, including a list that becomes null and a text that
         // drops out, must all be merged in a single pass.
         p.description = "描述";
         p.models.reset();
         p.deletedAt.clear();
         p.updatedAt = "2026-12-18T08:00:00Z";
       }},
  };
  // Both starts are needed because the same change means different things. Setting the price to
  // minus zero replaces 19.9 in the full product, but in the empty one it changes only the sign of
  // 0, which an ordinary == comparison would not notice.
  for (const char* start : {kFullProduct, kEmptyProduct}) {
    Product before = decoded(start);
    RecordJson basis;
    // Called without an earlier record, this writes the whole product and fills the basis that the
    // first change builds on.
    ASSERT_TRUE(encodeRecordJson(before, basis).ok());
    ASSERT_EQ(basis.bytes, encoded(before));
    for (const auto& [what, change] : changes) {
      SCOPED_TRACE(what);
      Product after = before;
      change(after);
      RecordJson made;
      // The record and the basis go in as a pair: the basis must hold the JSON of exactly that
      // record, or unchanged members would be taken from the wrong bytes.
      ASSERT_TRUE(encodeRecordJson(after, made, &before, &basis).ok());
      EXPECT_EQ(made.bytes, encoded(after));
      // The change after this one is written from this one's bytes.
      before = std::move(after);
      // Moves forward together with the record above, and only after the check, so a mistake in
      // one step's result would also show up in the steps after it.
      basis = std::move(made);
    }
  }
  Product broken = decoded(kFullProduct);
  broken.price = std::nan("");
  RecordJson basis, made;
  ASSERT_TRUE(encodeRecordJson(decoded(kFullProduct), basis).ok());
  Product from = decoded(kFullProduct);
  // Having a good earlier encoding must not hide the bad number: the write fails just as it would
  // without a basis.
  EXPECT_FALSE(encodeRecordJson(broken, made, &from, &basis).ok()) << "a non-finite number is refused";
}

}  // namespace
}  // namespace kelo
