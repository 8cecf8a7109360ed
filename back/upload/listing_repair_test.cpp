// Pre-listing repairs: the price floor, model coordinates, the dimension fold
// and the store's repair of one product with its undo snapshot.
#include "back/upload/listing_repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "back/library/store.h"
#include "back/risk/riskwords.h"
#include "back/risk/source_review.h"
#include "back/testing/test_backend.h"
#include "common/json/json.h"

namespace kelo {
namespace {

using testing::TempDir;

Variation dim(std::string name, std::vector<std::string> options, std::vector<std::string> images = {}) {
  Variation v;
  v.name = std::move(name);
  v.options = std::move(options);
  v.images = std::move(images);
  return v;
}

// Without a tier the model has no tierIndex, so its coordinates must come from its name. The sku
// is derived from the name, which lets a test check that a fold leaves both alone.
Model model(std::string name, double price, std::optional<std::vector<int64_t>> tier = std::nullopt,
            std::string image = "") {
  Model m;
  m.name = std::move(name);
  m.price = price;
  m.stock = 5;
  m.sku = "sku-" + m.name;
  m.tierIndex = std::move(tier);
  m.image = std::move(image);
  return m;
}

std::vector<double> pricesOf(const std::vector<Model>& models) {
  std::vector<double> out;
  for (const Model& m : models) out.push_back(m.price);
  return out;
}

// The whole product as JSON, so that comparing two encodings catches a change in any encoded
// field, not just in those a test thinks to name.
std::string encoded(const Product& p) { return json::marshalOrEmpty(p); }

// Three dimensions of two options each; every model names its combination
// by tierIndex, in the order of `combos`.
Product grid(const std::vector<std::vector<int64_t>>& combos, Variation a = dim("颜色", {"红", " 蓝 "}),
             Variation b = dim("尺码", {"S", "M"}), Variation c = dim("材质", {"棉", "麻"})) {
  // The default " 蓝 " carries blanks on purpose: labels and name matching must trim it, while a
  // kept dimension must store it unchanged.
  Product p;
  p.id = "p1";
  p.owner = "alice";
  p.name = "三阶商品";
  p.status = "collected";
  p.variations = std::vector<Variation>{a, b, c};
  std::vector<Model> models;
  for (const std::vector<int64_t>& k : combos) models.push_back(model("m" + std::to_string(models.size()), 100, k));
  p.models = std::move(models);
  return p;
}

// The last index runs fastest, so model i stands at {i / 4, i / 2 % 2, i % 2}. Keeping dimension 0
// therefore sends it to {i / 4, i % 4}.
std::vector<std::vector<int64_t>> fullGrid() {
  std::vector<std::vector<int64_t>> out;
  for (int64_t a = 0; a < 2; ++a)
    for (int64_t b = 0; b < 2; ++b)
      for (int64_t c = 0; c < 2; ++c) out.push_back({a, b, c});
  return out;
}

// n models, one per option of a first dimension of n options, beside two
// dimensions of one option: a full grid for any n.
Product longFirstDimension(size_t n) {
  // The grid is full because n · 1 · 1 = n, which leaves the number of models as the only thing
  // that can stop the fold.
  std::vector<std::string> options;
  std::vector<std::vector<int64_t>> combos;
  for (size_t i = 0; i < n; ++i) {
    options.push_back("o" + std::to_string(i));
    combos.push_back({static_cast<int64_t>(i), 0, 0});
  }
  return grid(combos, dim("型号", options), dim("尺码", {"S"}), dim("材质", {"棉"}));
}

// ---- price floor ----

TEST(ListingFloor, WorkedValuesRaiseOnlyTheLowPrice) {
  struct Case {
    double high, low, want;
  };
  // want equal to low means the price is not raised. For 50.5 the hundredths floor is 10.1, but
  // 50.5 rounds to 51 and ceil(51 / 5) = 11 is above 10, so 11 wins. For 149.5 neither spread test
  // fails: 5 · 29.9 is 149.5, and rounded, 150 is not above 5 · 30.
  const Case cases[] = {
      {999, 150, 199.8},       {1001, 199, 201}, {100, 19.99, 20},    {100, 20, 20},
      {50.5, 10, 11},          {52, 10.4, 11},   {149.5, 29.9, 29.9}, {0.6, 0.1, 1},  // ends above the highest
      {0.1 + 0.2, 0.05, 0.06},  // 20·H lands one step above 6: not raised to 0.07
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.high) + " / " + std::to_string(c.low));
    // The low model comes first, so the highest price has to be found before any price is changed.
    std::vector<Model> models = {model("low", c.low), model("high", c.high)};
    const int raised = raiseListingFloor(models);
    EXPECT_EQ(raised, c.want != c.low ? 1 : 0);
    EXPECT_DOUBLE_EQ(models[0].price, c.want);
    // Compared exactly, because the highest price must not be touched at all, even where the low
    // one is raised past it, as with 0.6 and 0.1.
    EXPECT_EQ(models[1].price, c.high);
  }
}

