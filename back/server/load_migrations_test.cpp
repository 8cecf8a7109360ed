// The load-time repairs of old products: each on its own (twice, to show the
// second run changes nothing) and all of them through opening a store.
#include "back/server/load_migrations.h"

#include <gtest/gtest.h>

#include "back/frame/logistics.h"
#include "back/testing/test_backend.h"
#include "common/base/files.h"

namespace kelo {
namespace {

using testing::TempDir;
using testing::writeFile;

constexpr const char* kId = "0a1b2c3d-0000-4000-8000-000000000001";

std::vector<std::string> list(std::initializer_list<const char*> items) { return {items.begin(), items.end()}; }

std::vector<LogisticsChannel> channels(std::initializer_list<const char*> names) {
  std::vector<LogisticsChannel> out;
  for (const char* n : names) out.push_back({.channelId = 9, .name = n, .enabled = false, .price = 60});
  return out;
}

Product withChannels(std::vector<LogisticsChannel> c) {
  Product p;
  p.id = kId;
  p.logistics = std::move(c);
  return p;
}

// Runs m on one product; answers whether it changed, and checks that a second
// run changes nothing.
bool runTwice(const std::function<bool(std::vector<Product>&)>& m, Product& p) {
  std::vector<Product> v{p};
  bool changed = m(v);
  std::string once = json::marshalOrEmpty(v[0]);
  EXPECT_FALSE(m(v)) << "second run changed " << once;
  EXPECT_EQ(json::marshalOrEmpty(v[0]), once);
  p = v[0];
  return changed;
}

TEST(MigrateLogistics, OldDefaultListsBecomeTheCurrentEight) {
  struct Case {
    std::string what;
    std::vector<LogisticsChannel> list;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"old seven in order",
       channels({"蝦皮宅配", "蝦皮店到店", "7-11 取貨", "全家取貨", "萊爾富取貨", "OK 超商取貨", "中華郵政"}), true},
      {"old seven shuffled",
       channels({"中華郵政", "OK 超商取貨", "蝦皮宅配", "全家取貨", "7-11 取貨", "萊爾富取貨", "蝦皮店到店"}), true},
      {"one missing, one doubled",
       channels({"蝦皮宅配", "蝦皮宅配", "7-11 取貨", "全家取貨", "萊爾富取貨", "OK 超商取貨", "中華郵政"}), false},
      {"full-width gap",
       channels({"蝦皮宅配", "蝦皮店到店", "7-11　取貨", "全家取貨", "萊爾富取貨", "OK 超商取貨", "中華郵政"}), false},
      {"six of them", channels({"蝦皮宅配", "蝦皮店到店", "7-11 取貨", "全家取貨", "萊爾富取貨", "OK 超商取貨"}),
       false},
      {"doubled 新竹物流 without 蝦皮店到店", channels({"新竹物流", "新竹物流", "全家"}), true},
      {"doubled 新竹物流 with 蝦皮店到店", channels({"新竹物流", "新竹物流", "蝦皮店到店"}), false},
      {"one 新竹物流", channels({"新竹物流", "全家"}), false},
  };
  auto both = [](std::vector<Product>& v) {
    bool a = migrateLogisticsTW(v);
    bool b = migrateLogisticsFixDuplicate(v);
    return a || b;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Product p = withChannels(c.list);
    EXPECT_EQ(runTwice(both, p), c.replaced);
    if (c.replaced) {
      EXPECT_EQ(json::marshalOrEmpty(p.logistics), json::marshalOrEmpty(defaultLogisticsTW()));
    } else {
      EXPECT_EQ(json::marshalOrEmpty(p.logistics), json::marshalOrEmpty(c.list));
    }
  }
  Product none;
  none.id = kId;
  EXPECT_FALSE(runTwice(both, none));
  EXPECT_FALSE(none.logistics);
}

TEST(MigrateStripFailSuffix, TrailingFailureTagAndBlanksGo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"好物【上传失败：类目错误】", "好物"},         {"  好物 ", "好物"}, {"好物【上传失败：x】 ", "好物"},
      {"【上传失败：x】好物", "【上传失败：x】好物"}, {"好物", "好物"},
  };
  for (const auto& [name, want] : cases) {
    Product p;
    p.name = name;
    EXPECT_EQ(runTwice(migrateStripFailSuffix, p), name != want) << name;
    EXPECT_EQ(p.name, want);
  }
}

