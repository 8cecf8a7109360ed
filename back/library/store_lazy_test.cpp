// Records kept undecoded at open: their keys against the decoder, edits of
// records never decoded, readers racing the decoder threads, a record that
// only fails when decoded, and the migrations run as records are decoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "back/library/page_list.h"
#include "back/library/record_keys.h"
#include "back/library/slim_list.h"
#include "back/library/snapshot_reader.h"
#include "back/library/store.h"
#include "back/testing/test_backend.h"
#include "bench/realistic_product.h"
#include "common/base/files.h"
#include "common/http/gzip.h"
#include "common/json/json.h"
#include "common/json/raw_member.h"
#include "common/json/scan_decode.h"
#include "common/testing/gunzip.h"
#include "common/testing/log_capture.h"

namespace kelo::store_lazy_test {
namespace {

using testing::TempDir;
using testing::writeFile;

// Any failed read, not just an absent file, gives the text "<missing>", so a test that compares
// file contents fails with a readable difference instead of stopping on an error.
std::string textOf(const std::string& path) {
  Result<std::string> r = readFile(path);
  return r.ok() ? *r : "<missing>";
}

// The tests pass -1 to have nothing decoded in the background, so a record stays as bytes until
// something reads it, and 2 or 3 to race real decoder threads. Only the decode threads and the
// migrations depart from the default options.
Result<std::shared_ptr<Store>> openLazy(const TempDir& dir, int decodeThreads,
                                        std::vector<LoadMigration> migrations = {}) {
  StoreOptions o;
  o.decodeThreads = decodeThreads;
  o.migrations = std::move(migrations);
  return Store::NewStore(dir.path(), o);
}

// A record with members of every kind, encoded as the store writes them.
Product fullRecord(const std::string& id, int i) {
  // The index i varies the item id, name, price and dates, so a mix-up between two records shows
  // up in a comparison. The texts carry quotes, a backslash, a line break and U+2028, which an
  // encoder has to escape or pass through exactly.
  Product p;
  p.id = id;
  p.owner = "alice";
  p.source = {"shopee", "item-" + std::to_string(i), "https://x/\"q\"", "店\\铺"};
  p.name = "名 " + std::to_string(i);
  p.description = "line\nnext \u2028 \"quoted\"";
  p.price = 0.1 + i;
  p.currency = "TWD";
  // The largest int64 value. A double cannot hold it exactly, so a number that took a detour
  // through floating point would come back changed.
  p.stock = 9223372036854775807;
  p.images = std::vector<std::string>{"http://x/1.jpg", ""};
  p.variations = std::vector<Variation>{{"色", std::vector<std::string>{"红", "蓝"}, {}}};
  p.models = std::vector<Model>{{"红", 1e-7, 3, "sku", "", std::vector<int64_t>{0}}};
  p.attributes.attrs = std::map<std::string, std::string>{{"k", "v"}};
  p.folderId = "f1";
  p.status = "ready";
  // The remainder keeps the day at one digit after the literal 0: i = 3 gives 2026-01-04, i = 8
  // gives 2026-01-09 and i = 9 starts again at 2026-01-01.
  p.createdAt = "2026-01-0" + std::to_string(1 + i % 9) + "T00:00:00+08:00";
  p.updatedAt = p.createdAt;
  return p;
}

// The expected file text comes from the store's own encoder, so comparisons are exact to the byte.
// An encoding error is returned as its message in angle brackets and shows up in the failed
// comparison.
std::string fileOf(const std::vector<Product>& list) {
  Result<std::string> r = encodeProductsFile(list);
  return r.ok() ? *r : "<" + r.status().message() + ">";
}

// Copies the records while the lock is held, so the returned list stays valid after the lock is
// released and after the store closes.
std::vector<Product> storedList(Store& s) {
  return s.WithLock([](LockedStore& l) {
    std::vector<Product> v;
    for (const ProductRef& p : l.products()) v.push_back(*p);
    return v;
  });
}

// Values stay as raw JSON text, so two spellings of the same value count as different. The map
// drops member order, and for a repeated name the last one wins.
std::map<std::string, std::string> membersOf(std::string_view record) {
  std::map<std::string, std::string> out;
  json::forEachRawMember(record, [&](const std::string& k, std::string_view v) { out[k] = std::string(v); });
  return out;
}

// ---- keys ----

TEST(RecordKeys, KeysReadFromTheBytesEqualTheDecodedMembers) {
  // The inputs cover escapes, surrogate pairs and lone surrogates, broken UTF-8, repeated names,
  // names in another letter case, nulls, missing members, whitespace, and key names that appear
  // only inside nested values.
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
  // No expected keys are written down: the full decoder is the reference. A change to how the
  // decoder treats, say, a repeated id must therefore be matched by the scan, or records would be
  // indexed under keys that differ from their decoded members.
  for (const char* r : records) {
    SCOPED_TRACE(r);
    RecordKeys keys;
    ASSERT_TRUE(scanRecordKeys(r, keys));
    Product p;
    ASSERT_TRUE(decodeRecordBytes(r, p).ok());
    EXPECT_EQ(keys, keysOf(p));
  }
}

TEST(RecordKeys, RecordsAsTheStoreWritesThemDecodeStraightFromTheirBytes) {
  std::vector<Product> records;
  for (uint64_t i = 0; i < 30; ++i) records.push_back(bench::realisticProduct(i, "alice"));
  records.push_back(fullRecord("full", 3));
  for (const Product& p : records) {
    SCOPED_TRACE(p.id);
    Result<std::string> bytes = json::marshal(p);
    ASSERT_TRUE(bytes.ok());
    Product fast;
    // Decodes straight from the bytes and must accept each of these records. The slow path below
    // builds a JSON value tree first and serves as the reference.
    ASSERT_TRUE(json::decodeScanned(*bytes, fast));
    Product slow;
    Result<json::Value> v = json::parse(*bytes);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(json::decode(*v, slow).ok());
    EXPECT_EQ(json::marshalOrEmpty(fast), json::marshalOrEmpty(slow));
    // Comparing the two decoders alone would miss a member that both of them drop. Comparing with
    // the input bytes catches that, and also proves that writing a decoded record back changes
    // nothing.
    EXPECT_EQ(json::marshalOrEmpty(fast), *bytes);
  }
}

TEST(RecordKeys, KeysTheBytesCannotVouchForAreRefused) {
  // A key of the wrong JSON type makes the scan report failure instead of returning partial keys.
  // A null is different: the test above expects it to be accepted. The last input is an array, not
  // a record.
  for (const char* r : {R"({"id":5})", R"({"owner":true})", R"({"id":"a","source":"shopee"})",
                        R"({"id":"a","source":{"itemId":7}})", R"({"id":["a"]})", R"([1])"}) {
    SCOPED_TRACE(r);
    RecordKeys keys;
    EXPECT_FALSE(scanRecordKeys(r, keys));
  }
}

// ---- the store over undecoded records ----

void editedRecordServesItsNewBytes(int threads);

TEST(LazyStore, AnEditedRecordServesItsNewBytesAndTheOthersTheirOwnAfterTheFileIsReplaced) {
  // Nothing decoding the rest, and after the decoders left the records as bytes.
  for (int threads : {-1, 2}) {
    SCOPED_TRACE(threads);
    // The body is a separate function because a failed ASSERT returns only from the function it is
    // in; the loop then still runs the other thread count.
    editedRecordServesItsNewBytes(threads);
  }
}

void editedRecordServesItsNewBytes(int threads) {
  TempDir dir;
  const std::vector<Product> written = {fullRecord("a", 1), fullRecord("b", 2), fullRecord("c", 3)};
  writeFile(dir.file("products.json"), fileOf(written));
  Result<std::shared_ptr<Store>> s = openLazy(dir, threads);
  ASSERT_TRUE(s.ok()) << s.status().message();
  Store& store = **s;
  store.WaitDecoded();
  // Taken before the edit and the rewrite: the record read through it is the
  // one stored when it was taken.
  ProductRef oldA = store.WithLock([](LockedStore& l) { return l.products()[0]; });
  // Checks the precondition: if the handle were already decoded, the later reads through it would
  // not touch the old mapping at all.
  ASSERT_TRUE(oldA.undecodedBytes().size() > 0);
  const std::string oldList = oldA.listForm().bytes;

  ASSERT_TRUE(store
                  .Edit("a", EditSpec{{"", true}},
                        [](Product& p) {
                          p.name = "改";
                          return Status::OK();
                        })
                  .ok());
  ASSERT_TRUE(store.persist().ok());  // "products.json" replaced by rename under the mapping
  const std::vector<ProductEntry> listed = store.ListScopedRefs({"", true});
  ASSERT_EQ(listed.size(), 3u);
  // The listing may place the edited record first or second, so it is looked up by id. Were it
  // third, the assertion on the id would stop the test.
  const ProductEntry& newA = listed[0].product.id() == "a" ? listed[0] : listed[1];
  ASSERT_EQ(newA.product.id(), "a");
  EXPECT_NE(newA.product.listForm().bytes.find("\"改\""), std::string::npos);
  EXPECT_EQ(newA.product.name(), "改");
  EXPECT_EQ(oldA.listForm().bytes, oldList);
  // Read from the old mapping after the file it was made from was replaced.
  EXPECT_EQ(fileOf({*oldA.transient()}), fileOf({written[0]}));
  // The store answers with the new record while the handle taken earlier still answers with the
  // old one: an edit puts a new record in place and leaves the one that existing handles refer to
  // unchanged.
  EXPECT_EQ(store.Get("a")->name, "改");
  EXPECT_EQ(oldA->name, written[0].name);
  EXPECT_EQ(fileOf({*store.GetAny("b")}), fileOf({written[1]}));
  EXPECT_EQ(fileOf({*store.GetAny("c")}), fileOf({written[2]}));

  // Builds the expected file by hand: only the name of "a" differs, the order stays a, b, c, and
  // the two unedited records must come out exactly as they were written.
  Product a = written[0];
  a.name = "改";
  EXPECT_EQ(textOf(dir.file("products.json")), fileOf({a, written[1], written[2]}));
  store.Close();
  // Assigning to s releases this function's hold on the first store, so the reference named store
  // must not be used from here on. The checks below go through s.
  s = openLazy(dir, 2);
  ASSERT_TRUE(s.ok());
  (*s)->WaitDecoded();
  EXPECT_EQ(fileOf(storedList(**s)), fileOf({a, written[1], written[2]}));
}

TEST(LazyStore, AnEditOfARecordNeverDecodedKeepsEveryMemberItDidNotTouchByteForByte) {
  struct Case {
    // Lists the members the edit must change. All others are compared as raw text, so an edit that
    // also moved updatedAt, for example, would fail.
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
               // Works on a copy of the stored record, then hands it back naming the one member
               // that changed. The outcome of the write arrives through the separate status
               // argument, not as the return value of the call.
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
  // Never decoded at all, and settled by the decoders but not kept.
  for (int threads : {-1, 2})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(threads);
      TempDir dir;
      const std::vector<Product> written = {fullRecord("a", 1), fullRecord("b", 2)};
      const std::string before = fileOf(written);
      writeFile(dir.file("products.json"), before);
      Result<std::shared_ptr<Store>> s = openLazy(dir, threads);
      ASSERT_TRUE(s.ok());
      (*s)->WaitDecoded();
      // The edits below must start from a record that is still bytes. With two threads this also
      // shows that the decoders went over it without keeping the decoded form.
      ASSERT_FALSE((*s)->Find("b", admin).product.undecodedBytes().empty());
      ASSERT_TRUE(c.edit(**s).ok());
      // Through the journal's replay, then through a rewrite of the file.
      for (int round = 0; round < 2; ++round) {
        (*s)->Close();
        // The first pass reopens over the journal and then rewrites the file; the second reopens
        // from that rewritten file. No decoder threads run in either, so the record is not decoded
        // in the background on the way.
        s = openLazy(dir, -1);
        ASSERT_TRUE(s.ok());
        if (round == 0) {
          ASSERT_TRUE((*s)->persist().ok());
        }
      }
      // The records are id-led, "b" the last.
      const std::string after = textOf(dir.file("products.json"));
      // Everything before "b" must be identical, which covers the opening bracket and the whole of
      // record "a".
      ASSERT_EQ(after.substr(0, after.find(",{\"id\":\"b\"")), before.substr(0, before.find(",{\"id\":\"b\"")));
      std::map<std::string, std::string> was = membersOf(before.substr(before.find("{\"id\":\"b\"")));
      std::map<std::string, std::string> is = membersOf(after.substr(after.find("{\"id\":\"b\"")));
      for (const std::string& t : c.touched) {
        // The map's index operator yields an empty text for a name that is absent, so a member
        // that newly appears counts as changed. That is the case for deletedAt, which the written
        // record does not set.
        EXPECT_NE(was[t], is[t]) << t;
        was.erase(t);
        is.erase(t);
      }
      // With the touched members erased from both sides, equality also catches members that were
      // added or lost, not just altered ones.
      EXPECT_EQ(is, was);
    }
}

TEST(LazyStore, AnUndoableEditOfARecordLeftAsItsBytesKeepsThemAsItsSnapshot) {
  const Scope admin{"", true};
  const std::vector<Product> written = {fullRecord("a", 1), fullRecord("b", 2)};
  const std::string compact = fileOf(written);
  // The replaced piece is exactly 10 characters long, from the opening brace to the comma after
  // the id, and goes back with a line break added. Both files hold the same records and differ in
  // that one byte.
  std::string broken = compact;
  // Whitespace a reader accepts, and a journal line could not hold.
  broken.replace(broken.find("{\"id\":\"b\","), 10, "{\"id\":\"b\",\n");
  for (const std::string* file : {&compact, static_cast<const std::string*>(&broken)})
    for (int threads : {-1, 2}) {
      SCOPED_TRACE(file == &compact ? "compact" : "with a line break");
      SCOPED_TRACE(threads);
      TempDir dir;
      writeFile(dir.file("products.json"), *file);
      Result<std::shared_ptr<Store>> s = openLazy(dir, threads);
      ASSERT_TRUE(s.ok());
      (*s)->WaitDecoded();
      // Takes its own copy of the bytes, because they are searched for in the journal and in
      // history.json after the record has been edited and the store closed.
      const std::string bytes(((*s)->Find("b", admin).product.undecodedBytes()));
      ASSERT_FALSE(bytes.empty());
      Result<EditedRecord> edited =
          (*s)->EditRecord("b", EditSpec{admin, Reach::kLive, true}, [](Product& p) {
            p.name = "新";
            return Status::OK();
          });
      ASSERT_TRUE(edited.ok()) << edited.status().message();
      EXPECT_TRUE(edited->hasSnapshot);
      Product answered;
      // The encoded text of the answer must decode by itself into the edited record, with the
      // untouched models matching those of the returned product.
      ASSERT_TRUE(decodeRecordBytes(edited->encoded, answered).ok()) << edited->encoded;
      EXPECT_EQ(answered.name, "新");
      EXPECT_EQ(answered.models, edited->product->models);
      // Only the compact record can be expected word for word in the journal, since the other one
      // contains a line break. This check runs before the store is closed and reopened.
      if (file == &compact) {
        EXPECT_NE(textOf(dir.file("products.journal")).find(bytes), std::string::npos);
      }
      // Replayed, written into history.json, then read back from it.
      for (int round = 0; round < 2; ++round) {
        (*s)->Close();
        s = openLazy(dir, -1);
        ASSERT_TRUE(s.ok());
        // Runs in both passes: first the snapshot has to survive the replay of the journal, then
        // it has to be read back from history.json after the rewrite.
        ASSERT_TRUE((*s)->HasSnapshot("b"));
        if (round == 0) {
          ASSERT_TRUE((*s)->persist().ok());
        }
      }
      if (file == &compact) {
        EXPECT_NE(textOf(dir.file("history.json")).find(bytes), std::string::npos);
      }
      // This store was opened after the rewrite, so the undo works from the snapshot that went
      // through the file, and must bring back the old name along with the lists and the
      // description.
      Result<Product> undone = (*s)->Undo("b", admin);
      ASSERT_TRUE(undone.ok()) << undone.status().message();
      EXPECT_EQ(undone->name, written[1].name);
      EXPECT_EQ(undone->description, written[1].description);
      EXPECT_EQ(undone->models, written[1].models);
      EXPECT_EQ(undone->images, written[1].images);
    }
}

// Enough records for readers to get to some before the decoder threads do.
std::vector<Product> writeRaceLibrary(const TempDir& dir) {
  std::vector<Product> written;
  for (int i = 0; i < 1500; ++i) written.push_back(fullRecord("p" + std::to_string(i), i));
  writeFile(dir.file("products.json"), fileOf(written));
  return written;
}

// Two readers walk the list forwards and two backwards, since odd thread numbers reverse it.
constexpr int kReaders = 4;

// Each of kReaders threads lists every record and reads each with `read`,
// from either end, so the readers get to some records first.
void readWhileDecoding(Store& store, const std::function<void(int reader, const ProductRef& p)>& read) {
  // The callback runs on several threads at once without a lock, so it may write only to data
  // belonging to its own reader number. All threads are joined before this returns, which lets the
  // caller read the results directly.
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t)
    readers.emplace_back([&, t] {
      std::vector<ProductEntry> list = store.ListScopedRefs({"", true});
      if (t % 2) std::reverse(list.begin(), list.end());
      for (const ProductEntry& e : list) read(t, e.product);
    });
  for (std::thread& r : readers) r.join();
}

TEST(LazyStore, ReadersRacingTheDecoderThreadsEachGetTheOneDecodedRecord) {
  TempDir dir;
  const std::vector<Product> written = writeRaceLibrary(dir);
  Result<std::shared_ptr<Store>> s = openLazy(dir, 3);
  ASSERT_TRUE(s.ok());
  Store& store = **s;
  // Sized before the threads start, so no reader causes a reallocation, and each one fills only
  // its own map.
  std::vector<std::map<std::string, const Product*>> seen(kReaders);
  // Keeps the address of the decoded record, not its content. Two threads that each decoded the
  // same record and kept their own copy would give different addresses and fail the comparison
  // below.
  readWhileDecoding(store, [&](int t, const ProductRef& p) { seen[t][p.id()] = p.get(); });
  store.WaitDecoded();
  std::map<std::string, const Product*> stored;
  store.WithLock([&](LockedStore& l) {
    for (const ProductRef& p : l.products()) {
      // Every record was read: none is left as its bytes.
      EXPECT_TRUE(p.undecodedBytes().empty()) << p.id();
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
    // Splices the bad record between the two good ones. The piece from position at already begins
    // with a comma, so only the comma before the bad record is added.
    const std::string bytes = fine.substr(0, at) + "," + bad + fine.substr(at);
    writeFile(dir.file("products.json"), bytes);
    // Created before the store opens, so messages logged from the decoder threads are captured
    // too.
    testing::LogCapture log;
    Result<std::shared_ptr<Store>> s = openLazy(dir, threads);
    ASSERT_TRUE(s.ok()) << s.status().message();
    Store& store = **s;
    // A lookup has to decode the record, finds that it cannot, and answers as if the record were
    // absent. This holds even with no decoder threads, while the neighbours stay readable.
    EXPECT_FALSE(store.GetAny("b"));
    EXPECT_EQ(store.Get("a")->name, good[0].name);
    EXPECT_EQ(store.Get("c")->name, good[1].name);
    store.WaitDecoded();
    if (threads < 0) continue;  // nothing takes it out while nothing decodes the rest
    EXPECT_EQ(store.Count(), 2u);
    EXPECT_EQ(store.ListScoped({"alice", false}).size(), 2u);
    // The backup holds the original bytes, bad record included, while products.json is rewritten
    // with the good records only. Exactly one repair message is expected for this.
    EXPECT_EQ(textOf(dir.file("products.json.bak")), bytes);
    EXPECT_EQ(textOf(dir.file("products.json")), fine);
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("【数据修复】") != std::string::npos; }),
              1);
  }
}