// The floor for 100 is 20. The prices 10 and 5 are below it and are raised, which makes 2; 0 and
// -50 are skipped, not lifted to 20.
TEST(ListingFloor, CountsEveryRaisedModelAndLeavesNonPositivePricesAlone) {
  std::vector<Model> models = {model("a", 10), model("b", 0), model("c", -50), model("d", 100), model("e", 5)};
  EXPECT_EQ(raiseListingFloor(models), 2);
  EXPECT_EQ(pricesOf(models), (std::vector<double>{20, 0, -50, 100, 20}));

  // The search for the highest price starts at 0, so a list with nothing above 0 ends there and no
  // floor is computed.
  std::vector<Model> none = {model("a", 0), model("b", -3)};
  EXPECT_EQ(raiseListingFloor(none), 0);
  EXPECT_EQ(pricesOf(none), (std::vector<double>{0, -3}));
  std::vector<Model> empty;
  EXPECT_EQ(raiseListingFloor(empty), 0);
}

// ---- coordinates ----

TEST(ListingCoordinates, FromTierIndexOrFromTheName) {
  // The blanks in " S " check that option texts are trimmed as well as name parts.
  const std::vector<Variation> dims = {dim("颜色", {"红", "蓝"}), dim("尺码", {" S ", "M"}), dim("材质", {"棉", "麻"})};
  // For the ambiguity rules: "/" splits "a/b/c-d-e" in three, and so does "-".
  const std::vector<Variation> ambiguous = {dim("x", {"a", "a ", "a/b/c"}), dim("y", {"b", "d"}),
                                            dim("z", {"c-d-e", "e"})};
  // Here "a" is no option of x, so the split at "/" finds nothing and the search goes on. The
  // split at "-" gives "a/b/c", "d" and "e", which is index 1 in all three dimensions.
  const std::vector<Variation> missing = {dim("x", {"x", "a/b/c"}), dim("y", {"b", "d"}), dim("z", {"c-d-e", "e"})};
  using Coords = std::optional<std::vector<int64_t>>;
  // dims is held by reference, so the dimension lists above must outlive the table.
  struct Case {
    const char* what;
    const std::vector<Variation>& dims;
    Model m;
    Coords want;
  };
  // The index 7 comes back although 材质 has two options; the range is tested later, in
  // compactListingDims. A tierIndex of two entries gives none even though the name beside it would
  // read as {1, 1, 1}. In the last case "a" equals both "a" and "a ", and the search stops there,
  // although "-" would have matched.
  const Case cases[] = {
      {"tierIndex as given, not range-tested", dims, model("ignored", 1, std::vector<int64_t>{1, 0, 7}),
       std::vector<int64_t>{1, 0, 7}},
      {"tierIndex of the wrong length", dims, model("蓝 / M / 麻", 1, std::vector<int64_t>{1, 0}), std::nullopt},
      {"empty tierIndex reads the name", dims, model("蓝 / M / 麻", 1, std::vector<int64_t>{}),
       std::vector<int64_t>{1, 1, 1}},
      {"joined by ' / '", dims, model("红 / S / 麻", 1), std::vector<int64_t>{0, 0, 1}},
      {"joined by '-'", dims, model("蓝-S-棉", 1), std::vector<int64_t>{1, 0, 0}},
      {"joined by '、', parts trimmed", dims, model(" 蓝 、 M、棉", 1), std::vector<int64_t>{1, 1, 0}},
      {"separator outside the list", dims, model("蓝+S+棉", 1), std::nullopt},
      {"a part matching no option", dims, model("绿 / S / 棉", 1), std::nullopt},
      {"wrong number of parts", dims, model("蓝 / S", 1), std::nullopt},
      {"no match under '/', then '-'", missing, model("a/b/c-d-e", 1), std::vector<int64_t>{1, 1, 1}},
      {"a part equal to two options ends the search", ambiguous, model("a/b/c-d-e", 1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(listingCoordinates(c.dims, c.m), c.want);
  }
}

// ---- fold ----

TEST(ListingFold, FullGridKeepsTheFirstDimensionAndJoinsTheOthers) {
  // The eight models fill 2 kept options by 4 labels, so the first pivot tried already succeeds.
  Product p = grid(fullGrid());
  // Copied before the fold, which replaces the variations.
  const Variation first = (*p.variations)[0];
  ASSERT_TRUE(compactListingDims(p));
  ASSERT_EQ(p.variations->size(), 2u);
  EXPECT_EQ((*p.variations)[0], first);  // untrimmed " 蓝 " stays as stored
  const Variation& combined = (*p.variations)[1];
  EXPECT_EQ(combined.name, "組合規格");
  // Labels stand in the order the models first use them; models 0 to 3 bring all four, and models
  // 4 to 7 use them again.
  EXPECT_EQ(combined.options, (std::vector<std::string>{"S／棉", "S／麻", "M／棉", "M／麻"}));
  // The combined tier of a two-tier fold gets no images; only the single-tier form carries them.
  EXPECT_TRUE(combined.images.empty());
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const Model& m = (*p.models)[i];
    // Model 5, for example, is {1, 0, 1}: kept index 5 / 4 = 1, and label 5 % 4 = 1, "S／麻".
    EXPECT_EQ(m.tierIndex, (std::vector<int64_t>{static_cast<int64_t>(i / 4), static_cast<int64_t>(i % 4)}));
    EXPECT_EQ(m.name, "m" + std::to_string(i));
    EXPECT_EQ(m.price, 100);
    EXPECT_EQ(m.sku, "sku-m" + std::to_string(i));
  }
}

TEST(ListingFold, PartialGridBecomesOneTierOfModelLabelsWithTheirImages) {
  // Five of the eight combinations. A tier of two options needs an even number of models to fill
  // its grid, so no dimension can be kept and the fold falls back to one tier.
  const std::vector<std::vector<int64_t>> combos = {{0, 0, 0}, {1, 1, 1}, {0, 1, 0}, {1, 0, 1}, {0, 0, 1}};
  Product p = grid(combos, dim("颜色", {"红", "蓝"}, {"red.jpg", ""}));
  (*p.models)[1].image = "own.jpg";  // 蓝 has no image of its own: the model keeps its image
  (*p.models)[2].image = "red.jpg";  // equal to its option's image: no conflict
  ASSERT_TRUE(compactListingDims(p));
  ASSERT_EQ(p.variations->size(), 1u);
  const Variation& only = (*p.variations)[0];
  EXPECT_EQ(only.name, "組合規格");
  EXPECT_EQ(only.options, (std::vector<std::string>{"红／S／棉", "蓝／M／麻", "红／M／棉", "蓝／S／麻", "红／S／麻"}));
  // One entry per model: 0 and 4 take the image of 红, 1 has its own, 2 has the same image from
  // both sides, and 3 has none but still holds its place with an empty text.
  EXPECT_EQ(only.images, (std::vector<std::string>{"red.jpg", "own.jpg", "red.jpg", "", "red.jpg"}));
  for (size_t i = 0; i < combos.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*p.models)[i].tierIndex, (std::vector<int64_t>{static_cast<int64_t>(i)}));
    EXPECT_EQ((*p.models)[i].image, only.images[i]);
  }
}