TEST(MigratePartialStatus, RecomputesOnlyOptimizedAndPartial) {
  struct Case {
    std::string status;
    std::vector<std::string> images;
    std::string cover;
    std::vector<std::string> suite;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"optimized", {"a", "b"}, "C", {}, "partial"},
      {"partial", {"a", "b"}, "", {"S0", "S1"}, "optimized"},
      {"partial", {"a", "", "c"}, "C", {"", "", "S2"}, "optimized"},  // an empty slot is covered
      {"partial", {}, "", {}, "optimized"},
      {"ready", {"a", "b"}, "", {}, "ready"},
      {"collected", {"a"}, "C", {}, "collected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " -> " + c.want);
    Product p;
    p.status = c.status;
    p.images = c.images;
    p.optimized.cover = c.cover;
    p.optimized.suite = c.suite;
    EXPECT_EQ(runTwice(migratePartialStatus, p), c.status != c.want);
    EXPECT_EQ(p.status, c.want);
  }
}

TEST(MigrateWatermarkPollution, WatermarkedEntriesFallBackToPlainFilesOrAreEmptied) {
  TempDir gen;
  writeFile(gen.file(std::string(kId) + "_1.png"), "png");
  writeFile(gen.file(std::string(kId) + "_cover.jpg"), "jpg");
  writeFile(gen.file(std::string(kId) + "_cover.png"), "png");  // the JPEG is preferred
  writeFile(gen.file(std::string(kId) + "_3.jpg"), "jpg");      // beyond the gallery: not looked at
  const std::string served = "/api/v1/images/generated/" + std::string(kId);

  Product p;
  p.id = kId;
  p.images = list({"/generated/a.wm.jpg", "b", "c"});
  p.optimized.cover = "/generated/x_cover.WM.JPG";
  p.optimized.suite = list({"/api/v1/images/generated/s0.wm.jpg", "/generated/s1.WM.JPG"});
  p.optimized.sizeChart = "https://cdn.example/chart.wm.jpg";
  p.imagesReplaced = true;
  auto run = [&](std::vector<Product>& v) { return migrateWatermarkPollution(v, gen.path()); };
  EXPECT_TRUE(runTwice(run, p));
  EXPECT_EQ(p.optimized.cover, served + "_cover.jpg");
  EXPECT_EQ(*p.optimized.suite, list({"", (served + "_1.png").c_str(), ""}));
  EXPECT_EQ(p.optimized.sizeChart, "");
  EXPECT_TRUE(p.watermarked);  // images[0] is a local watermark image
  EXPECT_TRUE(p.imagesReplaced);

  // Nothing generated is left: the product no longer counts as replaced.
  Product q;
  q.id = kId;
  q.images = list({"https://cdn.example/a.jpg"});
  q.optimized.cover = "/generated/gone.wm.jpg";
  q.imagesReplaced = true;
  TempDir empty;
  auto none = [&](std::vector<Product>& v) { return migrateWatermarkPollution(v, empty.path()); };
  EXPECT_TRUE(runTwice(none, q));
  EXPECT_EQ(q.optimized.cover, "");
  EXPECT_FALSE(q.imagesReplaced);
  EXPECT_FALSE(q.watermarked);  // an outside watermark is no local one

  // Plain generated entries and an outside product stay as they are.
  Product r;
  r.id = kId;
  r.images = list({"a"});
  r.optimized.cover = "/api/v1/images/generated/c.jpg";
  EXPECT_FALSE(runTwice(run, r));
}

TEST(MigrateWatermarkPollution, LocalWatermarkDetection) {
  for (const char* u : {"/generated/a.wm.jpg", "/api/v1/images/generated/a.WM.jpg"}) EXPECT_TRUE(isLocalJPG(u)) << u;
  for (const char* u : {"", "https://x/a.wm.jpg", "/generated/a.jpg", "generated/a.wm.jpg"})
    EXPECT_FALSE(isLocalJPG(u)) << u;
  Product p;
  p.models = std::vector<Model>(1);
  (*p.models)[0].image = "/generated/m.wm.jpg";
  EXPECT_TRUE(hasLocalJPG(p));
  p.models.reset();
  p.optimized.cover = "/generated/c.wm.jpg";  // generated entries are not looked at
  EXPECT_FALSE(hasLocalJPG(p));
}

