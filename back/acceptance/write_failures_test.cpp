// Routes that change data while their store file cannot be written: each
// answers the failed write with its own status and text (never a 4xx, never a
// success), keeps the change in memory or takes it back as its route says, and
// the first change after the fault is gone writes everything.
// The faults: a folder in place of the file's ".tmp" (root ignores chmod), or
// a failing flush of a journal that is kept open.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "back/accounts/points.h"
#include "back/accounts/shopee_session.h"
#include "back/accounts/user_ai.h"
#include "back/accounts/users.h"
#include "back/collect/collect_tasks.h"
#include "back/frame/config.h"
#include "back/frame/settings.h"
#include "back/images/gen_tasks.h"
#include "back/library/folders.h"
#include "back/library/store.h"
#include "back/testing/sync_fault.h"
#include "back/testing/test_backend.h"
#include "back/upload/pairing.h"
#include "common/base/files.h"
#include "common/base/timeparse.h"
#include "common/catalog/tw_catalog.h"
#include "common/testing/log_capture.h"

namespace kelo {
namespace {

using testing::kAdminToken;
using testing::kMemberToken;
using testing::LogCapture;
using testing::parsed;
using testing::TempDir;
using testing::TestBackend;

// Makes every write of the file fail until mended.
class BrokenFile {
 public:
  // A folder under the temporary name cannot be opened as a file for writing, so the replace stops
  // before it touches the real file, whose old content stays readable.
  BrokenFile(const TestBackend& b, const std::string& name) : tmp_(b.dataFile(name) + ".tmp") {
    std::filesystem::create_directory(tmp_);
  }
  ~BrokenFile() { mend(); }
  // May run twice, by hand and from the destructor: removing a path that is already gone is no
  // error, and the `error_code` form reports other failures without throwing.
  void mend() {
    std::error_code ec;
    std::filesystem::remove(tmp_, ec);
  }

 private:
  std::string tmp_;
};

// How a store file's writes are made to fail.
enum class Seam {
  kTempInTheWay,  // a folder where the atomic replace puts its ".tmp"
  kJournalFlush,  // every flush of the open journal fails (EIO)
};

// Makes every write of a store file fail while it lives.
class FailingFile {
 public:
  // Exactly one of the two members is filled. The flush fault is given the bare file name, the
  // folder fault also needs the backend to find the data folder.
  FailingFile(const TestBackend& b, const std::string& name, Seam seam) {
    if (seam == Seam::kJournalFlush)
      sync_.emplace(name);
    else
      tmp_.emplace(b, name);
  }
  // Chooses by suffix: "products.journal" gets the flush fault, "products.json" the folder in
  // place of its ".tmp".
  FailingFile(const TestBackend& b, const std::string& name)
      : FailingFile(b, name, name.ends_with(".journal") ? Seam::kJournalFlush : Seam::kTempInTheWay) {}

 private:
  std::optional<BrokenFile> tmp_;
  std::optional<testing::SyncFault> sync_;
};

// The name goes into the JSON as it stands, so it must not need escaping. The id is looked for at
// the top level and then under "product"; an answer with neither gives an empty string.
std::string createNamedProduct(TestBackend& b, const std::string& name) {
  net::Response res = b.call("POST", "/api/v1/products", R"({"name":")" + name + R"("})", kMemberToken);
  EXPECT_EQ(res.status, 200) << res.body;
  json::Value v = parsed(res.body);
  if (v.is_object() && v.contains("id") && v["id"].is_string()) return v["id"].get<std::string>();
  if (v.is_object() && v.contains("product") && v["product"].contains("id")) return v["product"]["id"];
  return "";
}

// What the stores hold, read alike from the running server and from a copy of
// its data folder opened as a restart would.
struct Holdings {
  // The stores are references, so a copy of this struct is still a view of the same stores and is
  // valid while their owner lives. The configuration alone is a copy of its own.
  Store& store;
  const UserStore& users;
  const UserPointsStore& points;
  const CollectTaskStore& tasks;
  const PairingStore& pairings;
  const UserAIStore& userAI;
  const ShopeeSessionStore& sessions;
  const Settings& settings;
  ServerConfig cfg;
};

// The data folder as a restart would load it, copied at construction.
class Restarted {
 public:
  // The copy freezes the files at this moment. Made while a fault is in force, it keeps what
  // reached the disk before, whatever the running server writes later.
  explicit Restarted(const TestBackend& b) {
    std::filesystem::copy(b.flags().data, dir_.file("copy"), std::filesystem::copy_options::recursive);
  }
  // Opens the copy; call once the fault is mended (opening writes nothing the
  // fault could catch, but the points store rewrites its file when it closes).
  Holdings open() {
    const std::string dir = dir_.file("copy");
    StoreOptions o;
    // An empty list is set, rather than the option left unset, so no load migration alters the
    // copy before it is compared.
    o.migrations = std::vector<LoadMigration>{};
    store_ = Store::NewStore(dir, o).value();
    users_ = UserStore::Open(dir).value();
    points_ = UserPointsStore::NewUserPointsStore(dir).value();
    tasks_ = CollectTaskStore::NewCollectTaskStore(dir).value();
    pairings_ = PairingStore::NewPairingStore(dir).value();
    userAI_ = UserAIStore::NewUserAIStore(dir).value();
    sessions_ = ShopeeSessionStore::NewShopeeSessionStore(dir).value();
    settings_ = Settings::NewSettings(dir);
    // Filled by position, so the order must follow the fields of `Holdings`. The references point
    // into this object: it must outlive the result, and a second `open()` would replace the stores
    // an earlier result refers to.
    return {*store_,    *users_,    *points_,
            *tasks_,    *pairings_, *userAI_,
            *sessions_, *settings_, loadServerConfig(dir + "/config.json")};
  }

