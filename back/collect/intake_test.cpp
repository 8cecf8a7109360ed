// Collection intake over HTTP: normalisation, new product versus refresh of the
// caller's live copy, shallow refreshes, failures, findings and the delayed
// write of "products.json".
#include "back/collect/intake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "back/frame/settings.h"
#include "back/library/folders.h"
#include "back/library/store.h"
#include "back/testing/test_backend.h"
#include "common/base/files.h"

namespace kelo {
namespace {

using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TestBackend;

constexpr const char* kPath = "/api/v1/collection/submit";
// A second member, whose folders alice may not use.
constexpr const char* kBobToken = "c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2";

// Posts one submission and hands back the parsed answer. A status other than 200 is recorded as a
// failure without stopping the test, because ASSERT macros cannot be used in a function that
// returns a value. Tests that want a refusal therefore call b.call directly. The default token
// makes "alice" the owner of the product.
json::Value submit(TestBackend& b, const std::string& body, const std::string& token = kMemberToken) {
  net::Response res = b.call("POST", kPath, body, token);
  EXPECT_EQ(res.status, 200) << body << " -> " << res.body;
  return parsed(res.body);
}

// An error answer carries no id, so it gives empty text here and the caller's own expectation
// reports the problem.
std::string idOf(const json::Value& v) { return v.is_object() && v.contains("id") ? v["id"].get<std::string>() : ""; }

// Returns a copy, so later requests do not change what a test holds. A missing id is recorded as a
// failure and a default Product is returned, which lets the remaining expectations run. The copy
// can turn empty lists into null, so tests that care about this difference read the record through
// Find instead.
Product stored(TestBackend& b, const std::string& id) {
  std::optional<Product> p = b.server().store->Get(id);
  EXPECT_TRUE(p.has_value()) << id;
  return p ? *p : Product{};
}

// A folder of `owner` in the store; its id.
std::string folderOf(TestBackend& b, const std::string& owner, const std::string& name = "F") {
  // A folder that could not be made is reported here; the empty id returned then counts as "no
  // folder" in a submission.
  std::optional<Folder> f = AddFolder(*b.server().store, name, "", owner);
  EXPECT_TRUE(f.has_value()) << owner << " " << name;
  return f ? f->id : "";
}

// body with every `from` replaced by id.
std::string filedIn(std::string body, const std::string& from, const std::string& id) {
  // The search resumes behind the inserted id, so an id that itself contains `from` cannot loop
  // forever. Callers pass `from` with its JSON quotes, as in "f1" including both quote marks, and
  // quote the replacement too; this matches the whole string value and keeps the body valid JSON.
  for (size_t at = body.find(from); at != std::string::npos; at = body.find(from, at + id.size()))
    body.replace(at, from.size(), id);
  return body;
}

// The currency is empty on purpose, so that normalisation has to supply TWD. The folder id "f1" is
// a placeholder: tests about folders swap in a real id, while the others post it unchanged and get
// an unfiled product plus a folder warning, still with status 200.
const std::string kFull = R"({"source":{"platform":"shopee","itemId":"42","link":"L1","shopName":"S1"},
  "name":"Mug","description":"D1","price":10.5,"currency":"","stock":7,"images":["i1","i2"],"video":"v1",
  "variations":[{"name":"Color","options":["red"]}],"models":[{"name":"red","price":10.5,"stock":7}],
  "folderId":"f1","categoryId":"100","categoryName":"Kitchen","categoryPath":["Home","Kitchen"],
  "brand":"B1","attrs":{"k":"v"}})";