TEST(ListingFold, ModelsNamedByTheirOptionsFoldLikeTierIndexes) {
  // The names below use "蓝" while the stored option is " 蓝 ", so the match depends on trimming.
  Product p = grid(fullGrid());
  const char* opts[3][2] = {{"红", "蓝"}, {"S", "M"}, {"棉", "麻"}};
  for (const char* sep : {" / ", "-"}) {
    SCOPED_TRACE(sep);
    Product named = p;
    for (size_t i = 0; i < 8; ++i) {
      Model& m = (*named.models)[i];
      const std::vector<int64_t> k = *m.tierIndex;
      m.name = std::string(opts[0][k[0]]) + sep + opts[1][k[1]] + sep + opts[2][k[2]];
      // With tierIndex gone, the name is the only way to find the coordinates.
      m.tierIndex.reset();
    }
    ASSERT_TRUE(compactListingDims(named));
    // The same grid folded by its indexes serves as the expected result, so both routes must agree
    // on tiers and on every model's place.
    Product byIndex = p;
    ASSERT_TRUE(compactListingDims(byIndex));
    EXPECT_EQ(named.variations, byIndex.variations);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ((*named.models)[i].tierIndex, (*byIndex.models)[i].tierIndex);
  }
}

TEST(ListingFold, LabelsThatJoinAlikeFromDifferentValuesMoveThePivot) {
  // (x／y, z) and (x, y／z) both read "x／y／z": keeping dimension 0 would merge
  // two combinations into one label, so dimension 1 is kept instead.
  Product p = grid(fullGrid(), dim("颜色", {"红", "蓝"}), dim("款", {"x／y", "x"}), dim("型", {"z", "y／z"}));
  const Variation kept = (*p.variations)[1];
  ASSERT_TRUE(compactListingDims(p));
  ASSERT_EQ(p.variations->size(), 2u);
  EXPECT_EQ((*p.variations)[0], kept);
  // With dimension 1 kept, the labels join dimensions 0 and 2 and differ from one another, so 2
  // options by 4 labels hold the eight models.
  EXPECT_EQ((*p.variations)[1].options, (std::vector<std::string>{"红／z", "红／y／z", "蓝／z", "蓝／y／z"}));

  // Two models whose labels collide under every pivot but the last: without
  // the signature they would share one option of a two-tier fold.
  Product two =
      grid({{0, 0, 0}, {1, 1, 1}}, dim("颜色", {"红", "蓝"}), dim("款", {"x／y", "x"}), dim("型", {"z", "y／z"}));
  ASSERT_TRUE(compactListingDims(two));
  // Keeping dimension 1 or 2 gives two labels beside two options, 4 cells for 2 models, so the
  // grid is not full. Under pivot 0 the shared text would make 2 · 1 = 2 and look full, and only
  // the signature rejects it. The single tier is left.
  ASSERT_EQ(two.variations->size(), 1u);
  EXPECT_EQ((*two.variations)[0].options, (std::vector<std::string>{"红／x／y／z", "蓝／x／y／z"}));
}

