// Records kept undecoded at open: their keys against the decoder, edits of
// records never decoded, readers racing the decoder threads, a record that
// only fails when decoded, and the migrations run as records are decoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "back/library/record_keys.h"
#include "back/library/snapshot_reader.h"
#include "back/library/store.h"
#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/json/json.h"
#include "common/json/raw_member.h"
#include "common/testing/log_capture.h"

namespace kelo::store_lazy_test {
namespace {

using testing::TempDir;
using testing::writeFile;

std::string textOf(const std::string& path) {
  Result<std::string> r = readFile(path);
  return r.ok() ? *r : "<missing>";
}

Result<std::shared_ptr<Store>> openLazy(const TempDir& dir, int decodeThreads,
                                        std::vector<LoadMigration> migrations = {}) {
  StoreOptions o;
  o.decodeThreads = decodeThreads;
  o.migrations = std::move(migrations);
  return Store::NewStore(dir.path(), o);
}

// A record with members of every kind, encoded as the store writes them.
Product fullRecord(const std::string& id, int i) {
  Product p;
  p.id = id;
  p.owner = "alice";
  p.source = {"shopee", "item-" + std::to_string(i), "https://x/\"q\"", "店\\铺"};
  p.name = "名 " + std::to_string(i);
  p.description = "line\nnext \u2028 \"quoted\"";
  p.price = 0.1 + i;
  p.currency = "TWD";
  p.stock = 9223372036854775807;
  p.images = std::vector<std::string>{"http://x/1.jpg", ""};
  p.variations = std::vector<Variation>{{"色", std::vector<std::string>{"红", "蓝"}, {}}};
  p.models = std::vector<Model>{{"红", 1e-7, 3, "sku", "", std::vector<int64_t>{0}}};
  p.attributes.attrs = std::map<std::string, std::string>{{"k", "v"}};
  p.folderId = "f1";
  p.status = "ready";
  p.createdAt = "2026-01-0" + std::to_string(1 + i % 9) + "T00:00:00+08:00";
  p.updatedAt = p.createdAt;
  return p;
}

std::string fileOf(const std::vector<Product>& list) {
  Result<std::string> r = encodeProductsFile(list);
  return r.ok() ? *r : "<" + r.status().message() + ">";
}

std::vector<Product> storedList(Store& s) {
  return s.WithLock([](LockedStore& l) {
    std::vector<Product> v;
    for (const ProductRef& p : l.products()) v.push_back(*p);
    return v;
  });
}

std::map<std::string, std::string> membersOf(std::string_view record) {
  std::map<std::string, std::string> out;
  json::forEachRawMember(record, [&](const std::string& k, std::string_view v) { out[k] = std::string(v); });
  return out;
}

// ---- keys ----

TEST(RecordKeys, KeysReadFromTheBytesEqualTheDecodedMembers) {
  const char* records[] = {
      R"({"id":"a","owner":"alice","status":"ready","folderId":"f","createdAt":"c","updatedAt":"u","deletedAt":"d","source":{"platform":"shopee","itemId":"1"}})",
      R"({"source":{"itemId":"1","platform":"pdd"},"deletedAt":"","createdAt":"c","owner":"o","id":"z"})",
      R"({"id":"q\"uo\\te\/","owner":"\u5f20\u4e09 \ud83d\ude00","status":"\t"})",
      "{\"id\":\"x\xff\xfey\",\"owner\":\"\xe4\xb8\"}",
      R"({"id":"\ud83d","owner":"\udc00x"})",
      R"({"id":"first","id":"last","owner":"a","owner":"b"})",
      R"({"ID":"upper","Id":"mixed","owner":"o"})",
      R"({"ID":"upper","id":"exact","OWNER":"x","Owner":"y"})",
      R"({"id":"a","owner":null,"status":null,"source":null})",
      R"({"id":"a","source":{"PLATFORM":"shopee","itemid":"7","platform":"exact"}})",
      R"({"id":"a","source":{}})",
      R"({})",
      R"({"name":"x","images":["{\"id\":\"no\"}"],"extra":{"id":"nested","owner":"no"},"id":"yes"})",
      " { \"id\" : \"spaced\" , \"owner\" :\n\"o\" } ",
      R"({"id":"a","createdAt":"2026-01-01T00:00:00+08:00","updatedAt":"2026-01-02T00:00:00+08:00"})",
  };
  for (const char* r : records) {
    SCOPED_TRACE(r);
    RecordKeys keys;
    ASSERT_TRUE(scanRecordKeys(r, keys));
    Product p;
    ASSERT_TRUE(decodeRecordBytes(r, p).ok());
    EXPECT_EQ(keys, keysOf(p));
  }
}

TEST(RecordKeys, KeysTheBytesCannotVouchForAreRefused) {
  for (const char* r : {R"({"id":5})", R"({"owner":true})", R"({"id":"a","source":"shopee"})",
                        R"({"id":"a","source":{"itemId":7}})", R"({"id":["a"]})", R"([1])"}) {
    SCOPED_TRACE(r);
    RecordKeys keys;
    EXPECT_FALSE(scanRecordKeys(r, keys));
  }
}