TEST(LazyStore, WhatTheOpenCanSeeIsBadStillSendsTheWholeFileToBak) {
  // The first two inputs hold a valid "a" beside a record whose keys cannot be read; the third
  // does not parse. Unlike a record that fails only when decoded, these empty the whole list, so
  // the count is 0 even though "a" was fine.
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
  // Atomic because the end callback may run on a decoder thread while this thread reads the count.
  std::atomic<size_t> ended{0};
  auto migrations = [&] {
    LoadMigration odd{"odd names",
                      [](const std::string&) {
                        return LoadMigration::Check([](const Product& p) -> std::optional<Product> {
                          // The check on the name makes the migration repeatable: a record already
                          // changed is left alone. Without it, the second open would append the
                          // mark again and rewrite the file.
                          if (p.stock % 2 == 0 && p.name.find("改") == std::string::npos) {
                            Product q = p;
                            q.name += " 改";
                            return q;
                          }
                          // An empty result means the record needs no change, which lets it stay
                          // as its bytes.
                          return std::nullopt;
                        });
                      },
                      [&](size_t n) { ended = n; }};
    return std::vector<LoadMigration>{odd};
  };
  // Replaces the stock from fullRecord with the number in the id: p4 gets 4 and is changed, p5
  // gets 5 and is not. Of the 100 records, 50 are even.
  for (Product& p : written) p.stock = std::stoi(p.id.substr(1));
  writeFile(dir.file("products.json"), fileOf(written));
  Result<std::shared_ptr<Store>> s = openLazy(dir, 2, migrations());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->Get("p4")->name, written[4].name + " 改");  // read before the decoders get to it, or after
  EXPECT_EQ((*s)->Get("p5")->name, written[5].name);
  (*s)->WaitDecoded();
  EXPECT_EQ(ended.load(), 50u);
  EXPECT_EQ((*s)->writes().products, 1);
  // A changed record is kept decoded and lists as changed; the others stay
  // as their bytes.
  for (const ProductEntry& e : (*s)->ListScopedRefs({"", true})) {
    SCOPED_TRACE(e.product.id());
    const bool changed = std::stoi(e.product.id().substr(1)) % 2 == 0;
    // A record has no undecoded bytes if it was changed or was read. Of the two read above, p4 is
    // changed anyway, so p5 is the only exception to the even rule.
    EXPECT_EQ(e.product.undecodedBytes().empty(), changed || e.product.id() == "p5");  // p5 was read
    EXPECT_EQ(e.product.listForm().bytes.find(" 改") != std::string::npos, changed);
    EXPECT_EQ(e.product.name().find(" 改") != std::string::npos, changed);
  }
  std::vector<Product> expected = written;
  for (Product& p : expected)
    if (p.stock % 2 == 0) p.name += " 改";
  EXPECT_EQ(textOf(dir.file("products.json")), fileOf(expected));
  (*s)->Close();
  s = openLazy(dir, 2, migrations());
  ASSERT_TRUE(s.ok());
  (*s)->WaitDecoded();
  // The counter still held 50 from the first open, so reading 0 proves that the callback ran again
  // and reported that nothing changed. No write of the products file may follow.
  EXPECT_EQ(ended.load(), 0u);
  EXPECT_EQ((*s)->writes().products, 0);
}