TEST(ListingFold, NinetyNineModelsStillFold) {
  // 99 is the largest count the fold accepts; the case list below shows 100 refused with the same
  // shape.
  Product p = longFirstDimension(99);
  ASSERT_TRUE(compactListingDims(p));
  // The two short dimensions have one option each, so all models share a single label and the kept
  // index alone tells them apart.
  EXPECT_EQ((*p.variations)[1].options, (std::vector<std::string>{"S／棉"}));
  EXPECT_EQ((*p.models)[98].tierIndex, (std::vector<int64_t>{98, 0}));
}

TEST(ListingFold, LabelLimitCountsUTF16Units) {
  // Five characters outside the Basic Multilingual Plane are 10 units.
  const std::string wide1 = "😀😀😀😀😀", wide2 = "😁😁😁😁😁";
  // 10 + 1 + 9 = 20 units: folds keeping the first dimension.
  Product at = grid(fullGrid(), dim("a", {"1", "2"}), dim("b", {wide1, wide2}), dim("c", {"ccccccccc", "ddddddddd"}));
  // The other pivots would fail on such options, since a label of a, b and c together is 22 units;
  // keeping the first dimension is what makes the fold possible.
  EXPECT_TRUE(compactListingDims(at));
  // Every pivot's label is 21 units (only 11 code points): nothing folds.
  Product over = grid(fullGrid(), dim("a", {wide1, wide2}), dim("b", {wide1, wide2}), dim("c", {wide1, wide2}));
  const std::string before = encoded(over);
  // The single tier is no way out either: three texts of 10 units and two joins make 32.
  EXPECT_FALSE(compactListingDims(over));
  EXPECT_EQ(encoded(over), before);
  // A kept option is held to the same limit: 21 units fails every pivot.
  Product kept = grid(fullGrid(), dim("a", {std::string(21, 'a'), "b"}));
  // With another dimension kept, the 21 letters become part of a label, which is longer still.
  EXPECT_FALSE(compactListingDims(kept));
}