TEST(IntakeSubmit, NewProductIsCollectedWithDefaultChannels) {
  TestBackend b;
  std::string folder = folderOf(b, "alice");
  json::Value a = submit(b, filedIn(kFull, R"("f1")", '"' + folder + '"'));
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["updated"], false);
  // Null stands for two things at once: the folder was accepted and the source review produced no
  // finding. Either one would have made this an array.
  EXPECT_TRUE(a["collectionIssues"].is_null()) << json::marshalOrEmpty(a);
  Product p = stored(b, idOf(a));
  EXPECT_EQ(p.status, "collected");
  EXPECT_EQ(p.owner, "alice");
  EXPECT_EQ(p.source, (SourceInfo{"shopee", "42", "L1", "S1"}));
  EXPECT_EQ(p.currency, "TWD");
  EXPECT_EQ(p.stock, 7);
  EXPECT_EQ(p.images, (std::vector<std::string>{"i1", "i2"}));
  EXPECT_EQ(p.attributes.categoryId, "100");
  EXPECT_EQ(p.attributes.categoryPath, (std::vector<std::string>{"Home", "Kitchen"}));
  EXPECT_EQ(p.folderId, folder);
  EXPECT_FALSE(p.createdAt.empty());
  EXPECT_FALSE(p.collectedRisk.has_value());
  ASSERT_TRUE(p.logistics.has_value());
  EXPECT_EQ(json::marshalOrEmpty(*p.logistics), json::marshalOrEmpty(b.server().settings->DefaultLogisticsCopy()));
  // Keeps the comparison above from passing merely because both channel lists are empty.
  EXPECT_FALSE(p.logistics->empty());
}

TEST(IntakeSubmit, AbsentListsBecomeEmptyButCategoryPathStaysNull) {
  TestBackend b;
  // The record as stored: the deep copy of Get writes empty lists as null.
  ProductRef ref = b.server().store->Find(idOf(submit(b, R"({"name":"bare"})")), Scope{"", true}).product;
  ASSERT_TRUE(ref);
  const Product& p = *ref;
  // fresh() replaces these absent lists with empty ones but copies categoryPath as it came, so
  // only the path is still without a value.
  EXPECT_EQ(p.images, std::vector<std::string>{});
  EXPECT_EQ(p.variations, std::vector<Variation>{});
  EXPECT_EQ(p.models, std::vector<Model>{});
  EXPECT_EQ(p.attributes.attrs, (std::map<std::string, std::string>{}));
  EXPECT_FALSE(p.attributes.categoryPath.has_value());
}

TEST(IntakeSubmit, NormalisesPlatformItemAndName) {
  // The expected values follow normalise(): the platform is trimmed and lowercased, and an absent
  // one becomes "shopee", while item id and name are only trimmed. The last case shows that
  // trimming also removes the wide space U+3000 and the no-break space U+00A0. The second has no
  // name and the last no item id; each passes because one of the two is enough.
  struct Case {
    const char* body;
    const char* platform;
    const char* itemId;
    const char* name;
  } cases[] = {
      {R"({"source":{"platform":"  Shopee \t","itemId":" 7 "},"name":" x "})", "shopee", "7", "x"},
      {R"({"source":{"itemId":"7"}})", "shopee", "7", ""},
      {R"({"source":{"platform":"PDD","itemId":"7"},"name":"n"})", "pdd", "7", "n"},
      {R"({"source":{"platform":"\u3000Lazada\u00a0"},"name":"\u3000名\u3000"})", "lazada", "", "名"},
  };
  for (const Case& c : cases) {
    // A backend per case is needed: the first two cases both normalise to shopee item 7, so in a
    // shared store the second would refresh the first product instead of adding its own.
    TestBackend b;
    Product p = stored(b, idOf(submit(b, c.body)));
    EXPECT_EQ(p.source.platform, c.platform) << c.body;
    EXPECT_EQ(p.source.itemId, c.itemId) << c.body;
    EXPECT_EQ(p.name, c.name) << c.body;
  }
}