TEST(LazyStore, ReadyRecordsArePreparedOnceAsTheyAreSettledAndKeepTheirVerdictWhenDecodedAgain) {
  TempDir dir;
  std::vector<Product> written;
  for (int i = 0; i < 64; ++i) {
    Product p = fullRecord("p" + std::to_string(i), i);
    // Remainders 0 and 1 give ready, 2 gives an empty status and 3 gives failed. The next line
    // trashes i = 1, 9, 17 and so on, all of them ready, which leaves 24 of the 64 records ready
    // and live.
    p.status = i % 4 == 3 ? "failed" : i % 4 == 2 ? "" : "ready";
    if (i % 8 == 1) p.deletedAt = "2026-02-01T00:00:00+08:00";
    p.stock = i;
    written.push_back(p);
  }
  writeFile(dir.file("products.json"), fileOf(written));
  // Every third record is changed by a migration, so it is kept decoded.
  LoadMigration third{"third",
                      [](const std::string&) {
                        return LoadMigration::Check([](const Product& p) -> std::optional<Product> {
                          // Multiples of 3 are changed once. The ready records therefore include
                          // both kinds: p0 is changed and kept decoded, while p4 is left as its
                          // bytes.
                          if (p.stock % 3 != 0 || p.name.ends_with("改")) return std::nullopt;
                          Product q = p;
                          q.name += "改";
                          return q;
                        });
                      },
                      nullptr};
  // The prepare callback runs on several decoder threads at once, so the shared counts need a
  // lock.
  std::mutex mu;
  std::map<std::string, int> prepared;
  StoreOptions o;
  o.decodeThreads = 3;
  o.migrations = {third};
  o.prepareReady = [&](const Product& p) {
    // Fills the record's stored verdict. The message contains the name as it was at that moment,
    // so the check further down can tell whether the migration had already been applied.
    p.listingBlock.get([&] { return Invalid("verdict of " + p.id + " " + p.name); });
    std::lock_guard<std::mutex> lock(mu);
    ++prepared[p.id];
  };
  Result<std::shared_ptr<Store>> s = Store::NewStore(dir.path(), o);
  ASSERT_TRUE(s.ok());
  (*s)->WaitDecoded();

  std::map<std::string, int> expected;
  for (const Product& p : written)
    if (p.status == "ready" && p.deletedAt.empty()) expected[p.id] = 1;
  // Comparing whole maps checks both directions: each ready live record was prepared exactly once,
  // and no trashed, failed or blank one was prepared at all.
  EXPECT_EQ(prepared, expected);
  for (const auto& [id, n] : expected) {
    SCOPED_TRACE(id);
    ProductEntry e = (*s)->Find(id, {"", true}, Reach::kLive);
    ASSERT_TRUE(e.product);
    // Decoded again here for a record left as its bytes: the verdict came along.
    bool madeAgain = false;
    // The function passed here runs only if no verdict is stored, so the flag tells a carried
    // verdict from a newly made one.
    const Status& verdict = e.product->listingBlock.get([&] {
      madeAgain = true;
      return Status::OK();
    });
    EXPECT_FALSE(madeAgain);
    EXPECT_EQ(verdict.message(), "verdict of " + id + " " + e.product->name);
  }

  // A record changed after the open has no verdict of its old content.
  const std::string id = expected.begin()->first;
  (*s)->WithLock([&](LockedStore& l) {
    // Copies the record, renames it and stores it again. The old verdict must not travel with the
    // copy, because it was reached for the old name.
    Product next = *l.find(id);
    next.name = "新名";
    l.put(std::move(next));
  });
  bool madeAgain = false;
  (void)(*s)->Find(id, {"", true}, Reach::kLive).product->listingBlock.get([&] {
    madeAgain = true;
    return Status::OK();
  });
  EXPECT_TRUE(madeAgain);
}