TEST(ListingFold, UnfoldableProductsAreLeftUntouched) {
  struct Case {
    const char* what;
    Product p;
  };
  std::vector<Case> cases;
  // The models get two indexes each, so dropping the third variation leaves a consistent product
  // that simply has nothing to fold.
  cases.push_back({"two dimensions", [] {
                     Product p = grid({{0, 0}, {1, 1}});
                     p.variations->pop_back();
                     return p;
                   }()});
  cases.push_back({"no models", grid({})});
  // A full grid with short labels, so only the limit on the number of models refuses it.
  cases.push_back({"100 models", longFirstDimension(100)});
  // Three dimensions have options but four variations are stored, so the counts differ and the
  // fold is refused.
  cases.push_back({"a variation without options beside three dimensions", [] {
                     Product p = grid(fullGrid());
                     p.variations->push_back(dim("空", {}));
                     return p;
                   }()});
  // "红" and " 红 " are equal once trimmed, so the name of model 3 fits two options. The other
  // models still have a tierIndex; one unresolved model is enough to refuse the whole product.
  cases.push_back({"ambiguous option by name", [] {
                     Product p = grid(fullGrid(), dim("颜色", {"红", " 红 "}));
                     (*p.models)[3].tierIndex.reset();
                     (*p.models)[3].name = "红 / S / 棉";
                     return p;
                   }()});
  cases.push_back({"separator outside the list", [] {
                     Product p = grid(fullGrid());
                     (*p.models)[0].tierIndex.reset();
                     (*p.models)[0].name = "红+S+棉";
                     return p;
                   }()});
  // Model 0 uses 红, whose image is red.jpg, so its own other.jpg contradicts it.
  cases.push_back({"model image differs from its option's", [] {
                     Product p = grid(fullGrid(), dim("颜色", {"红", "蓝"}, {"red.jpg"}));
                     (*p.models)[0].image = "other.jpg";
                     return p;
                   }()});
  // Model 0 is 红 with S. It takes red.jpg from the first option and then meets s.jpg, with no
  // image of its own involved.
  cases.push_back(
      {"two options' images differ", [] {
         Product p = grid(fullGrid(), dim("颜色", {"红", "蓝"}, {"red.jpg"}), dim("尺码", {"S", "M"}, {"s.jpg"}));
         return p;
       }()});
  // The length is right, so listingCoordinates accepts it, but index 2 is past the two sizes.
  cases.push_back({"tierIndex out of range", [] {
                     Product p = grid(fullGrid());
                     (*p.models)[7].tierIndex = std::vector<int64_t>{0, 2, 0};
                     return p;
                   }()});
  // The second colour is a lone full-width space, which has to count as blank after trimming.
  cases.push_back({"blank option value", grid(fullGrid(), dim("颜色", {"红", "　"}))});
  // Both models fall into the same cell under each pivot, the single tier included.
  cases.push_back({"a combination listed twice", grid({{0, 0, 0}, {0, 0, 0}})});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Encoded before the call, so a product changed part of the way before the refusal would show.
    const std::string before = encoded(c.p);
    EXPECT_FALSE(compactListingDims(c.p));
    EXPECT_EQ(encoded(c.p), before);
  }
}

// ---- the store's repair ----

class ListingRepairStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(initRiskWords().ok()) << initRiskWords().message(); }
  void SetUp() override {
    StoreOptions o;
    // The store gets the address of the fixture's clock, so advancing clock_ in a test moves the
    // store's time.
    o.clock = &clock_;
    o.flushDelay = std::chrono::milliseconds(5);
    o.mergeCollectedRisk = mergeCollectedSource;
    Result<std::shared_ptr<Store>> s = Store::NewStore(dir_.path(), o);
    ASSERT_TRUE(s.ok()) << s.status().message();
    store_ = *s;
  }
  void TearDown() override {
    // store_ is still null when an assertion in SetUp failed, and TearDown runs even then.
    if (store_) store_->Close();
  }

  // One dimension, models at 10 and 100.
  Product spread(const std::string& owner = "alice") {
    Product p;
    p.owner = owner;
    p.name = "单阶商品";
    p.status = "collected";
    p.variations = std::vector<Variation>{dim("颜色", {"红", "蓝"})};
    p.models = std::vector<Model>{model("红", 10, std::vector<int64_t>{0}), model("蓝", 100, std::vector<int64_t>{1})};
    return p;
  }
  // Looks the product up by id alone, without owner or live scope, so trashed products and those
  // of other members can be compared too.
  std::string stored(const std::string& id) {
    return store_->WithLock([&](LockedStore& l) { return encoded(*l.find(id)); });
  }

  // Members are destroyed in reverse order, so store_ goes before the clock and the directory it
  // was given.
  TempDir dir_;
  FakeClock clock_{fromUnixMillis(1'760'000'000'000)};
  std::shared_ptr<Store> store_;
};

TEST_F(ListingRepairStore, OneDimensionSpreadIsRaisedAndKeepsItsTiers) {
  Product added = *store_->Add(spread());
  // Time must move between the add and the repair, or the updatedAt check below could not tell
  // them apart.
  clock_.advance(std::chrono::minutes(5));
  // The highest price is 100, so 10 is raised to 20; one dimension is never folded.
  EXPECT_EQ(prepareForUpload(*store_, added.id, "alice", false), (ListingRepairs{1, false}));
  std::optional<Product> now = store_->Get(added.id);
  ASSERT_TRUE(now);
  EXPECT_EQ(pricesOf(*now->models), (std::vector<double>{20, 100}));
  EXPECT_EQ(now->variations, added.variations);
  EXPECT_EQ((*now->models)[0].tierIndex, (std::vector<int64_t>{0}));
  EXPECT_EQ(now->status, "collected");
  EXPECT_NE(now->updatedAt, added.updatedAt);
  EXPECT_TRUE(now->hasSnapshot);
  EXPECT_FALSE(now->collectedRisk);  // no fold: no texts were replaced

  // Nothing left to repair: no change, the snapshot of the repair stays.
  const std::string after = stored(added.id);
  // 100 is exactly five times 20, which is not too wide, so the second call returns before it
  // snapshots or writes.
  EXPECT_EQ(prepareForUpload(*store_, added.id, "alice", false), (ListingRepairs{0, false}));
  EXPECT_EQ(stored(added.id), after);
}

TEST_F(ListingRepairStore, ProductsItMayNotTouchAreNeverRepaired) {
  struct Case {
    const char* what;
    Product p;
    std::string caller = "alice";
    bool trash = false;
  };
  std::vector<Case> cases;
  // Each of these products has the same repairable spread, so the status alone must be what stops
  // the repair.
  for (const char* status : {"ready", "uploading", "uploaded"}) {
    Product p = spread();
    p.status = status;
    cases.push_back({status, p});
  }
  cases.push_back({"trashed", spread(), "alice", true});
  cases.push_back({"another member's", spread("bob")});
  // The variation is there but has no options, so effectiveDims answers an empty list.
  cases.push_back({"no dimension", [&] {
                     Product p = spread();
                     p.variations = std::vector<Variation>{dim("颜色", {})};
                     return p;
                   }()});
  // Without variations there is no dimension, and the price on the product itself is not something
  // the floor looks at.
  cases.push_back({"no variations, product-level price", [&] {
                     Product p = spread();
                     p.variations.reset();
                     p.models.reset();
                     p.price = 10;
                     return p;
                   }()});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The store sets the id on adding, so the cases can share one store without meeting each
    // other.
    Product added = *store_->Add(c.p);
    if (c.trash) {
      ASSERT_TRUE(store_->Delete(added.id).ok());
    }
    const std::string before = stored(added.id);
    EXPECT_EQ(prepareForUpload(*store_, added.id, c.caller, false), (ListingRepairs{0, false}));
    EXPECT_EQ(stored(added.id), before);
    // A refusal must not leave an undo step behind for a repair that never happened.
    EXPECT_FALSE(store_->HasSnapshot(added.id));
  }
  // Called as admin, so the missing product is the reason and not its owner.
  EXPECT_EQ(prepareForUpload(*store_, "no-such-id", "alice", true), (ListingRepairs{0, false}));

  // The same product of bob that alice was refused is repaired for an admin, which shows that
  // scope was the obstacle.
  Product bobs = *store_->Add(spread("bob"));
  EXPECT_EQ(prepareForUpload(*store_, bobs.id, "admin", true), (ListingRepairs{1, false}));
}