TEST(IntakeSubmit, BadBodiesFail) {
  TestBackend b;
  // The fourth body decodes well and is refused only after trimming has emptied both name and item
  // id, hence its different message. In the last one the name alone is 8 * 1024 * 1024 = 8388608
  // bytes, so the JSON around it pushes the body beyond that size; it is reported with the same
  // prefix as a syntax error.
  struct Case {
    const char* name;
    std::string body;
    std::string errorStart;
  } cases[] = {
      {"numeric categoryId", R"({"name":"x","categoryId":100})", "请求体 JSON 解析失败："},
      {"fractional stock", R"({"name":"x","stock":1.5})", "请求体 JSON 解析失败："},
      {"not JSON", "{", "请求体 JSON 解析失败："},
      {"neither name nor item id", R"({"name":"  ","source":{"itemId":" "}})", "商品名称与商品ID至少填一个"},
      {"over the cap", R"({"name":")" + std::string(8 * 1024 * 1024, 'a') + R"("})", "请求体 JSON 解析失败："},
  };
  for (const Case& c : cases) {
    net::Response res = b.call("POST", kPath, c.body, kMemberToken);
    EXPECT_EQ(res.status, 400) << c.name;
    json::Value v = parsed(res.body);
    ASSERT_TRUE(v.is_object() && v.contains("error")) << c.name << ": " << res.body;
    // Only the start is compared, since details of the decoding error may follow the fixed prefix.
    EXPECT_TRUE(v["error"].get<std::string>().starts_with(c.errorStart)) << c.name << ": " << res.body;
  }
  // A refusal has to come before saveCollection, so none of these bodies may leave a product
  // behind.
  EXPECT_EQ(b.server().store->Count(), 0u);
}

TEST(IntakeSubmit, TrailingBytesAfterTheValueAreNotRead) {
  TestBackend b;
  // Decoding ends with the closing brace of the first value, so what follows it neither fails the
  // request nor reaches the product.
  json::Value a = submit(b, R"({"name":"x"} trailing garbage)");
  EXPECT_EQ(stored(b, idOf(a)).name, "x");
}

TEST(IntakeSubmit, RequiresLogin) {
  TestBackend b;
  // The handler uses the user of the request directly, so the login level set on the route has to
  // turn an anonymous call away before the handler runs.
  EXPECT_EQ(b.call("POST", kPath, R"({"name":"x"})").status, 401);
}

TEST(IntakeSubmit, ProductReachesProductsFile) {
  TestBackend b;
  std::string id = idOf(submit(b, kFull));
  // On disk when answered: a store opened over the folder now finds it.
  StoreOptions o;
  // An explicit empty list gives the second store no load migrations to run.
  o.migrations = std::vector<LoadMigration>{};
  // This store shares only the data folder with the running backend, so it can know the product
  // only from what was written to disk.
  Result<std::shared_ptr<Store>> again = Store::NewStore(b.flags().data, o);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_TRUE((*again)->GetAny(id));
}

// --- refresh versus add ---

TEST(IntakeRefresh, WhoAndWhatIdentifiesACopy) {
  TestBackend b;
  json::Value first = submit(b, kFull);
  json::Value again = submit(b, kFull);
  EXPECT_EQ(again["updated"], true);
  EXPECT_EQ(idOf(again), idOf(first));

  json::Value other = submit(b, kFull, kAdminToken);  // another owner
  EXPECT_EQ(other["updated"], false);
  EXPECT_NE(idOf(other), idOf(first));

  // Platform compared after normalisation; another platform is another item.
  EXPECT_EQ(idOf(submit(b, R"({"source":{"platform":" SHOPEE ","itemId":" 42 "},"name":"m"})")), idOf(first));
  EXPECT_NE(idOf(submit(b, R"({"source":{"platform":"lazada","itemId":"42"},"name":"m"})")), idOf(first));

  // Without an item id every submission is new.
  std::string n1 = idOf(submit(b, R"({"name":"only name"})"));
  std::string n2 = idOf(submit(b, R"({"name":"only name"})"));
  EXPECT_NE(n1, n2);
  // Five products from seven submissions: alice's item 42, the administrator's copy, the lazada
  // item and the two with only a name. The repeated body and the " SHOPEE " spelling were
  // refreshes and added nothing.
  EXPECT_EQ(b.server().store->Count(), 5u);
}