// ---- records left as their bytes by the decoders ----

// The record a handle stands for, decoded apart from the store.
Product decodedApart(const ProductRef& p) {
  Product out;
  // Decodes from the handle's bytes into a separate object, so the handle itself stays undecoded.
  // EXPECT is used because ASSERT cannot appear in a function that returns a value.
  EXPECT_TRUE(decodeRecordBytes(p.lazy() ? p.lazy()->bytes() : "", out).ok()) << p.id();
  return out;
}

// Records whose list and page forms are cut at the snapshot flag: texts that
// spell the keys, cut texts, a trashed one, another owner's.
std::vector<Product> awkwardLibrary() {
  std::vector<Product> out;
  for (int i = 0; i < 6; ++i) out.push_back(fullRecord("f" + std::to_string(i), i));
  for (uint64_t i = 0; i < 40; ++i) out.push_back(bench::realisticProduct(i, "alice"));
  // The name contains text that looks like the members where the forms are cut. Once encoded, its
  // quotes are escaped, so a search that ignored the escaping would cut in the wrong place.
  out[7].name = R"(,"specCount":9,"hasSnapshot":true <&> )"
                "\xe2\x80\xa8";
  out[8].uploadError = std::string(5000, 'e') + ",\"specCount\":";
  // Each of the 300 quotes takes two bytes once escaped, so a length limit applied to the encoded
  // text gives a different result from one applied to the decoded text.
  out[9].description = std::string(300, '"');
  out[10].deletedAt = "2026-03-01T10:00:00+08:00";
  out[11].owner = "bob";
  return out;
}