// ---- the store over undecoded records ----

TEST(LazyStore, AnEditedRecordServesItsNewBytesAndTheOthersTheirOwnAfterTheFileIsReplaced) {
  TempDir dir;
  const std::vector<Product> written = {fullRecord("a", 1), fullRecord("b", 2), fullRecord("c", 3)};
  writeFile(dir.file("products.json"), fileOf(written));
  Result<std::shared_ptr<Store>> s = openLazy(dir, -1);
  ASSERT_TRUE(s.ok()) << s.status().message();
  Store& store = **s;
  // Taken before the edit and the rewrite: the record read through it is the
  // one stored when it was taken.
  ProductRef oldA = store.WithLock([](LockedStore& l) { return l.products()[0]; });
  ASSERT_TRUE(oldA.undecodedBytes().size() > 0);

  ASSERT_TRUE(store
                  .Edit("a", EditSpec{{"", true}},
                        [](Product& p) {
                          p.name = "改";
                          return Status::OK();
                        })
                  .ok());
  ASSERT_TRUE(store.persist().ok());  // "products.json" replaced by rename under the mapping
  EXPECT_EQ(store.Get("a")->name, "改");
  EXPECT_EQ(oldA->name, written[0].name);
  EXPECT_EQ(fileOf({*store.GetAny("b")}), fileOf({written[1]}));
  EXPECT_EQ(fileOf({*store.GetAny("c")}), fileOf({written[2]}));

  Product a = written[0];
  a.name = "改";
  EXPECT_EQ(textOf(dir.file("products.json")), fileOf({a, written[1], written[2]}));
  store.Close();
  s = openLazy(dir, 2);
  ASSERT_TRUE(s.ok());
  (*s)->WaitDecoded();
  EXPECT_EQ(fileOf(storedList(**s)), fileOf({a, written[1], written[2]}));
}

TEST(LazyStore, AnEditOfARecordNeverDecodedKeepsEveryMemberItDidNotTouchByteForByte) {
  struct Case {
    const char* name;
    std::function<Status(Store& s)> edit;
    std::vector<std::string> touched;
  };
  const Scope admin{"", true};
  const std::vector<Case> cases = {
      {"a routed edit",
       [&](Store& s) {
         return s
             .Edit("b", EditSpec{admin},
                   [](Product& p) {
                     p.name = "新";
                     return Status::OK();
                   })
             .status();
       },
       {"name"}},
      {"a status change of its members alone",
       [&](Store& s) {
         Status written;
         s.WithLockWritten(
             [](LockedStore& l) {
               Product p = *l.find("b");
               p.status = "failed";
               return l.putMembers(std::move(p), {"status"});
             },
             written);
         return written;
       },
       {"status"}},
      {"a move to the trash", [&](Store& s) { return s.Delete("b"); }, {"deletedAt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::vector<Product> written = {fullRecord("a", 1), fullRecord("b", 2)};
    const std::string before = fileOf(written);
    writeFile(dir.file("products.json"), before);
    Result<std::shared_ptr<Store>> s = openLazy(dir, -1);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(c.edit(**s).ok());
    // Through the journal's replay, then through a rewrite of the file.
    for (int round = 0; round < 2; ++round) {
      (*s)->Close();
      s = openLazy(dir, -1);
      ASSERT_TRUE(s.ok());
      if (round == 0) {
        ASSERT_TRUE((*s)->persist().ok());
      }
    }
    // The records are id-led, "b" the last.
    const std::string after = textOf(dir.file("products.json"));
    ASSERT_EQ(after.substr(0, after.find(",{\"id\":\"b\"")), before.substr(0, before.find(",{\"id\":\"b\"")));
    std::map<std::string, std::string> was = membersOf(before.substr(before.find("{\"id\":\"b\"")));
    std::map<std::string, std::string> is = membersOf(after.substr(after.find("{\"id\":\"b\"")));
    for (const std::string& t : c.touched) {
      EXPECT_NE(was[t], is[t]) << t;
      was.erase(t);
      is.erase(t);
    }
    EXPECT_EQ(is, was);
  }
}

TEST(LazyStore, ReadersRacingTheDecoderThreadsEachGetTheOneDecodedRecord) {
  TempDir dir;
  std::vector<Product> written;
  for (int i = 0; i < 1500; ++i) written.push_back(fullRecord("p" + std::to_string(i), i));
  writeFile(dir.file("products.json"), fileOf(written));
  Result<std::shared_ptr<Store>> s = openLazy(dir, 3);
  ASSERT_TRUE(s.ok());
  Store& store = **s;
  constexpr int kReaders = 4;
  std::vector<std::map<std::string, const Product*>> seen(kReaders);
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t)
    readers.emplace_back([&, t] {
      // Each from another end, so the readers decode some records first.
      std::vector<ProductEntry> list = store.ListScopedRefs({"", true});
      if (t % 2) std::reverse(list.begin(), list.end());
      for (const ProductEntry& e : list) seen[t][e.product.id()] = e.product.get();
    });
  for (std::thread& r : readers) r.join();
  store.WaitDecoded();
  std::map<std::string, const Product*> stored;
  store.WithLock([&](LockedStore& l) {
    for (const ProductRef& p : l.products()) {
      EXPECT_FALSE(p.lazy()) << "undecoded after the decoders finished";
      stored[p.id()] = p.get();
    }
  });
  ASSERT_EQ(stored.size(), written.size());
  for (int t = 0; t < kReaders; ++t) EXPECT_EQ(seen[t], stored) << "reader " << t;
  EXPECT_EQ(fileOf(storedList(store)), fileOf(written));
}

TEST(LazyStore, ARecordThatFailsOnlyWhenDecodedLeavesAloneAndTheFileGoesToBak) {
  for (int threads : {-1, 2}) {
    SCOPED_TRACE(threads);
    TempDir dir;
    const std::vector<Product> good = {fullRecord("a", 1), fullRecord("c", 3)};
    const std::string fine = fileOf(good);
    // Parses and its keys read, but a price of text does not decode.
    const std::string bad = R"({"id":"b","owner":"alice","price":"expensive"})";
    const size_t at = fine.find(",{\"id\":\"c\"");
    ASSERT_NE(at, std::string::npos) << "the records are id-led";
    const std::string bytes = fine.substr(0, at) + "," + bad + fine.substr(at);
    writeFile(dir.file("products.json"), bytes);
    testing::LogCapture log;
    Result<std::shared_ptr<Store>> s = openLazy(dir, threads);
    ASSERT_TRUE(s.ok()) << s.status().message();
    Store& store = **s;
    EXPECT_FALSE(store.GetAny("b"));
    EXPECT_EQ(store.Get("a")->name, good[0].name);
    EXPECT_EQ(store.Get("c")->name, good[1].name);
    store.WaitDecoded();
    if (threads < 0) continue;  // nothing takes it out while nothing decodes the rest
    EXPECT_EQ(store.Count(), 2u);
    EXPECT_EQ(store.ListScoped({"alice", false}).size(), 2u);
    EXPECT_EQ(textOf(dir.file("products.json.bak")), bytes);
    EXPECT_EQ(textOf(dir.file("products.json")), fine);
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("【数据修复】") != std::string::npos; }),
              1);
  }
}