// Opening a store runs every repair on the loaded file, with the image folder
// in force rather than the data folder's own.
TEST(LoadMigrations, OpeningAStoreRepairsTheFileOnceWithTheGivenImageFolder) {
  TempDir data, gen;
  writeFile(gen.file(std::string(kId) + "_1.png"), "png");
  Product p;
  p.id = kId;
  p.owner = "alice";
  p.name = "好物【上传失败：图片】";
  p.status = "optimized";
  p.images = list({"a", "b"});
  p.optimized.cover = "C";
  p.optimized.suite = list({"", "/generated/p_1.WM.JPG"});
  p.logistics = channels({"蝦皮宅配", "蝦皮店到店", "7-11 取貨", "全家取貨", "萊爾富取貨", "OK 超商取貨", "中華郵政"});
  writeFile(data.file("products.json"), json::marshalOrEmpty(std::vector<Product>{p}));

  StoreOptions o;
  o.generatedDir = gen.path();
  o.migrations = defaultLoadMigrations();
  std::shared_ptr<Store> s = *Store::NewStore(data.path(), o);
  s->WaitDecoded();  // the records left undecoded at open are repaired as they are decoded
  std::optional<Product> got = s->Get(kId);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "好物");
  EXPECT_EQ((*got->optimized.suite)[1], "/api/v1/images/generated/" + std::string(kId) + "_1.png");
  EXPECT_EQ(got->status, "optimized");
  EXPECT_EQ(got->logistics->size(), 8u);
  std::string written = *readFile(data.file("products.json"));
  s.reset();

  // Reopening finds nothing left to repair and writes nothing.
  std::shared_ptr<Store> again = *Store::NewStore(data.path(), o);
  again->WaitDecoded();
  EXPECT_EQ(again->writes().products, 0);
  EXPECT_EQ(*readFile(data.file("products.json")), written);
}

// Each pass sees the stored records themselves: one a pass leaves alone is
// the same record in the next pass and in the opened store, one it repairs is
// replaced, and the file is written once for all passes.
TEST(LoadMigrations, OnlyRepairedRecordsAreReplacedAndTheFileIsWrittenOnce) {
  TempDir data;
  std::vector<Product> stored(3);
  for (size_t i = 0; i < stored.size(); ++i) {
    stored[i].id = std::string(1, static_cast<char>('a' + i));
    stored[i].name = "n";
  }
  writeFile(data.file("products.json"), json::marshalOrEmpty(stored));

  std::vector<std::vector<const Product*>> seen(3);
  std::vector<size_t> replaced(3, 99);
  auto renaming = [&](size_t pass, std::string id) {
    LoadMigration m;
    m.name = "rename " + id;
    m.begin = [&seen, pass, id](const std::string&) {
      return LoadMigration::Check([&seen, pass, id](const Product& p) -> std::optional<Product> {
        seen[pass].push_back(&p);
        if (p.id != id) return std::nullopt;
        Product out = p;
        out.name += "!";
        return out;
      });
    };
    m.end = [&replaced, pass](size_t n) { replaced[pass] = n; };
    return m;
  };
  StoreOptions o;
  o.migrations = std::vector<LoadMigration>{renaming(0, "b"), renaming(1, "c"), renaming(2, "none")};
  std::shared_ptr<Store> s = *Store::NewStore(data.path(), o);
  s->WaitDecoded();

  for (const std::vector<const Product*>& pass : seen) ASSERT_EQ(pass.size(), 3u);
  EXPECT_EQ(replaced, (std::vector<size_t>{1, 1, 0}));
  EXPECT_EQ(seen[0][0], seen[1][0]);
  EXPECT_EQ(seen[1][0], seen[2][0]);
  EXPECT_NE(seen[0][1], seen[1][1]);
  EXPECT_EQ(seen[1][1], seen[2][1]);
  EXPECT_EQ(seen[0][2], seen[1][2]);
  EXPECT_NE(seen[1][2], seen[2][2]);
  const Scope admin{.isAdmin = true};
  // A repaired record is kept as the last pass left it; one no pass changed
  // stays as its bytes in the file, decoded for nobody.
  EXPECT_FALSE(s->Find(stored[0].id, admin).product.undecodedBytes().empty());
  for (size_t i = 1; i < 3; ++i) EXPECT_EQ(s->Find(stored[i].id, admin).product.get(), seen[2][i]) << i;

  EXPECT_EQ(s->writes().products, 1);
  std::vector<Product> written;
  ASSERT_TRUE(json::unmarshal(*readFile(data.file("products.json")), written).ok());
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].name, "n");
  EXPECT_EQ(written[1].name, "n!");
  EXPECT_EQ(written[2].name, "n!");
}

}  // namespace
}  // namespace kelo