TEST(IntakeRefresh, TrashedCopyIsNotACopyUntilRestored) {
  TestBackend b;
  std::string first = idOf(submit(b, kFull));
  ASSERT_TRUE(b.server().store->Delete(first).ok());
  json::Value second = submit(b, kFull);
  // The trashed record is still listed under the same key in the index, but find() confirms each
  // hit against the stored record and skips one with a deletion time.
  EXPECT_EQ(second["updated"], false);
  EXPECT_NE(idOf(second), first);
  // Restored, the older one is first in store order again.
  ASSERT_TRUE(b.server().store->RestoreTrash(first).ok());
  EXPECT_EQ(idOf(submit(b, kFull)), first);
  // Removed for good, the later one is found.
  ASSERT_TRUE(b.server().store->Delete(first).ok());
  // Only trashed records go, so the second copy survives. The product list shrinks from two
  // records to one, which is below the count already indexed, so the next look-up rebuilds the
  // index.
  b.server().store->EmptyTrashScoped(Scope{"alice", false});
  EXPECT_EQ(idOf(submit(b, kFull)), idOf(second));
}

TEST(IntakeRefresh, FullAndShallowRefresh) {
  // The two placeholders are filled in per case. Models, variations, category name, path and attrs
  // are left out, so the test also shows what a refresh does with absent members.
  const std::string kRefresh = R"({"source":{"platform":"shopee","itemId":"42","link":"","shopName":"S2"},
    "name":"Mug 2","price":20,"currency":"USD","stock":%STOCK%,%SHALLOW% "categoryId":"","brand":"",
    "description":"D2","images":["n1"],"video":"v2"})";
  // The stored stock is 7 before each refresh. A shallow refresh takes the stock only when it is
  // above 0, so 0 keeps 7 and 3 replaces it. A full refresh writes the value as sent, so there 0
  // really becomes 0.
  struct Case {
    const char* name;
    bool shallow;
    int stock;
    int64_t wantStock;
    bool keepsListing;  // description, images, video, variations, models
  } cases[] = {
      {"shallow, stock 0", true, 0, 7, true},
      {"shallow, stock above 0", true, 3, 3, true},
      {"full, stock 0", false, 0, 0, false},
  };
  for (const Case& c : cases) {
    TestBackend b;
    std::string folder = folderOf(b, "alice");
    std::string id = idOf(submit(b, filedIn(kFull, R"("f1")", '"' + folder + '"')));
    std::string body = kRefresh;
    // The lengths 7 and 9 are those of the placeholders %STOCK% and %SHALLOW%. The shallow text
    // brings its own comma, so leaving it out still gives valid JSON.
    body.replace(body.find("%STOCK%"), 7, std::to_string(c.stock));
    body.replace(body.find("%SHALLOW%"), 9, c.shallow ? R"("shallow":true,)" : "");
    json::Value a = submit(b, body);
    EXPECT_EQ(a["updated"], true) << c.name;
    Product p = stored(b, id);
    EXPECT_EQ(p.name, "Mug 2") << c.name;
    EXPECT_EQ(p.price, 20) << c.name;
    EXPECT_EQ(p.currency, "USD") << c.name;
    // Link and shop name are overwritten without a check for empty text, unlike category and
    // brand, so the empty link replaces "L1" even in a shallow refresh.
    EXPECT_EQ(p.source.link, "") << c.name;
    EXPECT_EQ(p.source.shopName, "S2") << c.name;
    EXPECT_EQ(p.stock, c.wantStock) << c.name;
    // Empty texts and absent lists never clear the category members.
    EXPECT_EQ(p.attributes.categoryId, "100") << c.name;
    EXPECT_EQ(p.attributes.brand, "B1") << c.name;
    EXPECT_EQ(p.attributes.categoryPath, (std::vector<std::string>{"Home", "Kitchen"})) << c.name;
    EXPECT_EQ(p.attributes.attrs, (std::map<std::string, std::string>{{"k", "v"}})) << c.name;
    EXPECT_EQ(p.folderId, folder) << c.name;
    if (c.keepsListing) {
      EXPECT_EQ(p.description, "D1") << c.name;
      EXPECT_EQ(p.images, (std::vector<std::string>{"i1", "i2"})) << c.name;
      EXPECT_EQ(p.video, "v1") << c.name;
      ASSERT_TRUE(p.models.has_value()) << c.name;
      EXPECT_EQ(p.models->size(), 1u) << c.name;
      ASSERT_TRUE(p.variations.has_value()) << c.name;
      EXPECT_EQ(p.variations->size(), 1u) << c.name;
    } else {
      EXPECT_EQ(p.description, "D2") << c.name;
      EXPECT_EQ(p.images, (std::vector<std::string>{"n1"})) << c.name;
      EXPECT_EQ(p.video, "v2") << c.name;
      // A full refresh assigns the absent list as it is, and the copy from Get may show an empty
      // list as null, so both forms count as cleared.
      EXPECT_TRUE(!p.models || p.models->empty()) << c.name;
      EXPECT_TRUE(!p.variations || p.variations->empty()) << c.name;
    }
  }
}