TEST(LazyStore, WhatTheOpenCanSeeIsBadStillSendsTheWholeFileToBak) {
  for (const char* bytes :
       {R"([{"id":"a"},{"id":5}])", R"([{"id":"a"},{"id":"b","source":"x"}])", "[{\"id\":\"x\",\x01 broken"}) {
    SCOPED_TRACE(bytes);
    TempDir dir;
    writeFile(dir.file("products.json"), bytes);
    Result<std::shared_ptr<Store>> s = openLazy(dir, 2);
    ASSERT_TRUE(s.ok());
    (*s)->WaitDecoded();
    EXPECT_EQ((*s)->Count(), 0u);
    EXPECT_EQ(textOf(dir.file("products.json.bak")), bytes);
  }
}

TEST(LazyStore, MigrationsRunOnEveryRecordAsItIsDecodedAndTheFileIsRewrittenOnce) {
  TempDir dir;
  std::vector<Product> written;
  for (int i = 0; i < 100; ++i) written.push_back(fullRecord("p" + std::to_string(i), i));
  std::atomic<size_t> ended{0};
  auto migrations = [&] {
    LoadMigration odd{"odd names",
                      [](const std::string&) {
                        return LoadMigration::Check([](const Product& p) -> std::optional<Product> {
                          if (p.stock % 2 == 0 && p.name.find("改") == std::string::npos) {
                            Product q = p;
                            q.name += " 改";
                            return q;
                          }
                          return std::nullopt;
                        });
                      },
                      [&](size_t n) { ended = n; }};
    return std::vector<LoadMigration>{odd};
  };
  for (Product& p : written) p.stock = std::stoi(p.id.substr(1));
  writeFile(dir.file("products.json"), fileOf(written));
  Result<std::shared_ptr<Store>> s = openLazy(dir, 2, migrations());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->Get("p4")->name, written[4].name + " 改");  // read before the decoders get to it, or after
  EXPECT_EQ((*s)->Get("p5")->name, written[5].name);
  (*s)->WaitDecoded();
  EXPECT_EQ(ended.load(), 50u);
  EXPECT_EQ((*s)->writes().products, 1);
  std::vector<Product> expected = written;
  for (Product& p : expected)
    if (p.stock % 2 == 0) p.name += " 改";
  EXPECT_EQ(textOf(dir.file("products.json")), fileOf(expected));
  (*s)->Close();
  s = openLazy(dir, 2, migrations());
  ASSERT_TRUE(s.ok());
  (*s)->WaitDecoded();
  EXPECT_EQ(ended.load(), 0u);
  EXPECT_EQ((*s)->writes().products, 0);
}

}  // namespace
}  // namespace kelo::store_lazy_test