std::string answerOf(const std::function<void(http::ResponseWriter&)>& write, bool gzip) {
  http::RecordingWriter under;
  if (!gzip) {
    write(under);
    return under.body();
  }
  // The compressed answer must be closed before its body is read, or the end of the gzip stream
  // would be missing.
  http::GzipResponseWriter gz(under);
  write(gz);
  gz.close();
  return testing::gunzip(under.body()).value_or("<bad gzip>");
}

// The page answer's list of records.
std::string pageRecords(const std::string& answer) {
  // The searched text is 11 characters long, hence the offset. The last two characters of the
  // answer are cut as well, so this works only while the list is its last member.
  const size_t at = answer.find("\"products\":");
  return at == std::string::npos ? "<none>" : answer.substr(at + 11, answer.size() - at - 11 - 2);
}

TEST(LazyStore, ARecordLeftAsItsBytesListsAndReadsAsTheDecodedRecord) {
  TempDir dir;
  const std::vector<Product> written = awkwardLibrary();
  writeFile(dir.file("products.json"), fileOf(written));
  Result<std::shared_ptr<Store>> s = openLazy(dir, 2);
  ASSERT_TRUE(s.ok()) << s.status().message();
  Store& store = **s;
  store.WaitDecoded();
  // Gives three records a snapshot, so both values of the flag occur in the lists.
  for (size_t i : {1, 7, 20}) store.Snapshot(written[i]);  // the stored records stay untouched

  for (const Scope& scope : {Scope{"alice", false}, Scope{"", true}}) {
    SCOPED_TRACE(scope.owner);
    const std::vector<ProductEntry> listed = store.ListScopedRefs(scope);
    ASSERT_FALSE(listed.empty());
    // The same entries over records decoded apart.
    std::vector<ProductEntry> decoded;
    for (const ProductEntry& e : listed) {
      ASSERT_FALSE(e.product.undecodedBytes().empty()) << e.product.id() << " kept decoded by the decoders";
      // Pairs the separately decoded record with the same snapshot flag, so any difference in the
      // answers comes from the record's form alone.
      decoded.push_back({std::make_shared<const Product>(decodedApart(e.product)), e.hasSnapshot});
    }
    for (bool gzip : {false, true}) {
      SCOPED_TRACE(gzip);
      EXPECT_TRUE(answerOf([&](http::ResponseWriter& w) { writeSlimList(w, listed); }, gzip) ==
                  answerOf([&](http::ResponseWriter& w) { writeSlimList(w, decoded); }, gzip));
    }
    std::vector<PageProduct> pages;
    for (const ProductEntry& e : decoded) pages.push_back(toPageProduct(*e.product, e.hasSnapshot));
    const std::string page = answerOf([&](http::ResponseWriter& w) { writePageList(w, store, scope, {}); }, false);
    Result<std::string> want = json::marshal(pages);
    ASSERT_TRUE(want.ok());
    // The page answer is assembled from stored forms, whereas the expected text encodes the page
    // records as a whole. Matching to the byte shows that the cut at the snapshot flag lost and
    // added nothing.
    EXPECT_EQ(pageRecords(page), *want);
    for (size_t i = 0; i < listed.size(); ++i) {
      EXPECT_EQ(listed[i].product.name(), decoded[i].product->name);
      EXPECT_EQ(fileOf({*listed[i].product.transient()}), fileOf({*decoded[i].product}));
    }
  }
  // None of that kept a decoded record; a read of one keeps it and answers
  // the same record and list form.
  store.WithLock([](LockedStore& l) {
    for (const ProductRef& p : l.products()) EXPECT_FALSE(p.undecodedBytes().empty()) << p.id();
  });
  for (size_t i : {0, 7, 20}) {
    SCOPED_TRACE(i);
    const ProductRef stored = store.Find(written[i].id, {"", true}).product;
    // Copied while the record is still bytes, to compare with the form after the read below has
    // decoded it.
    const std::string listForm = stored.listForm().bytes;
    Product want = cloneProduct(decodedApart(stored));
    // Records 7 and 20 were given a snapshot above and record 0 was not, so only the first of the
    // three expects a false flag.
    want.hasSnapshot = i != 0;
    EXPECT_EQ(fileOf({*store.Get(written[i].id)}), fileOf({want}));
    // The handle was taken before the read, yet it now reports no undecoded bytes: it shares the
    // decoded result with the store instead of holding its own state.
    EXPECT_TRUE(stored.undecodedBytes().empty());
    EXPECT_EQ(stored.listForm().bytes, listForm);
    EXPECT_EQ(listFormOf(*stored).bytes, listForm);
    EXPECT_EQ(pageFormOf(*stored).bytes, stored.pageForm().bytes);
  }
}