TEST(IntakeRefresh, TakesNonEmptyCategoryAndEmptyName) {
  TestBackend b;
  std::string id = idOf(submit(b, kFull));
  std::string folder = folderOf(b, "alice");
  // The body names no platform, so it becomes "shopee" and matches the copy made from kFull. The
  // copy was unfiled until now, and the refresh moves it into the folder created after it.
  submit(b, filedIn(R"({"source":{"itemId":"42"},"name":"","categoryId":"200","categoryPath":["A"],"attrs":{"x":"y"},
    "folderId":"f2","brand":"B2","categoryName":"C2"})",
                    R"("f2")", '"' + folder + '"'));
  Product p = stored(b, id);
  // An empty name is accepted because the item id is present, and a refresh copies the name
  // unconditionally, so "Mug" is lost.
  EXPECT_EQ(p.name, "");
  EXPECT_EQ(p.attributes.categoryId, "200");
  EXPECT_EQ(p.attributes.categoryName, "C2");
  EXPECT_EQ(p.attributes.brand, "B2");
  EXPECT_EQ(p.attributes.categoryPath, std::vector<std::string>{"A"});
  EXPECT_EQ(p.attributes.attrs, (std::map<std::string, std::string>{{"x", "y"}}));
  EXPECT_EQ(p.folderId, folder);
}

TEST(IntakeRefresh, KeepsStatusAndMembersTheIntakeDoesNotOwn) {
  // refresh() sets a status only where the stored one is empty, so a product that has moved on
  // from "collected" must not fall back when its item is collected again.
  for (const char* status : {"optimized", "ready", "uploaded"}) {
    TestBackend b;
    std::string id = idOf(submit(b, kFull));
    Store& s = *b.server().store;
    // Gives the record values that refresh() does not assign, through the same Edit call that the
    // intake uses for its write.
    Result<Product> edited = s.Edit(id, EditSpec{Scope{"alice", false}}, [&](Product& p) {
      p.status = status;
      p.imagesReplaced = true;
      p.riskApproval = "approved-key";
      p.attributes.condition = "used";
      p.logistics.reset();  // no channel: the refresh brings the defaults back
      return Status::OK();
    });
    ASSERT_TRUE(edited.ok());
    std::string createdAt = edited->createdAt;
    EXPECT_EQ(submit(b, kFull)["updated"], true);
    Product p = stored(b, id);
    EXPECT_EQ(p.status, status);
    EXPECT_TRUE(p.imagesReplaced) << status;
    EXPECT_EQ(p.riskApproval, "approved-key") << status;
    EXPECT_EQ(p.attributes.condition, "used") << status;
    EXPECT_EQ(p.createdAt, createdAt) << status;
    ASSERT_TRUE(p.logistics.has_value()) << status;
    EXPECT_EQ(json::marshalOrEmpty(*p.logistics), json::marshalOrEmpty(b.server().settings->DefaultLogisticsCopy()));
  }
}