TEST_F(ListingRepairStore, FoldKeepsReplacedTextsAndUndoReturnsTheUnrepairedProduct) {
  Product p = grid(fullGrid());
  // The id that grid sets is dropped, and the test uses the one on the added product from here on.
  p.id.clear();
  (*p.models)[0].price = 10;  // spread against 100
  SourceReview earlier;
  // The second entry repeats a dimension name of this product, so the merge has a duplicate to
  // drop; the old title is found nowhere else in it.
  earlier.beforeEdit = {{"title", "旧标题"}, {"variation", "尺码"}};
  p.collectedRisk = earlier;
  Product added = *store_->Add(p);

  // One call makes both repairs: 10 becomes 20 against 100, and the three dimensions become two.
  EXPECT_EQ(prepareForUpload(*store_, added.id, "alice", false), (ListingRepairs{1, true}));
  std::optional<Product> repaired = store_->Get(added.id);
  ASSERT_TRUE(repaired);
  ASSERT_EQ(repaired->variations->size(), 2u);
  EXPECT_EQ((*repaired->variations)[1].name, "組合規格");
  EXPECT_EQ((*repaired->models)[0].price, 20);
  EXPECT_EQ(repaired->name, added.name);
  EXPECT_EQ(repaired->status, "collected");

  // The earlier entries first, then the source form of the unrepaired product,
  // with repeats dropped.
  ASSERT_TRUE(repaired->collectedRisk);
  const std::vector<RiskField>& kept = repaired->collectedRisk->beforeEdit;
  // Fatal on purpose, since the next two lines read entries 0 and 1.
  ASSERT_GE(kept.size(), 2u);
  EXPECT_EQ(kept[0], (RiskField{"title", "旧标题"}));
  EXPECT_EQ(kept[1], (RiskField{"variation", "尺码"}));
  // Texts from the title, a variation name, its options and a model name. The colour is expected
  // as "蓝" although it is stored with blanks around it.
  for (const RiskField& want : std::vector<RiskField>{
           {"title", "三阶商品"}, {"variation", "材质"}, {"variation", "蓝"}, {"variation", "麻"}, {"model", "m7"}}) {
    EXPECT_EQ(std::count(kept.begin(), kept.end(), want), 1) << want.field << " " << want.text;
  }
  // It came once with the earlier review and once from the product, yet must be kept once.
  EXPECT_EQ(std::count(kept.begin(), kept.end(), RiskField{"variation", "尺码"}), 1);
  // The fold writes to beforeEdit alone; fields was empty when the product was added and must stay
  // so.
  EXPECT_TRUE(repaired->collectedRisk->fields.empty());

  // A single undo brings back both the tiers and the price, because the one snapshot was taken
  // before either repair was stored.
  Result<Product> undone = store_->Undo(added.id, Scope{"alice", false});
  ASSERT_TRUE(undone.ok()) << undone.status().message();
  EXPECT_EQ(undone->variations, added.variations);
  EXPECT_EQ(undone->models, added.models);
  EXPECT_EQ(undone->price, added.price);
  // The undo uses up the snapshot.
  EXPECT_FALSE(store_->HasSnapshot(added.id));
}

}  // namespace
}  // namespace kelo