 private:
  TempDir dir_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<UserStore> users_;
  std::unique_ptr<UserPointsStore> points_;
  std::unique_ptr<CollectTaskStore> tasks_;
  std::unique_ptr<PairingStore> pairings_;
  std::unique_ptr<UserAIStore> userAI_;
  std::unique_ptr<ShopeeSessionStore> sessions_;
  std::unique_ptr<Settings> settings_;
};

// Hands out the server's own stores, not copies, so a check sees the memory state at the time it
// reads, and the backend must outlive the result.
Holdings live(TestBackend& b) {
  Server& s = b.server();
  ServerConfig cfg;
  {
    // The configuration is copied under its mutex, since a request may replace it on another
    // thread; the lock is released before the other fields are gathered.
    std::lock_guard<std::mutex> lock(s.cfgMu);
    cfg = s.cfg;
  }
  return {*s.store,  *s.users,          *s.userPoints, *s.collectTasks, *s.pairings,
          *s.userAI, *s.shopeeSessions, *s.settings,   std::move(cfg)};
}

// Sorting makes the text independent of the order in which a store lists its entries: {"b", "a"}
// gives "a,b", and an empty list gives an empty string.
std::string joined(std::vector<std::string> parts) {
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// alice's live products whose names start with `prefix`, as "name:status".
std::string productsNamed(Store& s, const std::string& prefix) {
  // The match is by prefix, so the products of one case need names that do not begin alike unless
  // they are meant to be read together, as "new-0" and "new-1" are.
  std::vector<std::string> out;
  for (const Product& p : s.ListScoped({"alice", false}))
    if (p.name.starts_with(prefix)) out.push_back(p.name + ":" + p.status);
  return joined(out);
}

// Goes straight to the store instead of through a route, so a case can start from a status such as
// "uploading" or "failed". The one image is what the watermark case later sees replaced.
std::string addProduct(TestBackend& b, const std::string& name, const std::string& status) {
  Product p;
  p.owner = "alice";
  p.name = name;
  p.status = status;
  p.images = std::vector<std::string>{"/img/g0.jpg"};
  return b.server().store->Add(std::move(p))->id;
}

// The item id decides between the two intake cases: a second submit with the same id refreshes the
// product, a new id adds another one.
net::Response submit(TestBackend& b, const std::string& itemId, const std::string& name) {
  return b.call("POST", "/api/v1/collection/submit",
                R"({"source":{"platform":"shopee","itemId":")" + itemId + R"("},"name":")" + name + R"("})",
                kMemberToken);
}

// An empty `parent` makes a top-level folder. An answer without an id gives an empty string, after
// the status check has already marked the test as failed.
std::string createFolder(TestBackend& b, const std::string& name, const std::string& parent = "") {
  json::Value body = {{"name", name}, {"parentId", parent}};
  net::Response res = b.call("POST", "/api/v1/folders", body.dump(), kMemberToken);
  EXPECT_EQ(res.status, 200) << res.body;
  return parsed(res.body).value("id", "");
}

// alice's folders as "name" (or "name:sub" below another folder).
std::string foldersOf(Holdings h, bool withLevel = false) {
  // With `withLevel` the text also shows the position, so a move is visible although the name
  // stays the same: "child:sub" becomes "child:top".
  std::vector<std::string> names;
  for (const Folder& f : ListFoldersScoped(h.store, {"alice", false}))
    names.push_back(f.name + (withLevel ? (f.parentId.empty() ? ":top" : ":sub") : ""));
  return joined(names);
}

// The first leaf of the official catalog, as a reviewed-category item for a
// product whose review key is `key`.
json::Value categoryItem(const std::string& id, const std::string& key) {
  // The catalog maps a leaf id, held as text, to its full name with "/" between the levels. Taking
  // the first entry keeps the test free of a fixed category.
  const auto& [leafId, name] = *twListingNames().begin();
  std::vector<std::string> path;
  // Splits the name at each slash. "A/B" gives "A" with `slash` at 1, then "B" from position 2
  // with `slash` at npos, which ends the loop; a name without a slash gives one part.
  for (size_t start = 0, slash = 0; slash != std::string::npos; start = slash + 1) {
    slash = name.find('/', start);
    path.push_back(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
  }
  // The request carries the category id as a number, hence the conversion from the catalog's text
  // key.
  return {{"id", id}, {"categoryId", std::stoll(leafId)}, {"path", path}, {"reviewKey", key}};
}

// Every route that changes stored data, its store file failing under it: the
// answer has the route's status and text (a text ending in "：" is followed by
// the write's error) and nothing else; memory keeps the change (or, for a
// charge, takes it back); a restart right after it finds what was answered 200
// before; and the next good write (the second run) carries both runs across a
// restart.
TEST(WriteFailures, EveryChangingRouteAnswersAFailedWriteInItsOwnWordsAndTheNextWriteCarriesIt) {
  // One row of the table. The loop below runs the steps in a fixed order: `arrange`, a check
  // against `before`, `call` with run 0 under the fault, a check against `kept`, then `call` with
  // run 1 and a check against `both`.
  struct Case {
    const char* route;
    const char* file;  // the store file whose write fails
    Seam seam;
    int status;
    std::string text;
    // Sets up the data and may store an id in `id`; the same string is then handed to `call` and
    // `observe`. It is mostly a product, folder or pairing id, but in the worker case it is a task
    // id.
    std::function<void(TestBackend& b, std::string& id)> arrange;
    // Run 0 meets the broken file, run 1 the mended one.
    std::function<net::Response(TestBackend& b, const std::string& id, int run)> call;
    // Puts the state of interest into one string. It takes `Holdings`, so the same function reads
    // the live server and a reopened copy, and the two can be compared with the same expected
    // text.
    std::function<std::string(Holdings h, const std::string& id)> observe;
    // Expected results of `observe`: after `arrange`, after the failed run, and after the good
    // run. Parts are separated by "|", and an empty part means that nothing was found there or the
    // value is empty.
    std::string before, kept, both;
    // What a restart right after the failed run finds, when not `before`.
    std::optional<std::string> between = std::nullopt;
  };
  // These texts end in the full-width colon, which makes the loop compare them as a prefix and
  // demand a cause after them. A text without it must match the whole error.
  const std::string products = "商品的修改已保留，但写入 products.journal 失败，下次修改时会重试：";
  const std::string folders = "文件夹的修改已保留，但写入 folders.json 失败，下次修改文件夹时会重试：";
  const std::string users = "用户的修改已保留，但写入 users.json 失败，下次修改时会重试：";
  const std::string pairings = "店铺绑定的修改已保留，但写入 pairings.json 失败，下次修改时会重试：";
  const Seam journal = Seam::kJournalFlush, tmp = Seam::kTempInTheWay;
  auto nothing = [](TestBackend&, std::string&) {};
  // The second run of the product cases: any product write carries the kept one.
  auto orNext = [](TestBackend& b, int run, const std::function<net::Response()>& first) {
    // Run 1 deliberately does not repeat the first request: it makes an unrelated product "next".
    // If the kept change is then found after a restart, it got there with another change's write.
    return run == 0 ? first() : b.call("POST", "/api/v1/products", R"({"name":"next"})", kMemberToken);
  };
  // `GetAny` also finds trashed products, so "missing" means the product is gone altogether.
  // Example: "ready|next:collected" is the product's status, then the product added by run 1.
  auto statusOf = [](Holdings h, const std::string& id) {
    std::optional<Product> p = h.store.GetAny(id);
    return (p ? p->status : "missing") + "|" + productsNamed(h.store, "next");
  };
  // The second run of the account cases: another account, in the same file.
  auto orNextUser = [](TestBackend& b, int run, const std::function<net::Response()>& first) {
    // Sent with the admin token, so it still works in the cases where run 0 has replaced alice's
    // token or deleted her account.
    return run == 0 ? first()
                    : b.call("POST", "/api/v1/users", R"({"username":"next","password":"secret1"})", kAdminToken);
  };
  // Turns a function of one user into an `observe`: the part before the bar comes from alice, or
  // is "gone" without her, and the part after it shows whether run 1's account exists. So "4|next"
  // is her concurrency and the new account.
  auto aliceAnd = [](const std::function<std::string(const User&)>& f) {
    return [f](Holdings h, const std::string&) {
      std::optional<User> a = h.users.ByName("alice");
      return (a ? f(*a) : std::string("gone")) + "|" + (h.users.ByName("next") ? "next" : "");
    };
  };
  // The same idea for folders: run 1 creates a folder "next", and its write of the file has to
  // bring along the change kept from run 0.
  auto orNextFolder = [](TestBackend& b, int run, const std::function<net::Response()>& first) {
    return run == 0 ? first() : b.call("POST", "/api/v1/folders", R"({"name":"next"})", kMemberToken);
  };
  // Two pairings, because the delete case needs one left to change in run 1 after the first has
  // been removed.
  const std::string pairingId = "0123456789abcdef", otherPairing = "fedcba9876543210";
  auto addPairings = [=](TestBackend& b, std::string& id) {
    id = pairingId;
    // Added directly to the store before the fault exists, so both pairings are on disk and a
    // restart right after the failed run must find them unchanged.
    ASSERT_TRUE(b.server().pairings->Add({.id = pairingId, .username = "alice", .shopName = "shop"}).ok());
    ASSERT_TRUE(b.server().pairings->Add({.id = otherPairing, .username = "alice", .shopName = "other"}).ok());
  };
  // Shared because the lambdas are separate copies: `arrange` fills the item with the key it
  // fetched, and both runs of `call` must send that very item.
  auto sentItem = std::make_shared<json::Value>();
  const Case cases[] = {
      {"intake, a new product", "products.journal", journal, 500, products, nothing,
       [](TestBackend& b, const std::string&, int run) {
         // The run number goes into both the item id and the name, so run 1 adds a second product
         // instead of refreshing the first.
         return submit(b, "n" + std::to_string(run), "new-" + std::to_string(run));
       },
       [](Holdings h, const std::string&) { return productsNamed(h.store, "new-"); }, "", "new-0:collected",
       "new-0:collected,new-1:collected"},
      {"intake, a refresh", "products.journal", journal, 500, products,
       [](TestBackend& b, std::string&) { ASSERT_EQ(submit(b, "r", "old").status, 200); },
       [](TestBackend& b, const std::string&, int run) {
         // Run 1 submits another item, so "refreshed" can reach the disk just by being carried
         // along with "second".
         return run == 0 ? submit(b, "r", "refreshed") : submit(b, "r2", "second");
       },
       [](Holdings h, const std::string&) {
         // The old and the new name are both looked up and joined without a separator. A refresh
         // that added a product instead of renaming would show both of them.
         return productsNamed(h.store, "old") + productsNamed(h.store, "refreshed") + "|" +
                productsNamed(h.store, "second");
       },
       "old:collected|", "refreshed:collected|", "refreshed:collected|second:collected"},
      {"POST /api/v1/products", "products.journal", journal, 500, products, nothing,
       [](TestBackend& b, const std::string&, int run) {
         return b.call("POST", "/api/v1/products", R"({"name":"made-)" + std::to_string(run) + R"("})", kMemberToken);
       },
       [](Holdings h, const std::string&) { return productsNamed(h.store, "made-"); }, "", "made-0:collected",
       "made-0:collected,made-1:collected"},
      {"PUT /api/v1/products/{id}", "products.journal", journal, 500, products,
       [](TestBackend& b, std::string& id) { id = addProduct(b, "edit-me", "collected"); },
       [orNext](TestBackend& b, const std::string& id, int run) {
         // The edit changes only the name, so `observe` reads the name by id; a lookup by name
         // could not tell an edit from a new product.
         return orNext(b, run,
                       [&] { return b.call("PUT", "/api/v1/products/" + id, R"({"name":"edited"})", kMemberToken); });
       },
       [](Holdings h, const std::string& id) {
         std::optional<Product> p = h.store.GetAny(id);
         return (p ? p->name : "missing") + "|" + productsNamed(h.store, "next");
       },
       "edit-me|", "edited|", "edited|next:collected"},
      {"DELETE /api/v1/products/{id}", "products.journal", journal, 500, products,
       [](TestBackend& b, std::string& id) { id = addProduct(b, "doomed", "collected"); },
       [orNext](TestBackend& b, const std::string& id, int run) {
         return orNext(b, run, [&] { return b.call("DELETE", "/api/v1/products/" + id, "", kMemberToken); });
       },
       [](Holdings h, const std::string& id) {
         // Three states are told apart: `Get` finds a live product, `GetAny` also a trashed one,
         // and neither finds one that is gone. The expected "trashed" shows that the delete keeps
         // the record.
         return std::string(h.store.Get(id)      ? "live"
                            : h.store.GetAny(id) ? "trashed"
                                                 : "missing") +
                "|" + productsNamed(h.store, "next");
       },
       "live|", "trashed|", "trashed|next:collected"},
      {"POST /api/v1/products/batch", "products.journal", journal, 500, products,
       [](TestBackend& b, std::string& id) { id = addProduct(b, "batched", "collected"); },
       [orNext](TestBackend& b, const std::string& id, int run) {
         // Sends a batch of one id. The product starts without a description, so the first part
         // goes from empty to "batch-0".
         return orNext(b, run, [&] {
           return b.call("POST", "/api/v1/products/batch", R"({"ids":[")" + id + R"("],"description":"batch-0"})",
                         kMemberToken);
         });
       },
       [](Holdings h, const std::string& id) {
         std::optional<Product> p = h.store.GetAny(id);
         return (p ? p->description : "missing") + "|" + productsNamed(h.store, "next");
       },
       "|", "batch-0|", "batch-0|next:collected"},
      {"POST /api/v1/upload/reset", "products.journal", journal, 500, products,
       [](TestBackend& b, std::string& id) { id = addProduct(b, "queued", "failed"); },
       [orNext](TestBackend& b, const std::string& id, int run) {
         // The product was added as "failed", and the reset moves it to "ready"; that status has
         // to stay in memory although the answer is a 500.
         return orNext(b, run, [&] {
           return b.call("POST", "/api/v1/upload/reset", R"({"ids":[")" + id + R"("]})", kMemberToken);
         });
       },
       statusOf, "failed|", "ready|", "ready|next:collected"},
      {"POST /api/v1/upload/report", "products.journal", journal, 500, products,
       [](TestBackend& b, std::string& id) { id = addProduct(b, "listing", "uploading"); },
       [orNext](TestBackend& b, const std::string& id, int run) {
         // The report moves the product from "uploading" to "uploaded". Until the next good write
         // a restart would still find it as "uploading".
         return orNext(b, run, [&] {
           return b.call("POST", "/api/v1/upload/report",
                         R"({"results":[{"id":")" + id + R"(","status":"uploaded","itemId":"9"}]})", kMemberToken);
         });
       },
       statusOf, "uploading|", "uploaded|", "uploaded|next:collected"},
      // The repairs of the check before listing: a price below half the highest is raised.
      {"POST /api/v1/upload/validate with prepare", "products.journal", journal, 500, "保存修复失败，请重试",
       [](TestBackend& b, std::string& id) {
         // Two models at 10 and 100. The repair lifts the first to 20, so the first part of the
         // expected text goes from "10" to "20" while the second model's price is not looked at.
         id = testing::createProduct(b, R"({"name":"repaired","variations":[{"name":"颜色","options":["红","蓝"]}],)"
                                        R"("models":[{"name":"红","price":10,"stock":1,"tierIndex":[0]},)"
                                        R"({"name":"蓝","price":100,"stock":1,"tierIndex":[1]}]})");
       },
       [orNext](TestBackend& b, const std::string& id, int run) {
         return orNext(b, run, [&] {
           return b.call("POST", "/api/v1/upload/validate", R"({"prepare":true,"ids":[")" + id + R"("]})",
                         kMemberToken);
         });
       },
       [](Holdings h, const std::string& id) {
         std::optional<Product> p = h.store.GetAny(id);
         // The cast to int gives "10" rather than the "10.000000" that `to_string` makes of a
         // floating-point price. A product without models also reads as "missing".
         return (p && p->models ? std::to_string(int((*p->models)[0].price)) : "missing") + "|" +
                productsNamed(h.store, "next");
       },
       "10|", "20|", "20|next:collected"},
      // No results with the 503; the retry of the same items answers ok for
      // the one applied, though its key is outdated by now.
      {"POST /api/v1/products/reviewed-categories", "products.journal", journal, 503, "保存结果暂未确认，请重试",
       [sentItem](TestBackend& b, std::string& id) {
         id = addProduct(b, "reviewed", "collected");
         // The key is fetched here, once and before any change, so run 1 sends the one that was
         // current before run 0 applied the category.
         json::Value got = parsed(b.call("GET", "/api/v1/products/" + id + "?categoryReview=1", "", kMemberToken).body);
         *sentItem = categoryItem(id, got.value("categoryReviewKey", ""));
       },
       [sentItem](TestBackend& b, const std::string&, int run) {
         json::Value body = {{"items", json::Value::array({*sentItem})}};
         net::Response res = b.call("POST", "/api/v1/products/reviewed-categories", body.dump(), kMemberToken);
         // A 200 alone would not do, since this route reports on each item separately; the item's
         // own "ok" must be true as well.
         if (run == 1) {
           EXPECT_EQ(parsed(res.body)["results"][0].value("ok", false), true) << res.body;
         }
         return res;
       },
       [](Holdings h, const std::string& id) {
         std::optional<Product> p = h.store.GetAny(id);
         // The name is the same for `kept` and `both`, because run 1 repeats the item. What
         // changes is the disk: empty right after the fault, filled after the retry.
         return p ? p->attributes.categoryName : "missing";
       },
       "", twListingNames().begin()->second, twListingNames().begin()->second},
      {"POST /api/v1/products/{id}/risk-ai", "products.journal", journal, 500, products,
       [](TestBackend& b, std::string& id) { id = addProduct(b, "screened", "collected"); },
       [orNext](TestBackend& b, const std::string& id, int run) {
         // The token is fetched inside the first run, immediately before it is sent back, so it
         // belongs to the product as it is at that moment. Run 1 skips this and adds "next".
         return orNext(b, run, [&] {
           json::Value review =
               parsed(b.call("GET", "/api/v1/products/" + id + "?riskReview=1", "", kMemberToken).body);
           json::Value body = {{"token", review["riskToken"]}, {"state", "pass"}};
           return b.call("POST", "/api/v1/products/" + id + "/risk-ai", body.dump(), kMemberToken);
         });
       },
       [](Holdings h, const std::string& id) {
         std::optional<Product> p = h.store.GetAny(id);
         return std::string(p && p->cloudRisk ? p->cloudRisk->state : "none") + "|" + productsNamed(h.store, "next");
       },
       "none|", "pass|", "pass|next:collected"},
      {"POST /api/v1/products/{id}/watermark-url", "products.journal", journal, 500, products,
       [](TestBackend& b, std::string& id) { id = addProduct(b, "marked", "collected"); },
       [orNext](TestBackend& b, const std::string& id, int run) {
         // The "cover" slot is the first image: "/img/g0.jpg" is replaced by
         // "/generated/x.wm.jpg", which `observe` reads at index 0.
         return orNext(b, run, [&] {
           return b.call("POST", "/api/v1/products/" + id + "/watermark-url",
                         R"({"items":[{"slot":"cover","url":"/generated/x.wm.jpg"}]})", kMemberToken);
         });
       },
       [](Holdings h, const std::string& id) {
         std::optional<Product> p = h.store.GetAny(id);
         return (p ? (*p->images)[0] : "missing") + "|" + productsNamed(h.store, "next");
       },
       "/img/g0.jpg|", "/generated/x.wm.jpg|", "/generated/x.wm.jpg|next:collected"},
      {"POST /api/v1/worker/task/{id}/done", "products.journal", journal, 500, products,
       [](TestBackend& b, std::string& id) {
         // The balance starts at 1000 and the one finished image costs 10, which gives the 990
         // expected below.
         ASSERT_TRUE(b.server().userPoints->Adjust("alice", 1000, 10).ok());
         GenTask t;
         t.owner = "alice";
         // The product must exist first, since the task refers to it by id and the finished image
         // is written back to it.
         t.productId = addProduct(b, "optimised", "collected");
         t.slots.push_back({"cover", "白底图", {"/generated/src.png"}});
         t.model = "gpt-image-2";
         t.size = "1024x1024";
         t.concurrency = 1;
         const std::string task = b.server().genTasks->Enqueue(std::move(t));
         // The claim goes through the route with alice's token, as her worker would do it, and
         // before the fault begins, so the failure hits the report alone.
         ASSERT_EQ(b.call("POST", "/api/v1/worker/task/" + task + "/claim", "", kMemberToken).status, 200);
         // This is the task's id, not the product's, which is why `observe` has to look for the
         // product by its name.
         id = task;
       },
       // The report again: the task stayed open, and it is charged once.
       [](TestBackend& b, const std::string& id, int) {
         // Both runs send the identical report. With the second charge left out, the balance stays
         // at 990; a repeated charge would show as 980.
         return b.call("POST", "/api/v1/worker/task/" + id + "/done",
                       R"({"results":{"cover":"/generated/p_cover.png"}})", kMemberToken);
       },
       [](Holdings h, const std::string&) {
         // Shows the image and the balance together, as the two live in different files: the
         // products journal fails here while the points are written, which gives "none|990" after
         // a restart.
         for (const Product& p : h.store.ListScoped({"alice", false}))
           if (p.name == "optimised")
             return (p.optimized.cover.empty() ? "none" : p.optimized.cover) + "|" +
                    std::to_string(h.points.Get("alice").points);
         return std::string("missing");
       },
       "none|1000", "/generated/p_cover.png|990", "/generated/p_cover.png|990",
       // The charge was written before the write-back failed.
       "none|990"},
      {"POST /api/v1/folders", "folders.json", tmp, 500, folders, nothing,
       [](TestBackend& b, const std::string&, int run) {
         // Each run makes its own folder, so after the good write the text must list both:
         // "folder-0,folder-1".
         return b.call("POST", "/api/v1/folders", R"({"name":"folder-)" + std::to_string(run) + R"("})", kMemberToken);
       },
       [](Holdings h, const std::string&) { return foldersOf(h); }, "", "folder-0", "folder-0,folder-1"},
      {"PUT /api/v1/folders/{id}", "folders.json", tmp, 500, folders,
       [](TestBackend& b, std::string& id) { id = createFolder(b, "old"); },
       [orNextFolder](TestBackend& b, const std::string& id, int run) {
         // The renamed folder replaces "old" in the list, and run 1 adds "next"; the result is
         // sorted, hence "next,renamed".
         return orNextFolder(
             b, run, [&] { return b.call("PUT", "/api/v1/folders/" + id, R"({"name":"renamed"})", kMemberToken); });
       },
       [](Holdings h, const std::string&) { return foldersOf(h); }, "old", "renamed", "next,renamed"},
      {"PUT /api/v1/folders/{id}/move", "folders.json", tmp, 500, folders,
       [](TestBackend& b, std::string& id) { id = createFolder(b, "child", createFolder(b, "parent")); },
       [orNextFolder](TestBackend& b, const std::string& id, int run) {
         // An empty parent id moves the folder to the top level, so "child:sub" becomes
         // "child:top" while its former parent stays where it was.
         return orNextFolder(b, run, [&] {
           return b.call("PUT", "/api/v1/folders/" + id + "/move", R"({"parentId":""})", kMemberToken);
         });
       },
       [](Holdings h, const std::string&) { return foldersOf(h, true); }, "child:sub,parent:top",
       "child:top,parent:top", "child:top,next:top,parent:top"},
      {"DELETE /api/v1/folders/{id}", "folders.json", tmp, 500, folders,
       [](TestBackend& b, std::string& id) { id = createFolder(b, "doomed"); },
       [orNextFolder](TestBackend& b, const std::string& id, int run) {
         // In memory the list is empty after run 0, but a restart from the copy still finds
         // "doomed", since the file was not replaced.
         return orNextFolder(b, run, [&] { return b.call("DELETE", "/api/v1/folders/" + id, "", kMemberToken); });
       },
       [](Holdings h, const std::string&) { return foldersOf(h); }, "doomed", "", "next"},
      // The account stays in memory; the answer is the kept-change text.
      {"POST /api/v1/users", "users.json", tmp, 500, users, nothing,
       [](TestBackend& b, const std::string&, int run) {
         // Two different names: a second request for "user0" would meet the account that run 0
         // left in memory.
         return b.call("POST", "/api/v1/users",
                       R"({"username":"user)" + std::to_string(run) + R"(","password":"secret1"})", kAdminToken);
       },
       [](Holdings h, const std::string&) {
         // Asks for the two accounts by name rather than listing them all, so the accounts the
         // backend starts with do not enter the text.
         return std::string(h.users.ByName("user0") ? "user0" : "") + "|" + (h.users.ByName("user1") ? "user1" : "");
       },
       "|", "user0|", "user0|user1"},
      {"PUT /api/v1/users/{name}/concurrency", "users.json", tmp, 500, users, nothing,
       [orNextUser](TestBackend& b, const std::string&, int run) {
         // Alice starts at 0. The 4 set in run 0 must survive a restart after run 1, although run
         // 1 only adds another account.
         return orNextUser(
             b, run, [&] { return b.call("PUT", "/api/v1/users/alice/concurrency", R"({"maxConc":4})", kAdminToken); });
       },
       aliceAnd([](const User& u) { return std::to_string(u.maxConc); }), "0|", "4|", "4|next"},
      {"PUT /api/v1/users/{name}/password", "users.json", tmp, 500, users, nothing,
       [orNextUser](TestBackend& b, const std::string&, int run) {
         // Only the presence of a hash is compared: alice starts without a password, so "none"
         // turning into "set" is enough to show the change.
         return orNextUser(b, run, [&] {
           return b.call("PUT", "/api/v1/users/alice/password", R"({"password":"abcdef"})", kAdminToken);
         });
       },
       aliceAnd([](const User& u) { return std::string(u.passwordHash.empty() ? "none" : "set"); }), "none|", "set|",
       "set|next"},
      {"PUT /api/v1/users/{name}/token", "users.json", tmp, 500, users, nothing,
       [orNextUser](TestBackend& b, const std::string&, int run) {
         // The new token is not known to the test, so `observe` merely checks whether alice's
         // token still equals the one she started with.
         return orNextUser(b, run, [&] { return b.call("PUT", "/api/v1/users/alice/token", "", kAdminToken); });
       },
       aliceAnd([](const User& u) { return std::string(u.token == kMemberToken ? "old" : "new"); }), "old|", "new|",
       "new|next"},
      // The account is gone from memory, so what it owned goes with it at once.
      {"DELETE /api/v1/users/{name}", "users.json", tmp, 500, users,
       [](TestBackend& b, std::string&) { ASSERT_TRUE(b.server().collectTasks->Put("alice", "shopee", {{}}).ok()); },
       [orNextUser](TestBackend& b, const std::string&, int run) {
         // Two files are involved: users.json fails, while the removal of her collect tasks goes
         // to a file that can be written.
         return orNextUser(b, run, [&] { return b.call("DELETE", "/api/v1/users/alice", "", kAdminToken); });
       },
       [](Holdings h, const std::string&) {
         // The parts are the account, the number of its tasks and the next account. A restart
         // after the failed run gives "alice|0|": she is back from the old users.json, but her
         // tasks are already gone from disk.
         return std::string(h.users.ByName("alice") ? "alice" : "gone") + "|" +
                std::to_string(h.tasks.Get("alice", "shopee").size()) + "|" + (h.users.ByName("next") ? "next" : "");
       },
       "alice|1|", "gone|0|", "gone|0|next", "alice|0|"},
      {"POST /api/v1/worker/register", "users.json", tmp, 500, users, nothing,
       [orNextUser](TestBackend& b, const std::string&, int run) {
         // The member registers the address under her own token, and it is stored in her account;
         // hence the fault on users.json rather than on a file for workers.
         return orNextUser(b, run, [&] {
           return b.call("POST", "/api/v1/worker/register", R"({"workerBase":"http://localhost:9000"})", kMemberToken);
         });
       },
       aliceAnd([](const User& u) { return u.workerBase; }), "|", "http://localhost:9000|",
       "http://localhost:9000|next"},
      {"PUT /api/v1/config", "config.json", tmp, 500, "保存配置失败：", nothing,
       [](TestBackend& b, const std::string&, int run) {
         // The runs set different fields. "m-0|512x512" therefore proves that run 1 neither lost
         // the model kept in memory nor reset it to the default.
         return b.call("PUT", "/api/v1/config", run == 0 ? R"({"model":"m-0"})" : R"({"size":"512x512"})", kAdminToken);
       },
       [](Holdings h, const std::string&) { return h.cfg.model + "|" + h.cfg.size; }, "gpt-image-2|1024x1024",
       "m-0|1024x1024", "m-0|512x512"},
      {"PUT /api/v1/settings/logistics", "settings.json", tmp, 500, "保存默认物流渠道失败：", nothing,
       [](TestBackend& b, const std::string&, int run) {
         // This request replaces the whole list, so run 1 leaves "run-1" in first place and
         // nothing of "run-0" is expected.
         return b.call(
             "PUT", "/api/v1/settings/logistics",
             R"({"defaultLogistics":[{"channelId":7,"name":"run-)" + std::to_string(run) + R"(","enabled":true}]})",
             kAdminToken);
       },
       [](Holdings h, const std::string&) { return h.settings.DefaultLogisticsCopy().at(0).name; }, "蝦皮店到店",
       "run-0", "run-1"},
      {"PUT /api/v1/users/{name}/ai", "user_ai.json", tmp, 500, "保存 AI 配置失败：", nothing,
       [](TestBackend& b, const std::string&, int run) {
         // As with the server configuration, run 1 leaves the model out: "m-0|s-1" needs the value
         // kept from run 0.
         return b.call("PUT", "/api/v1/users/alice/ai", run == 0 ? R"({"model":"m-0"})" : R"({"size":"s-1"})",
                       kAdminToken);
       },
       [](Holdings h, const std::string&) {
         std::optional<UserAIConfig> o = h.userAI.Get("alice");
         return o ? o->model + "|" + o->size : "none";
       },
       "none", "m-0|", "m-0|s-1"},
      {"PUT /api/v1/users/{name}/points", "user_points.journal", journal, 500, "保存积分失败：", nothing,
       [](TestBackend& b, const std::string&, int run) {
         // The amounts are added up: 0, then 5 in memory after the failed write, then 12. A lost
         // first change would give 7, one applied twice 17.
         return b.call("PUT", "/api/v1/users/alice/points", run == 0 ? R"({"add":5})" : R"({"add":7})", kAdminToken);
       },
       [](Holdings h, const std::string&) { return std::to_string(h.points.Get("alice").points); }, "0", "5", "12"},
      // The charge is taken back, task id and all, so its retry is charged.
      {"POST /api/v1/gen/points/deduct", "user_points.journal", journal, 503, "积分保存失败，请重试",
       [](TestBackend& b, std::string&) { ASSERT_TRUE(b.server().userPoints->Adjust("alice", 50, 0).ok()); },
       [](TestBackend& b, const std::string&, int) {
         // The same task id in both runs. After the refusal the state is "50|0" as before; the
         // retry then takes 10 points and counts one image, "40|1".
         return b.call("POST", "/api/v1/gen/points/deduct", R"({"taskId":"t1","count":1})", kMemberToken);
       },
       [](Holdings h, const std::string&) {
         UserPoints p = h.points.Get("alice");
         return std::to_string(p.points) + "|" + std::to_string(p.totalImages);
       },
       "50|0", "50|0", "40|1"},
      {"POST /api/v1/shopee/session", "shopee_session.json", tmp, 500, "保存会话失败：", nothing,
       [](TestBackend& b, const std::string&, int run) {
         // A new session takes the place of the user's earlier one, so `both` holds just "s-1".
         return b.call("POST", "/api/v1/shopee/session", R"({"spc":"c","shopId":"s-)" + std::to_string(run) + R"("})",
                       kMemberToken);
       },
       [](Holdings h, const std::string&) {
         std::optional<ShopeeSession> s = h.sessions.Get("alice");
         return s ? s->shopId : "none";
       },
       "none", "s-0", "s-1"},
      // The new list stays in memory.
      {"PUT /api/v1/collect/tasks", "collect_tasks.json", tmp, 500, "保存任务失败：", nothing,
       [](TestBackend& b, const std::string&, int run) {
         // The runs use different platforms, because a second list for "shopee" would replace the
         // first and hide whether "kept" had been saved.
         return b.call("PUT", "/api/v1/collect/tasks",
                       run == 0 ? R"({"platform":"shopee","tasks":[{"id":"kept"}]})"
                                : R"({"platform":"pdd","tasks":[{"id":"next"}]})",
                       kMemberToken);
       },
       [](Holdings h, const std::string&) {
         // Reads both platforms into one text, so "kept,next" means that each of the two lists is
         // there.
         std::vector<std::string> ids;
         for (const char* platform : {"shopee", "pdd"})
           for (const CollectTask& t : h.tasks.Get("alice", platform)) ids.push_back(t.id);
         return joined(ids);
       },
       "", "kept", "kept,next"},
      // A server fault, never "no such pairing".
      {"POST /api/v1/pairing/heartbeat", "pairings.json", tmp, 500, pairings, addPairings,
       [](TestBackend& b, const std::string& id, int run) {
         // The closing quote of the id is the first character of the literal chosen by the run.
         // Run 0 changes the shop name and run 1 the account, so "beat|acct" needs both changes on
         // the same pairing.
         return b.call("POST", "/api/v1/pairing/heartbeat",
                       R"({"pairingId":")" + id + (run == 0 ? R"(","shopName":"beat"})" : R"(","account":"acct"})"),
                       kMemberToken);
       },
       [](Holdings h, const std::string& id) {
         std::optional<Pairing> p = h.pairings.Get("alice", id);
         return p ? p->shopName + "|" + p->account : "missing";
       },
       "shop|", "beat|", "beat|acct"},
      {"PUT /api/v1/pairings/{id}", "pairings.json", tmp, 500, pairings, addPairings,
       [](TestBackend& b, const std::string& id, int run) {
         // Run 0 sends just the tag and run 1 just the note; the tag has to be still there after
         // run 1.
         return b.call("PUT", "/api/v1/pairings/" + id, run == 0 ? R"({"tag":"t-0"})" : R"({"note":"n-1"})",
                       kMemberToken);
       },
       [](Holdings h, const std::string& id) {
         std::optional<Pairing> p = h.pairings.Get("alice", id);
         return p ? p->tag + "|" + p->note : "missing";
       },
       "|", "t-0|", "t-0|n-1"},
      {"DELETE /api/v1/pairings/{id}", "pairings.json", tmp, 500, pairings, addPairings,
       [otherPairing](TestBackend& b, const std::string& id, int run) {
         // The deleted pairing can no longer be changed, so run 1 tags the other one, and that
         // write has to carry the deletion to disk.
         return run == 0 ? b.call("DELETE", "/api/v1/pairings/" + id, "", kMemberToken)
                         : b.call("PUT", "/api/v1/pairings/" + otherPairing, R"({"tag":"t-1"})", kMemberToken);
       },
       [otherPairing](Holdings h, const std::string& id) {
         std::optional<Pairing> other = h.pairings.Get("alice", otherPairing);
         // The pairing that was to be deleted comes first, then the other's tag: "gone|t-1" shows
         // the deletion and the later change together.
         return std::string(h.pairings.Get("alice", id) ? "kept" : "gone") + "|" + (other ? other->tag : "missing");
       },
       "kept|", "gone|", "gone|t-1"},
  };
  // Each row gets its own backend and data folder, so neither kept changes nor accounts pass from
  // one case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    // Declared before the backend and so destroyed after it: log lines written while the backend
    // shuts down still fall within the capture.
    LogCapture log;
    TestBackend b;
    std::string id;
    c.arrange(b, id);
    // An ASSERT inside `arrange` only leaves that lambda, so this is where a set-up that went
    // wrong stops the test before the fault is put in place.
    ASSERT_EQ(c.observe(live(b), id), c.before);
    // Declared outside the block because the copy is taken under the fault but opened after it.
    std::optional<Restarted> between;
    {
      FailingFile failing(b, c.file, c.seam);
      net::Response res = c.call(b, id, 0);
      EXPECT_EQ(res.status, c.status) << res.body;
      json::Value v = parsed(res.body);
      // Exactly one member, "error", so an answer that also carried results or the changed object
      // would fail here. The ASSERT also protects the access to `v["error"]` below.
      ASSERT_TRUE(v.is_object() && v.size() == 1 && v.contains("error")) << "the error alone: " << res.body;
      const std::string error = v["error"].get<std::string>();
      // The longer size makes sure that a cause really follows the colon; its wording is left
      // open, as it depends on the fault.
      if (c.text.ends_with("："))
        EXPECT_TRUE(error.starts_with(c.text) && error.size() > c.text.size()) << "with the cause: " << error;
      else
        EXPECT_EQ(error, c.text);
      // Read while the fault still holds, so the value can only come from memory and not from a
      // later write that succeeded.
      EXPECT_EQ(c.observe(live(b), id), c.kept) << "what memory holds";
      // Must happen before the block ends: once the fault is lifted, a good write could reach the
      // files and the copy would no longer show the state right after the failure.
      between.emplace(b);
    }
    // Most rows leave `between` unset, since a failed write leaves the old file and the restart
    // finds `before`. The rows that touch a second file name their own result.
    EXPECT_EQ(c.observe(between->open(), id), c.between.value_or(c.before)) << "a restart right after it";
    // The same backend goes on without a restart, so the change kept in memory from run 0 is still
    // there for this write to carry.
    net::Response res = c.call(b, id, 1);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(c.observe(live(b), id), c.both);
    // A second copy, taken after the good write. Memory and disk are held to the same text, so a
    // change that lives in memory alone fails here.
    Restarted after(b);
    EXPECT_EQ(c.observe(after.open(), id), c.both) << "a restart after the good write";
  }
}

// The health answer stays {"ok":true}; a store write that failed shows beside
// it until the next good write of that file.
TEST(WriteFailures, HealthShowsTheLastFailedStoreWriteUntilTheNextGoodOne) {
  TestBackend b;
  // Checks the status on every call, so a failed store write that turned the health answer into an
  // error would be noticed in any of the polls.
  auto health = [&] {
    net::Response res = b.call("GET", "/api/v1/health");
    EXPECT_EQ(res.status, 200);
    return parsed(res.body);
  };
  // Asks up to 250 times with 20 ms between, about five seconds plus the calls, so the outcome
  // does not hang on the exact moment a write finishes.
  auto eventually = [&](const std::function<bool(const json::Value&)>& pred) {
    for (int i = 0; i < 250; ++i) {
      if (pred(health())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  auto failing = [](const json::Value& h) { return h.contains("lastWriteError"); };
  // Compares the whole object: any member beside "ok" makes it false, so this also proves that
  // "lastWriteError" has disappeared.
  auto good = [](const json::Value& h) { return h == json::Value({{"ok", true}}); };
  EXPECT_TRUE(good(health())) << json::marshalOrEmpty(health());
  // Created before any fault, so that the edit in the second case has a product to work on.
  std::string id = createNamedProduct(b, "first");

  // The rows share one backend and run in order. Each ends with a good write of its file, which is
  // the clean state the next one starts from.
  struct Case {
    const char* file;
    std::function<void()> change;
  } cases[] = {
      {"products.journal", [&] { b.call("POST", "/api/v1/products", R"({"name":"while-broken"})", kMemberToken); }},
      // An edit and its undo snapshot go to the journal together.
      {"products.journal", [&] { b.call("PUT", "/api/v1/products/" + id, R"({"name":"edited"})", kMemberToken); }},
      // The rewrite of the snapshot file.
      {"products.json", [&] { (void)b.server().store->persist(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    {
      // Picks the fault from the file's name, so the last row gets the folder in the way and the
      // first two the failing flush.
      FailingFile broken(b, c.file);
      c.change();
      // An ASSERT, because the lines below read members of "lastWriteError" and make no sense
      // without it.
      ASSERT_TRUE(eventually(failing)) << json::marshalOrEmpty(health());
      json::Value h = health();
      EXPECT_EQ(h["ok"], true);
      const json::Value& e = h["lastWriteError"];
      ASSERT_TRUE(e["message"].is_string()) << json::marshalOrEmpty(h);
      // The message must name the file, so that the reader of the health answer can tell which
      // store failed.
      EXPECT_NE(e["message"].get<std::string>().find(c.file), std::string::npos) << json::marshalOrEmpty(h);
      ASSERT_TRUE(e["at"].is_string()) << json::marshalOrEmpty(h);
      // Parsing the time proves its format, not its value.
      EXPECT_TRUE(parseRFC3339(e["at"].get<std::string>()).has_value()) << json::marshalOrEmpty(h);
    }
    // The block has ended and the fault with it. The same change is made again, as the error is
    // cleared by a good write of that file and not by time passing.
    c.change();
    EXPECT_TRUE(eventually(good)) << json::marshalOrEmpty(health());
  }
}

}  // namespace
}  // namespace kelo