TEST(LazyStore, ListsRacingTheDecoderThreadsKeepNoDecodedRecord) {
  TempDir dir;
  const std::vector<Product> written = writeRaceLibrary(dir);
  Result<std::shared_ptr<Store>> s = openLazy(dir, 3);
  ASSERT_TRUE(s.ok());
  Store& store = **s;
  // What each reader read of each record, by id.
  std::vector<std::map<std::string, std::string>> seen(kReaders);
  readWhileDecoding(store, [&](int t, const ProductRef& p) {
    // These four ways of reading must leave the record as bytes, in contrast to the get call in
    // the earlier race. Joining their results into one text checks them all in a single
    // comparison.
    seen[t][p.id()] = p.listForm().bytes + p.pageForm().bytes + p.name() + fileOf({*p.transient()});
  });
  store.WaitDecoded();
  std::map<std::string, std::string> want;
  store.WithLock([&](LockedStore& l) {
    for (const ProductRef& p : l.products()) {
      EXPECT_FALSE(p.undecodedBytes().empty()) << p.id();
      // Decoding apart keeps this check from altering what it has just verified, and the expected
      // forms are built from that copy, independently of the handle.
      const Product d = decodedApart(p);
      want[p.id()] = makeListForm(d).bytes + makePageForm(d).bytes + d.name + fileOf({d});
    }
  });
  ASSERT_EQ(want.size(), written.size());
  for (int t = 0; t < kReaders; ++t) EXPECT_TRUE(seen[t] == want) << "reader " << t;
}

}  // namespace
}  // namespace kelo::store_lazy_test
