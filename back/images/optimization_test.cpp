// Writing finished generations into products: the pure write-back rules and
// the store operation around them.
#include "back/images/optimization.h"

#include <gtest/gtest.h>

#include <thread>

#include "back/library/store.h"
#include "back/testing/test_backend.h"

namespace kelo {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

// Turns string literals into the vector type the products hold, so expected lists can be compared
// with EXPECT_EQ directly.
std::vector<std::string> list(std::initializer_list<const char*> items) { return {items.begin(), items.end()}; }

// The default status "collected" is one that coverage may move on. Tests that need a status which
// must stay put pass their own.
Product gallery(std::initializer_list<const char*> images, const std::string& status = "collected") {
  Product p;
  p.owner = "alice";
  p.status = status;
  p.images = list(images);
  return p;
}

TEST(ApplyOptimization, CoverOnAThreeImageProduct) {
  Product p = gallery({"a", "b", "c"});
  // The cover goes into slot 0 of the gallery. Slots 1 and 2 still hold "b" and "c" with nothing
  // generated for them, so coverage is one of three and the status becomes "partial".
  ASSERT_TRUE(applyOptimization(p, {.cover = "C"}, "now"));
  EXPECT_EQ(p.originalImages, list({"a", "b", "c"}));
  EXPECT_EQ(*p.images, list({"C", "b", "c"}));
  EXPECT_EQ(p.optimized.cover, "C");
  EXPECT_TRUE(p.imagesReplaced);
  EXPECT_FALSE(p.skuDemarked);
  EXPECT_EQ(p.status, "partial");
  EXPECT_EQ(p.updatedAt, "now");

  // A second run keeps the first originals.
  ASSERT_TRUE(applyOptimization(p, {.suite = {{1, "S1"}, {2, "S2"}}}, "later"));
  // The gallery already began with "C" when the second update ran, so a fresh snapshot would have
  // lost "a" for good.
  EXPECT_EQ(p.originalImages, list({"a", "b", "c"}));
  // The cover from the first run still counts for slot 0. Together with S1 and S2 all three slots
  // are covered.
  EXPECT_EQ(p.status, "optimized");
}

TEST(ApplyOptimization, StatusFollowsCoverageOnlyFromEarlyStatuses) {
  struct Case {
    std::string status;
    OptimizationUpdate u;
    std::string want;
  };
  // Each case runs on a gallery of two images, so "optimized" needs slots 0 and 1 covered, by the
  // suite alone or by the cover plus slot 1. From "ready", "uploaded" and "failed" the status must
  // not move, even when both slots are covered, and a size chart alone must not pull "optimized"
  // back.
  const std::vector<Case> cases = {
      {"collected", {.suite = {{0, "S0"}, {1, "S1"}}}, "optimized"},
      {"", {.cover = "C"}, "partial"},
      {"edited", {.cover = "C", .suite = {{1, "S1"}}}, "optimized"},
      {"partial", {.suite = {{1, "S1"}}}, "partial"},  // slot 0 not covered
      {"ready", {.cover = "C"}, "ready"},
      {"uploaded", {.suite = {{0, "S0"}, {1, "S1"}}}, "uploaded"},
      {"failed", {.cover = "C"}, "failed"},
      {"optimized", {.sizeChart = "Z"}, "optimized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Product p = gallery({"a", "b"}, c.status);
    ASSERT_TRUE(applyOptimization(p, c.u, "now"));
    EXPECT_EQ(p.status, c.want);
  }
}

TEST(ApplyOptimization, SuiteGrowsBothListsAndWinsOverTheCoverAtSlotZero) {
  Product p = gallery({"a", "b"});
  ASSERT_TRUE(applyOptimization(p, {.cover = "C", .suite = {{0, "S0"}, {4, "S4"}}}, "now"));
  // Slot 4 stretches the two images to five entries. The new slots 2 and 3 are filled with empty
  // strings, so a gallery may contain gaps that readers have to skip.
  EXPECT_EQ(*p.images, list({"S0", "b", "", "", "S4"}));
  // This list records generated images by slot, so slot 1 is empty here although the gallery still
  // shows "b" there.
  EXPECT_EQ(*p.optimized.suite, list({"S0", "", "", "", "S4"}));
  EXPECT_EQ(p.optimized.cover, "C");
  EXPECT_EQ(p.status, "partial");  // slot 1 holds an image without a generated one
}

TEST(ApplyOptimization, SuiteKeysOutsideTheSlotRangeAreIgnored) {
  Product p = gallery({"a"});
  const Product before = p;
  // False means nothing was applied. The product is compared as JSON, so a changed timestamp or
  // status would show up as well as a changed image.
  EXPECT_FALSE(applyOptimization(p, {.suite = {{999999999, "X"}, {-1, "Y"}, {21, "Z"}}}, "now"));
  EXPECT_EQ(json::marshalOrEmpty(p), json::marshalOrEmpty(before));

  // Slot 20 is the last one accepted, which makes 21 entries. The huge key beside it is dropped
  // without sizing the lists.
  ASSERT_TRUE(applyOptimization(p, {.suite = {{999999999, "X"}, {20, "T"}}}, "now"));
  EXPECT_EQ(p.images->size(), 21u);
  EXPECT_EQ(p.optimized.suite->size(), 21u);
}

TEST(ApplyOptimization, ASharedOldImageIsReplacedInEveryVariationAndModel) {
  Product p = gallery({"a"});
  p.variations = std::vector<Variation>{{.name = "色", .images = list({"x", "y", "old"})},
                                        {.name = "尺", .images = list({"old"})}};
  p.models = std::vector<Model>(3);
  (*p.models)[0].image = "m0";
  (*p.models)[1].image = "old";
  (*p.models)[2].image = "old";
  p.skuDemarkedSlots = list({"sku-2"});
  // The update names only sku-1. Its present image "old" is looked up and replaced wherever it
  // appears, while sku-7 and var-5-0 point past the three models and two variations and are
  // skipped.
  ASSERT_TRUE(applyOptimization(p, {.sku = {{"sku-1", "NEW"}, {"sku-7", "LOST"}, {"var-5-0", "LOST"}}}, "now"));
  EXPECT_EQ((*p.variations)[0].images, list({"x", "y", "NEW"}));
  EXPECT_EQ((*p.variations)[1].images, list({"NEW"}));
  EXPECT_EQ((*p.models)[0].image, "m0");
  EXPECT_EQ((*p.models)[1].image, "NEW");
  EXPECT_EQ((*p.models)[2].image, "NEW");
  // Slots changed through the shared image are recorded too. sku-2 was listed beforehand and model
  // 2 changes here, yet it is not added a second time.
  EXPECT_EQ(p.skuDemarkedSlots, list({"sku-2", "sku-1", "var-0-2", "var-1-0"}));
  EXPECT_TRUE(p.skuDemarked);
  // SKU images lie outside the gallery, so the gallery is not marked as replaced and no originals
  // are saved.
  EXPECT_FALSE(p.imagesReplaced);
  EXPECT_TRUE(p.originalImages.empty());
}

TEST(ApplyOptimization, SizeChartAloneAndTheCoverOnlyFlag) {
  Product p = gallery({"a"});
  p.optimized.coverOnly = true;
  ASSERT_TRUE(applyOptimization(p, {.sizeChart = "Z"}, "now"));
  EXPECT_EQ(p.sizeChart, "Z");
  EXPECT_EQ(p.optimized.sizeChart, "Z");
  // A size chart sets the same flag as a SKU image, and it leaves the gallery flag alone.
  EXPECT_TRUE(p.skuDemarked);
  EXPECT_FALSE(p.imagesReplaced);
  EXPECT_TRUE(p.optimized.coverOnly);  // absent flag leaves it
  // An explicit false differs from a missing value: it clears the flag that the update before left
  // set.
  ASSERT_TRUE(applyOptimization(p, {.cover = "C", .coverOnly = false}, "now"));
  EXPECT_FALSE(p.optimized.coverOnly);
}

// A real store in a temporary directory. Members are destroyed in reverse order, so the fixture
// lets go of the store before the clock it points to and the directory it writes in.
struct StoreFixture {
  TempDir dir;
  FakeClock clock{fromUnixMillis(1'760'000'000'000)};
  std::shared_ptr<Store> store;
  StoreFixture() {
    StoreOptions o;
    o.clock = &clock;
    // A short delay lets the tests see background writes, or their absence, within milliseconds.
    o.flushDelay = 5ms;
    store = *Store::NewStore(dir.path(), o);
  }
};

TEST(StoreApplyOptimization, WritesLiveProductsOnlyAndNothingToApplySchedulesNoWrite) {
  StoreFixture f;
  Product added = *f.store->Add(gallery({"a", "b", "c"}));
  Product trashed = *f.store->Add(gallery({"t"}));
  f.store->Delete(trashed.id);
  // Let the writes of the adds settle: at least one, then none for 100 ms
  // (a fixed wait is too short on a loaded machine).
  int64_t settled = -1;
  // Waits at most 100 rounds of 100 ms. The start value of -1 can't equal a real count, so at
  // least two readings are needed before the loop may stop.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    int64_t now = f.store->writes().productsJournal;
    if (now > 0 && now == settled) break;
    settled = now;
  }
  const int64_t writes = f.store->writes().productsJournal;

  // Key 1000 is outside the slot range, so nothing applies. The product still comes back, which
  // tells this case apart from a missing product, where the optional is empty.
  std::optional<Product> same = *storeOptimization(*f.store, added.id, {.suite = {{1000, "X"}}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->updatedAt, added.updatedAt);
  // Ten times the flush delay, long enough for a wrongly scheduled write to be counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.store->writes().productsJournal, writes);

  EXPECT_FALSE(*storeOptimization(*f.store, trashed.id, {.cover = "C"}));
  EXPECT_FALSE(*storeOptimization(*f.store, "unknown", {.cover = "C"}));
  // GetAny also finds products in the trash, so this shows that the refused update left the
  // trashed copy alone.
  EXPECT_EQ((*f.store->GetAny(trashed.id)->images)[0], "t");

  // Moves the time on, so that the new updatedAt can differ from the one set by Add.
  f.clock.advance(5s);
  std::optional<Product> done = *storeOptimization(*f.store, added.id, {.cover = "C"});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "partial");
  EXPECT_NE(done->updatedAt, added.updatedAt);
  EXPECT_EQ(*f.store->Get(added.id)->images, list({"C", "b", "c"}));
  // The flush runs in the background. The loop stops at the first new write or after 10 s, and the
  // check behind it decides which it was.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (f.store->writes().productsJournal == writes && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_GT(f.store->writes().productsJournal, writes);
}

TEST(StoreMutateProducts, CountsChangedProductsLiveAndTrashed) {
  StoreFixture f;
  Product a = *f.store->Add(gallery({"a"}));
  Product b = *f.store->Add(gallery({"b"}));
  f.store->Delete(b.id);
  // The callback's return value says whether it changed the product, and only those that answer
  // true are counted.
  EXPECT_EQ(mutateProducts(*f.store, [](Product&) { return false; }), 0u);
  // Runs over the live product and the trashed one, hence the count of two.
  size_t n = mutateProducts(*f.store, [](Product& p) {
    (*p.images)[0] += "!";
    return true;
  });
  EXPECT_EQ(n, 2u);
  EXPECT_EQ((*f.store->Get(a.id)->images)[0], "a!");
  EXPECT_EQ((*f.store->GetAny(b.id)->images)[0], "b!");
}

}  // namespace
}  // namespace kelo