// Find and write happen under one hold of the collection lock. Without it, several threads could
// each see no earlier copy and each add a product.
TEST(IntakeRefresh, ConcurrentSubmissionsOfOneItemMakeOneProduct) {
  TestBackend b;
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  // The vector already has its eight elements, so each thread writes its own slot and nothing is
  // reallocated. The index is captured by value because the loop goes on changing it; the threads
  // are joined before the ids are read.
  for (size_t i = 0; i < ids.size(); ++i) threads.emplace_back([&, i] { ids[i] = idOf(submit(b, kFull)); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(b.server().store->Count(), 1u);
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
}

// Another request changes the earlier copy between the look-up and the
// refresh. The refresh must land (on that copy or on a new product) or be
// answered as an error; answered as saved and dropped is the fault.
std::atomic<int> gInterleaved{0};

// Swaps the seam in for one test and back out.
struct AfterLookup {
  // The hook is held process-wide, so the previous one is remembered here and put back by the
  // destructor, even when a failed ASSERT leaves the test early. It is a plain function without
  // captures, which is why the run counter is a global; it starts from 0 for each use.
  explicit AfterLookup(intake_seam::AfterLookupFn fn) : old(intake_seam::exchangeAfterLookup(fn)) { gInterleaved = 0; }
  ~AfterLookup() { intake_seam::exchangeAfterLookup(old); }
  intake_seam::AfterLookupFn old;
};

TEST(IntakeRefresh, ARefreshRacingATrashLandsOrFails) {
  const std::string kRefresh = R"({"source":{"platform":"shopee","itemId":"42"},"name":"Mug 2"})";
  // In the first and third case the edit finds no live copy, so the loop looks again, finds none
  // and adds a new product. In the second the copy is live again before the edit, so the refresh
  // lands on it at the first attempt.
  struct Case {
    const char* name;
    intake_seam::AfterLookupFn between;  // runs once
    bool sameProduct;                    // the refresh lands on the earlier copy
  } cases[] = {
      {"trashed",
       [](Store& s, const std::string& id) {
         if (gInterleaved++ == 0) s.Delete(id);
       },
       false},
      {"trashed and restored",
       [](Store& s, const std::string& id) {
         // The comma operator puts both calls under the one condition.
         if (gInterleaved++ == 0) s.Delete(id), s.RestoreTrash(id);
       },
       true},
      {"removed for good",
       [](Store& s, const std::string& id) {
         if (gInterleaved++ == 0) s.Delete(id), s.EmptyTrashScoped(Scope{"", true});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBackend b;
    std::string first = idOf(submit(b, kFull));
    // Installed after the first submission, so the counter covers the refresh alone.
    AfterLookup seam(c.between);
    json::Value a = submit(b, kRefresh);
    // One run in each case: the hook is called only after a look-up that found a copy, and a
    // second look-up here finds nothing.
    EXPECT_EQ(gInterleaved, 1);
    EXPECT_EQ(a["updated"], c.sameProduct) << json::marshalOrEmpty(a);
    EXPECT_EQ(idOf(a) == first, c.sameProduct);
    // Whichever product was answered, the new name must really be stored under its id.
    EXPECT_EQ(stored(b, idOf(a)).name, "Mug 2");
  }
}

TEST(IntakeRefresh, ARefreshThatKeepsLosingItsCopyIsAnError) {
  TestBackend b;
  // Copies of one item beside each other: each trashed copy makes the next one the earlier copy.
  std::vector<std::string> copies;
  // Trashing each copy at once makes the next submission add another instead of refreshing. Eight
  // copies are more than the four attempts saveCollection makes, so there is still a live one to
  // find on each attempt.
  for (int i = 0; i < 8; ++i) {
    copies.push_back(idOf(submit(b, kFull)));
    ASSERT_TRUE(b.server().store->Delete(copies.back()).ok());
  }
  for (const std::string& id : copies) ASSERT_TRUE(b.server().store->RestoreTrash(id).ok());
  AfterLookup seam([](Store& s, const std::string& id) {
    ++gInterleaved;
    // Runs between look-up and edit, so each attempt loses the copy it has just found.
    s.Delete(id);
  });
  net::Response res = b.call("POST", kPath, kFull, kMemberToken);
  // Both outcomes are honest answers, so the test does not depend on the exact limit. With four
  // attempts and eight copies the loop gives up after trashing four and answers 409; the other
  // branch would need more attempts than there are copies.
  if (res.status == 200) {
    // Landed on a new product after every copy was gone.
    json::Value a = parsed(res.body);
    EXPECT_EQ(a["updated"], false);
    EXPECT_EQ(stored(b, idOf(a)).name, "Mug");
  } else {
    EXPECT_EQ(res.status, 409) << res.body;
    EXPECT_TRUE(parsed(res.body)["error"].is_string()) << res.body;
  }
  // More than one run shows that a lost copy led to another look-up rather than to an immediate
  // refusal.
  EXPECT_GT(gInterleaved, 1);
}

// --- the target folder ---

TEST(IntakeFolder, KeepsOnlyAFolderTheCallerMayUse) {
  // Must match the handler's wording for a new product; each case submits into an empty store, so
  // the wording for a refreshed copy cannot occur here.
  const std::string kNew = "目标文件夹不存在或无权使用，商品已存入未分类";
  // A refused folder does not refuse the product: the handler clears the id, saves the product
  // unfiled and adds a warning. An administrator may use a member's folder but not the reverse,
  // and for an unknown id the role makes no difference.
  struct Case {
    const char* name;
    const char* folderOwner;  // null: an id no folder has
    const char* token;
    bool kept;
  } cases[] = {
      {"own folder", "alice", kMemberToken, true},
      {"another member's folder", "bob", kMemberToken, false},
      {"an administrator's folder, for a member", "admin", kMemberToken, false},
      {"a member's folder, for an administrator", "alice", kAdminToken, true},
      {"no such folder", nullptr, kMemberToken, false},
      {"no such folder, for an administrator", nullptr, kAdminToken, false},
  };
  for (const Case& c : cases) {
    TestBackend b;
    b.server().users->SetToken("bob", kBobToken, false, 0);
    std::string folder = c.folderOwner ? folderOf(b, c.folderOwner) : "no-such-folder";
    json::Value a = submit(b, filedIn(kFull, R"("f1")", '"' + folder + '"'), c.token);
    Product p = stored(b, idOf(a));
    EXPECT_EQ(p.folderId, c.kept ? folder : "") << c.name;
    if (c.kept) {
      EXPECT_TRUE(a["collectionIssues"].is_null()) << c.name << " " << json::marshalOrEmpty(a);
      continue;
    }
    ASSERT_TRUE(a["collectionIssues"].is_array()) << c.name << " " << json::marshalOrEmpty(a);
    // The texts of kFull give no findings, so the folder warning stands alone.
    ASSERT_EQ(a["collectionIssues"].size(), 1u) << c.name;
    EXPECT_EQ(a["collectionIssues"][0]["level"], "warn") << c.name;
    EXPECT_EQ(a["collectionIssues"][0]["message"], kNew) << c.name;
  }
}

TEST(IntakeFolder, ARefusedFolderLeavesACopyWhereItWasAndJoinsTheFindings) {
  TestBackend b;
  b.server().users->SetToken("bob", kBobToken, false, 0);
  std::string own = folderOf(b, "alice");
  std::string bobs = folderOf(b, "bob");
  // This name yields findings on this platform, so the second answer has to carry them together
  // with the folder warning.
  const std::string pdd = R"({"source":{"platform":"pdd","itemId":"9"},"name":"电子烟 套装","folderId":"f1"})";
  json::Value first = submit(b, filedIn(pdd, R"("f1")", '"' + own + '"'));
  ASSERT_TRUE(first["collectionIssues"].is_array());
  size_t findings = first["collectionIssues"].size();
  // Without at least one finding the test could not show that the warning is added to the list
  // rather than replacing it.
  ASSERT_GT(findings, 0u);

  json::Value again = submit(b, filedIn(pdd, R"("f1")", '"' + bobs + '"'));
  EXPECT_EQ(again["updated"], true);
  // The refused id is emptied before the save, and a refresh leaves the folder alone when the id
  // is empty.
  EXPECT_EQ(stored(b, idOf(first)).folderId, own);
  ASSERT_TRUE(again["collectionIssues"].is_array()) << json::marshalOrEmpty(again);
  // Collecting the same name again must not add findings, so the only extra entry is the folder
  // warning. It is appended last, which makes `findings` its index.
  ASSERT_EQ(again["collectionIssues"].size(), findings + 1) << json::marshalOrEmpty(again);
  const json::Value& last = again["collectionIssues"][findings];
  EXPECT_EQ(last["level"], "warn");
  EXPECT_EQ(last["message"], "目标文件夹不存在或无权使用，商品仍在原文件夹");
}

// --- findings over the collected texts ---

TEST(IntakeFindings, PinduoduoTextsAreScreened) {
  TestBackend b;
  const std::string body = R"({"source":{"platform":"PDD","itemId":"9"},"name":"电子烟 套装"})";
  json::Value a = submit(b, body);
  ASSERT_TRUE(a["collectionIssues"].is_array()) << json::marshalOrEmpty(a);
  ASSERT_GT(a["collectionIssues"].size(), 0u);
  for (const json::Value& is : a["collectionIssues"]) {
    EXPECT_TRUE(is["message"].get<std::string>().starts_with("采集原文 · ")) << json::marshalOrEmpty(is);
    EXPECT_EQ(is["field"], "source");
  }
  Product p = stored(b, idOf(a));
  ASSERT_TRUE(p.collectedRisk.has_value());
  EXPECT_FALSE(p.collectedRisk->fields.empty());

  // A refresh merges the stored review with the fresh one.
  json::Value again = submit(b, R"({"source":{"platform":"pdd","itemId":"9"},"name":"不锈钢水杯"})");
  EXPECT_EQ(again["updated"], true);
  ASSERT_TRUE(again["collectionIssues"].is_array()) << json::marshalOrEmpty(again);
  Product merged = stored(b, idOf(a));
  ASSERT_TRUE(merged.collectedRisk.has_value());
  // The merged review keeps the earlier fields and adds the new name, so it must be strictly
  // larger than before.
  EXPECT_GT(merged.collectedRisk->fields.size(), p.collectedRisk->fields.size());
}

TEST(IntakeFindings, CleanPinduoduoAndOtherPlatformsAnswerNull) {
  TestBackend b;
  EXPECT_TRUE(
      submit(b, R"({"source":{"platform":"pdd","itemId":"1"},"name":"不锈钢水杯"})")["collectionIssues"].is_null());
  // Without a platform the item counts as "shopee", and the name goes unreported although the same
  // word leads to findings on "pdd".
  EXPECT_TRUE(submit(b, R"({"source":{"itemId":"2"},"name":"电子烟"})")["collectionIssues"].is_null());
}

}  // namespace
}  // namespace kelo
