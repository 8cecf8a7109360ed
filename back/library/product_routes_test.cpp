// The product and trash routes over HTTP: ownership, partial edits, undo, the
// trash and its purge with the files that go with it.
#include "back/library/product_routes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "back/frame/api.h"
#include "back/images/gen_services.h"
#include "back/library/store.h"
#include "back/testing/test_backend.h"
#include "bench/realistic_product.h"
#include "common/testing/gunzip.h"
#include "common/testing/raw_http.h"

namespace kelo {
namespace {

using testing::createProduct;
using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TestBackend;

// The status check is non-fatal, so a failed read is logged with its body and parsing still goes
// on. The result is the store's deep copy as GET answers it, in which an empty images or logistics
// list reads as null, unlike the [] of a creation or edit answer.
json::Value getProduct(TestBackend& b, const std::string& id, const std::string& token = kMemberToken) {
  net::Response res = b.call("GET", "/api/v1/products/" + id, "", token);
  EXPECT_EQ(res.status, 200) << res.body;
  return parsed(res.body);
}

// Gives a marker text instead of indexing a missing member, so that a comparison with an expected
// message fails readably when the answer is a success or is not an object.
std::string errorOf(const net::Response& res) {
  json::Value v = parsed(res.body);
  return v.is_object() && v.contains("error") ? v["error"].get<std::string>() : "<no error>";
}

// Keeps the order of the answer, so callers check sorting along with membership. An answer that is
// no array, such as an error object, gives an empty vector.
std::vector<std::string> idsOf(const json::Value& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const json::Value& p : list) out.push_back(p["id"].get<std::string>());
  return out;
}

// The content is irrelevant: the purge checks look at whether the file exists, not at what it
// holds.
void touch(const std::string& path) { testing::writeFile(path, "x"); }

// --- create ---

TEST(ProductRoutesCreate, EmptyBodyGivesDefaultsOwnedByCaller) {
  TestBackend b;
  // Both bodies are blank by JSON's own whitespace rules, so the create handler skips decoding and
  // builds the product from the default members of ProductUpdate.
  for (const std::string body : {"", " \n"}) {
    net::Response res = b.call("POST", "/api/v1/products", body, kMemberToken);
    ASSERT_EQ(res.status, 200) << res.body;
    json::Value p = parsed(res.body);
    EXPECT_EQ(p["status"], "collected");
    EXPECT_EQ(p["currency"], "TWD");
    EXPECT_EQ(p["source"]["platform"], "shopee");
    EXPECT_EQ(p["owner"], "alice");
    // A UUID in text form has 32 hex digits and 4 hyphens, which makes 36 characters.
    EXPECT_EQ(p["id"].get<std::string>().size(), 36u);
    // The handler fills unset lists before it adds the product, and the answer is the product that
    // Add returned, so a list nobody sent appears as [] and not as null.
    for (const char* key : {"images", "variations", "models", "logistics", "wholesale"})
      EXPECT_EQ(p[key], json::Value::array()) << key;
    EXPECT_EQ(p["attributes"]["categoryPath"], json::Value::array());
    EXPECT_EQ(p["attributes"]["attrs"], json::Value::object());
    EXPECT_FALSE(p["createdAt"].get<std::string>().empty());
    EXPECT_FALSE(p["updatedAt"].get<std::string>().empty());
  }
}

TEST(ProductRoutesCreate, CopiesBodyAndIgnoresProtectedMembers) {
  TestBackend b;
  // Mixes members a client may set with status, owner, id and optimized, which ProductUpdate does
  // not list. The decoder ignores unknown members, so those four are dropped without making the
  // request fail.
  net::Response res = b.call("POST", "/api/v1/products",
                             R"({"name":"包","currency":"CNY","source":{"platform":"pdd","itemId":"9"},
                                 "images":["https://a/1.jpg"],"stock":3,"status":"uploaded","owner":"mallory",
                                 "id":"fixed","optimized":{"cover":"c.png"},"folderId":"f1","PRICE":2.5})",
                             kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value p = parsed(res.body);
  EXPECT_EQ(p["name"], "包");
  EXPECT_EQ(p["currency"], "CNY");
  EXPECT_EQ(p["source"]["platform"], "pdd");
  EXPECT_EQ(p["images"], json::Value::parse(R"(["https://a/1.jpg"])"));
  EXPECT_EQ(p["stock"], 3);
  // Create copies the decoded members without looking at how the body spelled their keys. An edit
  // asks the raw JSON for the exact key, so "PRICE" would change nothing there.
  EXPECT_EQ(p["price"], 2.5);  // names match regardless of case when decoding
  EXPECT_EQ(p["folderId"], "f1");
  EXPECT_EQ(p["status"], "collected");
  EXPECT_EQ(p["owner"], "alice");
  EXPECT_NE(p["id"], "fixed");
  EXPECT_EQ(p["optimized"]["cover"], "");
  // And it is stored as answered.
  EXPECT_EQ(getProduct(b, p["id"].get<std::string>())["name"], "包");
}

TEST(ProductRoutesCreate, BadBodiesAnswer400AndAddNothing) {
  TestBackend b;
  // In order: a cut-off object, a top-level value of the wrong type, text where a number belongs,
  // a fraction for an integer member, and a bare word that is not JSON.
  for (const char* body : {"{", "[1]", R"({"price":"cheap"})", R"({"stock":1.5})", "nonsense"}) {
    net::Response res = b.call("POST", "/api/v1/products", body, kMemberToken);
    EXPECT_EQ(res.status, 400) << body;
    // Compares just the fixed prefix, since the text after it comes from the parser or decoder and
    // differs between the bodies.
    EXPECT_TRUE(errorOf(res).starts_with("请求体 JSON 解析失败：")) << errorOf(res);
  }
  // The handler returns before it reaches Add when decoding fails, so the caller's list is still
  // empty after five refused requests.
  EXPECT_EQ(parsed(b.call("GET", "/api/v1/products", "", kMemberToken).body), json::Value::array());
}

TEST(ProductRoutesCreate, NeedsLogin) {
  TestBackend b;
  // These calls carry no token. The handlers behind them dereference the request's user without a
  // null check, so the login requirement of the route table has to answer 401 before they run.
  EXPECT_EQ(b.call("POST", "/api/v1/products", "{}").status, 401);
  EXPECT_EQ(b.call("GET", "/api/v1/products").status, 401);
  EXPECT_EQ(b.call("POST", "/api/v1/trash/empty").status, 401);
}

// --- list and read ---

TEST(ProductRoutesList, ScopedSlimFormOldestFirst) {
  testing::TestBackendOptions o;
  // Declared ahead of the backend that is given its address: locals are destroyed in reverse
  // order, so the clock outlives the server using it.
  FakeClock clock(fromUnixMillis(1'800'000'000'000));
  o.server.clock = &clock;
  TestBackend b(o);
  // Longer than the 160 characters expected of a slim description, so the check below sees a real
  // cut.
  std::string longText(200, 'x');
  std::string a1 = createProduct(b, R"({"name":"a1","source":{"link":"https://item/1"},"description":")" + longText +
                                        R"(","models":[{"price":5},{"price":3}]})");
  // createdAt is taken from this clock. Moving it between creations gives each record its own
  // timestamp, so the expected order does not rest on how ties are settled.
  clock.advance(std::chrono::seconds(2));
  std::string admins = createProduct(b, R"({"name":"admin"})", kAdminToken);
  clock.advance(std::chrono::seconds(2));
  std::string a2 = createProduct(b, R"({"name":"a2"})");

  json::Value mine = parsed(b.call("GET", "/api/v1/products", "", kMemberToken).body);
  EXPECT_EQ(idsOf(mine), (std::vector<std::string>{a1, a2}));
  // The administrator's scope reaches both owners, and the administrator's record lands between
  // the two of the member because the sort goes by creation time, not by owner.
  json::Value all = parsed(b.call("GET", "/api/v1/products", "", kAdminToken).body);
  EXPECT_EQ(idsOf(all), (std::vector<std::string>{a1, admins, a2}));

  const json::Value& slim = mine[0];
  EXPECT_EQ(slim["source"]["link"], "");
  EXPECT_EQ(slim["description"].get<std::string>().size(), 160u);
  // The models cost 5 and 3. The slim form carries the lower price in place of the models, which
  // it leaves out.
  EXPECT_EQ(slim["minPrice"], 3);
  EXPECT_FALSE(slim.contains("models"));
  EXPECT_FALSE(slim.contains("hasSnapshot"));

  // An edit through the route is undoable and so leaves a snapshot. The next list must flag this
  // record, while the unedited one has no hasSnapshot key at all rather than a false one.
  ASSERT_EQ(b.call("PUT", "/api/v1/products/" + a1, R"({"name":"b1"})", kMemberToken).status, 200);
  mine = parsed(b.call("GET", "/api/v1/products", "", kMemberToken).body);
  EXPECT_EQ(mine[0]["hasSnapshot"], true);
  EXPECT_FALSE(mine[1].contains("hasSnapshot"));
}

// The list answer as it was made before records kept their list forms: every
// live record in scope copied (a copy keeps no form), stable-sorted by
// createdAt, slimmed and encoded whole.
std::string listAsBefore(Store& s, const Scope& scope) {
  // Records and their snapshot flags are gathered under one hold of the store lock, so no flag can
  // belong to a different moment than its record.
  std::vector<ProductEntry> live = s.WithLock([&](LockedStore& l) {
    std::vector<ProductEntry> v;
    for (const ProductRef& p : l.products())
      if (p->deletedAt.empty() && scope.reaches(*p))
        v.push_back({std::make_shared<const Product>(*p), l.hasSnapshot(p->id)});
    return v;
  });
  // Timestamps of one format and time zone sort as text in time order. A stable sort leaves
  // records with equal createdAt in store order, which the byte comparison with the served list
  // depends on.
  std::stable_sort(live.begin(), live.end(), [](const ProductEntry& a, const ProductEntry& b) {
    return a.product->createdAt < b.product->createdAt;
  });
  std::vector<SlimProduct> slim;
  for (const ProductEntry& e : live) {
    slim.push_back(toSlim(*e.product));
    // The flag comes from the entry, because whether an undo snapshot exists is something the
    // store knows, not the copied record.
    slim.back().hasSnapshot = e.hasSnapshot;
  }
  // Encodes through the same writeJSON the handlers use, so the result can be compared byte for
  // byte with a served body, closing newline included.
  http::RecordingWriter w;
  writeJSON(w, 200, slim);
  return w.body();
}

// Encodes the store's own scoped trash products, whereas the route borrows the stored records and
// swaps in the flag through TrashItem. Equal bytes show that the borrowed form keeps the same
// members in the same order.
std::string trashAsBefore(Store& s, const Scope& scope) {
  http::RecordingWriter w;
  writeJSON(w, 200, s.ListTrashScoped(scope));
  return w.body();
}

// GET of path with Accept-Encoding: gzip; the answer's body unzipped ("<bad>"
// when it is not one whole gzip stream).
std::string gzipGet(TestBackend& b, const std::string& path, const std::string& token,
                    testing::RawReply* reply = nullptr) {
  // Sends the request by hand so that the encoding headers and the compressed bytes themselves can
  // be examined.
  testing::RawHttpClient c(b.port());
  EXPECT_TRUE(c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                     "\r\nAccept-Encoding: gzip\r\n\r\n"));
  testing::RawReply r = c.read();
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.headers.get("Content-Encoding"), "gzip");
  // The same URL has a plain and a gzip form. Vary tells caches to keep them apart by the client's
  // Accept-Encoding.
  EXPECT_EQ(r.headers.get("Vary"), "Accept-Encoding");
  std::string body = testing::gunzip(r.body).value_or("<bad>");
  // Moved out after the body has been unzipped, since unzipping reads from the reply. The caller
  // gets the compressed body, whose size it may want to measure.
  if (reply) *reply = std::move(r);
  return body;
}

TEST(ProductRoutesList, EveryChangeShowsInTheNextList) {
  testing::TestBackendOptions o;
  FakeClock clock(fromUnixMillis(1'800'000'000'000));
  o.server.clock = &clock;
  TestBackend b(o);
  // Gives direct access for changes that have no route, such as setting createdAt, and for
  // building the reference lists.
  Store& store = *b.server().store;
  std::vector<std::string> ids;
  for (const char* name : {"a1", "a2", "a3"}) {
    ids.push_back(createProduct(b, std::string(R"({"name":")") + name + R"(","models":[{"price":5}]})"));
    clock.advance(std::chrono::seconds(1));
  }
  // Visible to the administrator but not to the member, so the two scopes below have different
  // lists.
  createProduct(b, R"({"name":"admin's"})", kAdminToken);
  const Scope alice{"alice", false}, admin{"admin", true};

  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The steps build on each other and must keep their order: the undo needs the snapshot of the
  // edit before it, and the return from the trash needs the deletion before it. The closures read
  // ids by reference.
  const std::vector<Step> steps = {
      {"nothing changed: the kept forms answer", [] {}},
      {"an edit takes an undo snapshot",
       [&] { ASSERT_EQ(b.call("PUT", "/api/v1/products/" + ids[1], R"({"name":"b2"})", kMemberToken).status, 200); }},
      {"an undo restores and drops the snapshot",
       [&] { ASSERT_EQ(b.call("POST", "/api/v1/products/" + ids[1] + "/restore", "", kMemberToken).status, 200); }},
      {"a store edit of a copy changes name and place",
       [&] {
         // Changes the sort key along with the name. With a createdAt in 2099 the first record has
         // to move to the end, so replacing its list form where it stood would give the wrong
         // order.
         EditSpec how{.scope = admin, .touch = true};
         ASSERT_TRUE(store
                         .Edit(ids[0], how,
                               [](Product& p) {
                                 p.name = "moved last";
                                 p.createdAt = "2099-01-01T00:00:00Z";
                                 return Status::OK();
                               })
                         .ok());
       }},
      {"a record goes to the trash",
       [&] { ASSERT_EQ(b.call("DELETE", "/api/v1/products/" + ids[2], "", kMemberToken).status, 200); }},
      {"and comes back",
       [&] { ASSERT_EQ(b.call("POST", "/api/v1/trash/" + ids[2] + "/restore", "", kMemberToken).status, 200); }},
      {"an edit, then a batch undo",
       [&] {
         // No list is fetched between this edit and its undo, so the next answer has to reflect
         // two changes to one record at once.
         ASSERT_EQ(b.call("PUT", "/api/v1/products/" + ids[2], R"({"price":9})", kMemberToken).status, 200);
         ASSERT_EQ(
             b.call("POST", "/api/v1/products/batch-restore", R"({"ids":[")" + ids[2] + R"("]})", kMemberToken).status,
             200);
       }},
      {"a new record created earlier than the rest",
       [&] { store.Add(Product{.owner = "alice", .name = "early", .createdAt = "2000-01-01T00:00:00Z"}); }},
      {"the trash is emptied",
       [&] {
         // The other trashed record was restored in an earlier step, so this deletion gives the
         // purge something to remove.
         ASSERT_EQ(b.call("DELETE", "/api/v1/products/" + ids[1], "", kMemberToken).status, 200);
         ASSERT_EQ(b.call("POST", "/api/v1/trash/empty", "", kMemberToken).status, 200);
       }},
  };
  std::string last;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    clock.advance(std::chrono::seconds(1));
    for (const auto& [token, scope] : {std::pair{kMemberToken, alice}, std::pair{kAdminToken, admin}}) {
      // Computed anew from the store after each step and for each scope, then held against the
      // plain list and the unzipped gzip list.
      const std::string want = listAsBefore(store, scope);
      EXPECT_EQ(b.call("GET", "/api/v1/products", "", token).body, want);
      EXPECT_EQ(gzipGet(b, "/api/v1/products", token), want);
      EXPECT_EQ(b.call("GET", "/api/v1/trash", "", token).body, trashAsBefore(store, scope));
    }
    const std::string now = listAsBefore(store, admin);
    // The first step has no earlier list to differ from, as last is still empty, so it is compared
    // with the served answer instead.
    if (std::string_view(s.name).starts_with("nothing")) {
      EXPECT_EQ(now, b.call("GET", "/api/v1/products", "", kAdminToken).body);
    } else {
      EXPECT_NE(now, last);  // each step does change the answer
    }
    last = now;
  }
}

// The size of one gzip (level 6) of bytes, as the measure of a compressed answer.
size_t oneGzipSize(const std::string& bytes) {
  z_stream zs{};
  // In zlib, a window value of 15 means the largest window, and adding 16 asks for a gzip header
  // and trailer instead of the zlib ones. The 8 is the default memory level.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size for this stream's settings, so it must follow the
  // initialisation. With a buffer that large, one deflate call with Z_FINISH can take the whole
  // input and reach the end of the stream.
  std::string out(deflateBound(&zs, bytes.size()), '\0');
  // zlib declares its input pointer as non-const by default, but deflate does not write through
  // it, so the cast leaves the string unchanged.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Read before deflateEnd releases the stream's state. The total includes the gzip header and
  // trailer, as the served body does.
  const size_t n = zs.total_out;
  deflateEnd(&zs);
  return n;
}

// Both list forms, whole and in parts, through gzip: the same bytes as the
// plain answer after every kind of change, and about as small as one gzip of
// it (records compressed one by one were several times that).
TEST(ProductRoutesList, GzipListsAreThePlainListsAfterEveryChange) {
  TestBackend b;
  Store& store = *b.server().store;
  std::vector<std::string> ids;
  {
    // The block ends the batch before the first request is made, so the bulk of additions is
    // closed off before any list is read.
    Store::Batch batch(store);
    for (uint64_t i = 0; i < 1500; ++i) {
      Product p = *store.Add(bench::realisticProduct(i, "alice"));
      // Indexes 0, 7, 14 and on to 1498 get an undo snapshot, 215 of the 1500 records, so flagged
      // and unflagged records are mixed throughout the list.
      if (i % 7 == 0) store.Snapshot(p);
      ids.push_back(p.id);
    }
  }
  // An ASSERT returns from the function it stands in, here the lambda and not the test. A failed
  // change is therefore reported and the steps after it still run.
  auto ok = [&](const char* method, const std::string& path, const std::string& body) {
    ASSERT_EQ(b.call(method, path, body, kMemberToken).status, 200) << method << " " << path;
  };
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The edited indexes are chosen against the flags set above. 750 and 302 each leave a remainder
  // of 1 when divided by 7, so they start without a snapshot and their steps really add a flag.
  // The changes add up, and ids keeps its creation order throughout.
  const std::vector<Step> steps = {
      {"first answers", [] {}},
      {"the same again, from the kept runs", [] {}},
      {"an edit in the middle takes an undo snapshot",
       [&] { ok("PUT", "/api/v1/products/" + ids[750], R"({"name":"改过的标题"})"); }},
      {"an undo drops the snapshot flag", [&] { ok("POST", "/api/v1/products/" + ids[750] + "/restore", ""); }},
      {"a record unchanged gets an undo snapshot", [&] { store.Snapshot(*store.Get(ids[302])); }},
      {"a record to the trash", [&] { ok("DELETE", "/api/v1/products/" + ids[40], ""); }},
      {"a new record", [&] { createProduct(b, R"({"name":"新的"})"); }},
      {"two edits a record apart",
       [&] {
         ok("PUT", "/api/v1/products/" + ids[999], R"({"price":7})");
         ok("PUT", "/api/v1/products/" + ids[1001], R"({"price":8})");
       }},
  };
  // The plain answer of path against the same through gzip; a part's next.
  auto compare = [&](const std::string& path) -> std::string {
    // Names the path in failures from inside this lambda. Without it, the whole list and its parts
    // would report from the same place.
    SCOPED_TRACE(path);
    const net::Response plain = b.call("GET", path, "", kMemberToken);
    EXPECT_EQ(plain.status, 200);
    testing::RawReply r;
    const std::string unzipped = gzipGet(b, path, kMemberToken, &r);
    EXPECT_EQ(unzipped.size(), plain.body.size());
    // Compared as a boolean so that a mismatch does not print two bodies of 1500 records. The size
    // check above gives the first hint of what went wrong.
    EXPECT_TRUE(unzipped == plain.body);
    // Allows 30 percent over a single gzip of the same bytes: if that takes 100,000 bytes, the
    // served body may take up to 130,000.
    EXPECT_LE(static_cast<double>(r.body.size()), 1.3 * static_cast<double>(oneGzipSize(plain.body)));
    // The whole lists are not walked further, so an empty string is returned for them. For a part,
    // an absent next member also gives an empty string and ends the walk.
    if (path.find("limit=") == std::string::npos) return "";
    const json::Value v = parsed(plain.body);
    return v.contains("next") ? v["next"].get<std::string>() : "";
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    compare("/api/v1/products");
    compare("/api/v1/products?view=page");
    size_t parts = 0;
    // The first part is fetched in the loop's initialiser and is not counted. With 1500 records it
    // takes 500, and the walk goes on with 400, 400 and 200, so parts ends at 3. With 1499 records
    // after the deletion, the last part has 199 and the count stays the same.
    for (std::string next = compare("/api/v1/products?view=page&limit=500"); !next.empty(); ++parts)
      next = compare("/api/v1/products?view=page&limit=400&after=" + next);
    EXPECT_EQ(parts, 3u);
  }
}

TEST(ProductRoutesGet, AnotherOwnersProductReadsAsMissing) {
  TestBackend b;
  std::string admins = createProduct(b, "{}", kAdminToken);
  std::string alices = createProduct(b, "{}");
  // An existing product of another owner and an id that does not exist must give the same status
  // and message. Otherwise a member could tell from the answer which ids are in use.
  struct Case {
    std::string id, token;
    int status;
  };
  for (const Case& c : {Case{admins, kMemberToken, 404}, Case{"no-such-id", kMemberToken, 404},
                        Case{alices, kMemberToken, 200}, Case{alices, kAdminToken, 200}}) {
    net::Response res = b.call("GET", "/api/v1/products/" + c.id, "", c.token);
    EXPECT_EQ(res.status, c.status) << c.id;
    if (c.status == 404) {
      EXPECT_EQ(errorOf(res), "商品不存在");
    }
  }
}

TEST(ProductRoutesGet, AnswersDeepCopyWithEmptyListsAsNull) {
  TestBackend b;
  std::string id = createProduct(b, "{}");
  json::Value p = getProduct(b, id);
  // The record was stored with [] here, but the store's deep copy turns an empty images or
  // logistics list into null, while variations and models stay []. Clients have to accept both
  // forms.
  EXPECT_TRUE(p["images"].is_null());
  EXPECT_TRUE(p["logistics"].is_null());
  EXPECT_EQ(p["variations"], json::Value::array());
  EXPECT_EQ(p["models"], json::Value::array());
  EXPECT_FALSE(p.contains("hasSnapshot"));
  // Unknown query values count as absent.
  for (const char* q : {"?categoryReview=3", "?riskReview=true", "?categoryReview=3&riskReview=2"})
    EXPECT_EQ(parsed(b.call("GET", "/api/v1/products/" + id + q, "", kMemberToken).body), p) << q;
}

// --- edit ---

// Members that are null, [] or {} left out, at every depth; hasSnapshot too.
json::Value withoutEmpty(const json::Value& v) {
  // Recursion follows objects alone. An array comes back unchanged, so empty members of the
  // objects inside it are kept.
  if (!v.is_object()) return v;
  json::Value out = json::Value::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "hasSnapshot" || it->is_null() || ((it->is_array() || it->is_object()) && it->empty())) continue;
    json::Value m = withoutEmpty(*it);
    // Checks again after the recursion, because an object may become empty once its members are
    // stripped. For example, {"a":{"b":null}} first gives {} for "a", which is then left out too.
    if (!m.is_object() || !m.empty()) out[it.key()] = m;
  }
  return out;
}

TEST(ProductRoutesUpdate, ChangesOnlyKeysSpelledExactly) {
  TestBackend b;
  // The creation answer is the record as built, with [] and {} where GET's deep copy has null.
  json::Value before = parsed(b.call("POST", "/api/v1/products",
                                     R"({"name":"old","description":"d","price":9,"images":["https://a/1.jpg"],
                                         "attributes":{"categoryId":"7","brand":"B"},"weight":{"value":"1","unit":1}})",
                                     kMemberToken)
                                  .body);
  std::string id = before["id"].get<std::string>();
  struct Case {
    const char* body;
    const char* key;       // the member that must have changed
    json::Value expected;  // its new value
  };
  // The cases run on one product and build on each other. "Name" decodes into the update, but the
  // raw body has no "name" key, so the empty name of the case before stays. A null images list
  // decodes to unset and is then filled as []. The attributes are replaced as a whole, which is
  // why the brand "B" is lost when just categoryId is sent.
  const Case cases[] = {
      {R"({"name":"new"})", "name", "new"},
      {R"({"name":null})", "name", ""},
      {R"({"Name":"ignored"})", "name", ""},
      {R"({"images":null})", "images", json::Value::array()},
      {R"({"attributes":{"categoryId":"8"}})", "attributes",
       json::Value::parse(R"({"categoryId":"8","categoryName":"","categoryPath":[],"brand":"","condition":"",
                              "attrs":{}})")},
      {R"({"price":1.25,"unknown":true})", "price", 1.25},
  };
  // Collects the expected state across the cases, so each one also proves that the earlier edits
  // are still in place.
  json::Value expect = before;
  for (const Case& c : cases) {
    net::Response res = b.call("PUT", "/api/v1/products/" + id, c.body, kMemberToken);
    ASSERT_EQ(res.status, 200) << c.body << res.body;
    json::Value p = parsed(res.body);
    expect[c.key] = c.expected;
    // updatedAt is left out because each accepted edit sets it anew.
    for (const char* key : {"name", "description", "price", "images", "attributes", "weight", "status", "owner",
                            "createdAt", "currency", "source"})
      EXPECT_EQ(p[key], expect[key]) << c.body << " member " << key;
    // A snapshot is taken for each accepted edit, even for the "Name" case, which changes no
    // listed member.
    EXPECT_EQ(p["hasSnapshot"], true) << c.body;
    // Written from the journal's encoding: the record a read answers, with
    // [] and {} where the read's deep copy has null.
    EXPECT_EQ(withoutEmpty(p), withoutEmpty(getProduct(b, id))) << c.body;
  }
}

TEST(ProductRoutesUpdate, NeverTouchesProtectedMembersAndKeepsCreatedAt) {
  testing::TestBackendOptions o;
  FakeClock clock(fromUnixMillis(1'800'000'000'000));
  o.server.clock = &clock;
  TestBackend b(o);
  std::string id = createProduct(b, "{}");
  json::Value before = getProduct(b, id);
  // Moves time on so that the edit's updatedAt must differ from the one set at creation. With a
  // standing fake clock the two would be equal.
  clock.advance(std::chrono::hours(1));
  // Each of these keys is spelled as the product spells it, but applyUpdate does not ask for them.
  // The request still succeeds and renews updatedAt, and the protected values are ignored without
  // an error.
  net::Response res = b.call("PUT", "/api/v1/products/" + id,
                             R"({"status":"uploaded","owner":"mallory","id":"x","createdAt":"2000-01-01T00:00:00Z",
                                 "riskApproval":"k","cloudRisk":{"key":"k","state":"pass"},
                                 "optimized":{"cover":"c"},"uploadError":"e"})",
                             kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value p = parsed(res.body);
  for (const char* key : {"status", "owner", "id", "createdAt", "optimized", "uploadError"})
    EXPECT_EQ(p[key], before[key]) << key;
  EXPECT_FALSE(p.contains("riskApproval"));
  EXPECT_FALSE(p.contains("cloudRisk"));
  EXPECT_NE(p["updatedAt"], before["updatedAt"]);
  EXPECT_EQ(getProduct(b, id)["status"], "collected");
}

TEST(ProductRoutesUpdate, FailuresChangeNothingAndTakeNoSnapshot) {
  TestBackend b;
  std::string id = createProduct(b, R"({"name":"keep"})");
  std::string admins = createProduct(b, "{}", kAdminToken);
  struct Case {
    std::string path, body;
    int status;
    std::string error;  // exact, or a prefix when it ends in "："
  };
  // The first body holds a complete object followed by more text, which the strict parse refuses.
  // An empty body is an error here, although create takes it as a product of defaults.
  const Case cases[] = {
      {"/api/v1/products/" + id, R"({"name":"x"} trailing)", 400, "请求体 JSON 解析失败："},
      {"/api/v1/products/" + id, "", 400, "请求体 JSON 解析失败："},
      {"/api/v1/products/" + id, R"({"stock":"many"})", 400, "请求体 JSON 解析失败："},
      {"/api/v1/products/" + admins, R"({"name":"x"})", 404, "商品不存在"},
      // The missing product is answered before the body is looked at.
      {"/api/v1/products/nope", "{", 404, "商品不存在"},
  };
  for (const Case& c : cases) {
    net::Response res = b.call("PUT", c.path, c.body, kMemberToken);
    EXPECT_EQ(res.status, c.status) << c.body;
    if (c.error.ends_with("：")) {
      EXPECT_TRUE(errorOf(res).starts_with(c.error)) << errorOf(res);
    } else {
      EXPECT_EQ(errorOf(res), c.error);
    }
  }
  EXPECT_EQ(getProduct(b, id)["name"], "keep");
  // A refused request returns before the store's edit is called, so there is no snapshot that
  // would let a later undo act on a change that never happened.
  EXPECT_FALSE(getProduct(b, id).contains("hasSnapshot"));
  EXPECT_FALSE(getProduct(b, admins, kAdminToken).contains("hasSnapshot"));
}

TEST(ProductRoutesUpdate, AdministratorEditsMembersProducts) {
  TestBackend b;
  std::string id = createProduct(b, "{}");
  net::Response res = b.call("PUT", "/api/v1/products/" + id, R"({"name":"by admin"})", kAdminToken);
  ASSERT_EQ(res.status, 200) << res.body;
  // The edit works on the stored record and does not touch its owner, so a product edited by an
  // administrator still belongs to the member, who can go on reading it.
  EXPECT_EQ(parsed(res.body)["owner"], "alice");
  EXPECT_EQ(getProduct(b, id)["name"], "by admin");
}

// A title edit must not write back a record read before a concurrent change:
// stock bumps made straight through the store while titles are PUT all stay.
TEST(ProductRoutesUpdate, ConcurrentStoreEditsSurviveTitleEdits) {
  TestBackend b;
  std::string id = createProduct(b, R"({"stock":0})");
  Store& store = *b.server().store;
  constexpr int kBumps = 200;
  // Runs alongside the title edits below. Each edit changes the record as stored while the lock is
  // held, and the PUT body has no stock key, so applyUpdate leaves the counter alone. Had a PUT
  // written back a record read at stock 57, the bumps made since then would be lost.
  std::thread bumper([&] {
    for (int i = 0; i < kBumps; ++i)
      ASSERT_TRUE(store
                      .Edit(id, EditSpec{.scope = {"alice", false}},
                            [](Product& p) {
                              ++p.stock;
                              return Status::OK();
                            })
                      .ok());
  });
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(
        b.call("PUT", "/api/v1/products/" + id, R"({"name":"t)" + std::to_string(i) + R"("})", kMemberToken).status,
        200);
  // Must come before the final read, which expects the finished count, and before the backend goes
  // away, since the thread uses its store.
  bumper.join();
  json::Value p = getProduct(b, id);
  EXPECT_EQ(p["stock"], kBumps);
  // The title edits are sent one after another from this thread, so the last of the 40, numbered
  // 39, decides the name.
  EXPECT_EQ(p["name"], "t39");
}

// --- undo ---

TEST(ProductRoutesUndo, RestoresOneLevel) {
  TestBackend b;
  std::string id = createProduct(b, R"({"name":"v1","price":1})");
  // The first edit keeps v1 at price 1 as the snapshot. The second keeps v2 at price 2 in its
  // place and changes only the name, so one undo leads back to v2 and v1 is out of reach.
  ASSERT_EQ(b.call("PUT", "/api/v1/products/" + id, R"({"name":"v2","price":2})", kMemberToken).status, 200);
  ASSERT_EQ(b.call("PUT", "/api/v1/products/" + id, R"({"name":"v3"})", kMemberToken).status, 200);

  net::Response res = b.call("POST", "/api/v1/products/" + id + "/restore", "", kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value p = parsed(res.body);
  EXPECT_EQ(p["name"], "v2");  // the last PUT replaced the earlier snapshot
  EXPECT_EQ(p["price"], 2);
  EXPECT_FALSE(p.contains("hasSnapshot"));
  EXPECT_EQ(getProduct(b, id)["name"], "v2");

  // The undo used up the snapshot. The product still exists, so the store reports a conflict,
  // which the handler answers with a message of its own under the same 404 status.
  res = b.call("POST", "/api/v1/products/" + id + "/restore", "", kMemberToken);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(errorOf(res), "暂无可还原的修改记录");
}

TEST(ProductRoutesUndo, OwnershipAndMissing) {
  TestBackend b;
  std::string admins = createProduct(b, R"({"name":"a"})", kAdminToken);
  // Gives the administrator's product a snapshot, so the member's refused undo below is due to
  // ownership and not to having nothing to undo.
  ASSERT_EQ(b.call("PUT", "/api/v1/products/" + admins, R"({"name":"b"})", kAdminToken).status, 200);
  for (const std::string& id : {admins, std::string("nope")}) {
    net::Response res = b.call("POST", "/api/v1/products/" + id + "/restore", "", kMemberToken);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(errorOf(res), "商品不存在");
  }
  EXPECT_EQ(getProduct(b, admins, kAdminToken)["name"], "b");
}

TEST(ProductRoutesBatchRestore, OneResultPerRequestedId) {
  TestBackend b;
  std::string x = createProduct(b, R"({"name":"x1"})");
  std::string y = createProduct(b, R"({"name":"y1"})");
  std::string untouched = createProduct(b, R"({"name":"u"})");
  std::string admins = createProduct(b, R"({"name":"a1"})", kAdminToken);
  for (const std::string& id : {x, y})
    ASSERT_EQ(b.call("PUT", "/api/v1/products/" + id, R"({"name":"edited"})", kMemberToken).status, 200);
  ASSERT_EQ(b.call("PUT", "/api/v1/products/" + admins, R"({"name":"edited"})", kAdminToken).status, 200);

  // x is asked for twice. Its first undo uses up the only snapshot, so the second fails. With the
  // unedited product, the administrator's and the unknown id, that makes 2 restored and 4 failed.
  std::string body =
      R"({"ids":[")" + x + R"(",")" + y + R"(",")" + x + R"(",")" + untouched + R"(",")" + admins + R"(","gone"]})";
  net::Response res = b.call("POST", "/api/v1/products/batch-restore", body, kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value a = parsed(res.body);
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["restored"], 2);
  EXPECT_EQ(a["failed"], 4);
  // Lists the id of each failed attempt in request order. x is among them even though its first
  // attempt succeeded, so this list alone does not tell which products are unrestored.
  EXPECT_EQ(a["missing"], (json::Value{x, untouched, admins, "gone"}));
  // Failed items have an empty name, and successful ones have no error key, because an empty error
  // is omitted. The capital letters are placeholders for the generated ids filled in next.
  json::Value want = json::Value::parse(R"([
      {"id":"X","name":"x1","ok":true},
      {"id":"Y","name":"y1","ok":true},
      {"id":"X","name":"","ok":false,"error":"无可还原的修改记录"},
      {"id":"U","name":"","ok":false,"error":"无可还原的修改记录"},
      {"id":"A","name":"","ok":false,"error":"商品不存在或已删除"},
      {"id":"gone","name":"","ok":false,"error":"商品不存在或已删除"}])");
  want[0]["id"] = x, want[1]["id"] = y, want[2]["id"] = x, want[3]["id"] = untouched, want[4]["id"] = admins;
  EXPECT_EQ(a["results"], want);
  EXPECT_EQ(getProduct(b, x)["name"], "x1");
  EXPECT_EQ(getProduct(b, admins, kAdminToken)["name"], "edited");
}

TEST(ProductRoutesBatchRestore, AllRestoredAnswersMissingNull) {
  TestBackend b;
  std::string x = createProduct(b, R"({"name":"x1"})");
  ASSERT_EQ(b.call("PUT", "/api/v1/products/" + x, R"({"name":"x2"})", kMemberToken).status, 200);
  net::Response res = b.call("POST", "/api/v1/products/batch-restore", R"({"ids":[")" + x + R"("]})", kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value a = parsed(res.body);
  EXPECT_EQ(a["failed"], 0);
  // The handler sets this optional list when something failed. Left unset, it is written as null
  // and not as [].
  EXPECT_TRUE(a["missing"].is_null());
  EXPECT_EQ(a["restored"], 1);
}

TEST(ProductRoutesBatchRestore, RefusesEmptyAndBadBodies) {
  TestBackend b;
  struct Case {
    const char* body;
    std::string error;
  };
  // An object without ids decodes to an empty list, so it gets the same answer as an explicit [].
  // The prefix comparison below serves both the full message and the parser errors with their
  // varying ends.
  for (const Case& c : {Case{R"({"ids":[]})", "未选择任何商品"}, Case{"{}", "未选择任何商品"},
                        Case{"{", "请求体 JSON 解析失败："}, Case{R"({"ids":"x"})", "请求体 JSON 解析失败："}}) {
    net::Response res = b.call("POST", "/api/v1/products/batch-restore", c.body, kMemberToken);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_TRUE(errorOf(res).starts_with(c.error)) << c.body << " " << errorOf(res);
  }
}

// --- logistics ---

TEST(ProductRoutesLogistics, ScopedChannelsCappedAt5000Ids) {
  TestBackend b;
  std::string with = createProduct(b, R"({"logistics":[{"channelId":5,"name":"全家","enabled":true}]})");
  std::string without = createProduct(b, "{}");
  std::string late = createProduct(b, R"({"logistics":[{"channelId":6}]})");
  std::string admins = createProduct(b, R"({"logistics":[{"channelId":7}]})", kAdminToken);
  std::string trashed = createProduct(b, R"({"logistics":[{"channelId":8}]})");
  ASSERT_EQ(b.call("DELETE", "/api/v1/products/" + trashed, "", kMemberToken).status, 200);

  // The first five ids take up the interesting cases: with channels, without channels, another
  // owner's, trashed and unknown. Fillers then bring the count to exactly 5000, so the id added
  // after them is the first beyond the cap.
  json::Value ids = {with, without, admins, trashed, "unknown"};
  while (ids.size() < 5000) ids.push_back("filler");
  ids.push_back(late);  // the 5001st id is not looked at
  net::Response res = b.call("POST", "/api/v1/products/logistics", json::Value{{"ids", ids}}.dump(), kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
  json::Value got = parsed(res.body)["logistics"];
  json::Value want = json::Value::object();
  // Members the client did not send are written with their defaults, here a price of 0 and a false
  // coverShippingFee.
  want[with] =
      json::Value::parse(R"([{"channelId":5,"name":"全家","enabled":true,"price":0,"coverShippingFee":false}])");
  // A reachable product without channels keeps its key with null. Ids that are unknown, trashed or
  // out of scope have no key, so a client can tell the two apart.
  want[without] = nullptr;
  EXPECT_EQ(got, want);

  // The same product that was left out for the member is answered for its owner, which shows that
  // scope was the reason.
  res = b.call("POST", "/api/v1/products/logistics", R"({"ids":[")" + admins + R"("]})", kAdminToken);
  EXPECT_EQ(parsed(res.body)["logistics"][admins][0]["channelId"], 7);
}

TEST(ProductRoutesLogistics, ReadsExactlyOneValue) {
  TestBackend b;
  // In order: a second value after the first, an empty body, and a number where an id string
  // belongs. Unlike create, this route does not take an empty body as defaults.
  for (const char* body : {R"({"ids":[]} {})", "", R"({"ids":[1]})"}) {
    net::Response res = b.call("POST", "/api/v1/products/logistics", body, kMemberToken);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_TRUE(errorOf(res).starts_with("请求体 JSON 解析失败：")) << errorOf(res);
  }
}

// --- trash ---

TEST(ProductRoutesTrash, DeleteListRestore) {
  TestBackend b;
  std::string id = createProduct(b, R"({"name":"t"})");
  std::string other = createProduct(b, "{}");
  ASSERT_EQ(b.call("DELETE", "/api/v1/products/" + id, "", kMemberToken).body, "{\"ok\":true}\n");

  EXPECT_EQ(idsOf(parsed(b.call("GET", "/api/v1/products", "", kMemberToken).body)), std::vector<std::string>{other});
  json::Value trash = parsed(b.call("GET", "/api/v1/trash", "", kMemberToken).body);
  ASSERT_EQ(idsOf(trash), std::vector<std::string>{id});
  EXPECT_EQ(trash[0]["name"], "t");  // full records
  EXPECT_FALSE(trash[0]["deletedAt"].get<std::string>().empty());

  // Trashed products are gone for every live route.
  struct Case {
    const char *method, *suffix, *body;
  };
  // A trashed product passes neither the live look-up nor the live edit, so reading, editing,
  // deleting again and undoing give the same answer as for an unknown id.
  for (const Case& c :
       {Case{"GET", "", ""}, Case{"PUT", "", "{}"}, Case{"DELETE", "", ""}, Case{"POST", "/restore", ""}}) {
    net::Response res = b.call(c.method, "/api/v1/products/" + id + c.suffix, c.body, kMemberToken);
    EXPECT_EQ(res.status, 404) << c.method << c.suffix;
    EXPECT_EQ(errorOf(res), "商品不存在");
  }

  ASSERT_EQ(b.call("POST", "/api/v1/trash/" + id + "/restore", "", kMemberToken).body, "{\"ok\":true}\n");
  EXPECT_EQ(parsed(b.call("GET", "/api/v1/trash", "", kMemberToken).body), json::Value::array());
  // Restoring clears the deletion time, and the key is then absent from the answer instead of
  // being an empty string.
  EXPECT_FALSE(getProduct(b, id).contains("deletedAt"));

  // The ownership look-up covers live products too and so succeeds here. The 404 comes from the
  // store, which finds nothing in the trash to restore.
  net::Response res = b.call("POST", "/api/v1/trash/" + id + "/restore", "", kMemberToken);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(errorOf(res), "回收站中不存在该商品");
}

TEST(ProductRoutesTrash, MembersReachOnlyTheirOwn) {
  TestBackend b;
  std::string admins = createProduct(b, "{}", kAdminToken);
  std::string alices = createProduct(b, "{}");
  net::Response res = b.call("DELETE", "/api/v1/products/" + admins, "", kMemberToken);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(errorOf(res), "商品不存在");

  ASSERT_EQ(b.call("DELETE", "/api/v1/products/" + admins, "", kAdminToken).status, 200);
  ASSERT_EQ(b.call("DELETE", "/api/v1/products/" + alices, "", kAdminToken).status, 200);  // admin acts for all
  EXPECT_EQ(idsOf(parsed(b.call("GET", "/api/v1/trash", "", kMemberToken).body)), std::vector<std::string>{alices});
  EXPECT_EQ(parsed(b.call("GET", "/api/v1/trash", "", kAdminToken).body).size(), 2u);

  // Another owner's trashed product gives the same message as an unknown id, so the trash does not
  // reveal what others have deleted.
  for (const std::string& id : {admins, std::string("nope")}) {
    res = b.call("POST", "/api/v1/trash/" + id + "/restore", "", kMemberToken);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(errorOf(res), "回收站中不存在该商品");
  }
  EXPECT_EQ(b.call("POST", "/api/v1/trash/" + alices + "/restore", "", kAdminToken).status, 200);
}

TEST(ProductRoutesEmptyTrash, PurgesScopeAndItsFilesOnly) {
  TestBackend b;
  Server& s = b.server();
  // Created up front because the files are written straight into these folders, without going
  // through the routes that would generate or cache images.
  std::filesystem::create_directories(s.generatedDir);
  std::filesystem::create_directories(s.imgCacheDir);

  std::string gone =
      createProduct(b, R"({"images":[" https://img/a.jpg ","local.png"],"sizeChart":"http://img/s.jpg"})");
  std::string live = createProduct(b, R"({"images":["https://img/live.jpg"]})");
  std::string adminTrashed = createProduct(b, R"({"images":["https://img/admin.jpg"]})", kAdminToken);
  // Leaves an undo snapshot behind, so the purge is also exercised on a product that has one.
  ASSERT_EQ(b.call("PUT", "/api/v1/products/" + gone, R"({"name":"x"})", kMemberToken).status, 200);
  for (auto [id, token] : {std::pair{gone, kMemberToken}, std::pair{adminTrashed, kAdminToken}})
    ASSERT_EQ(b.call("DELETE", "/api/v1/products/" + id, "", token).status, 200);

  auto gen = [&](const std::string& name) { return s.generatedDir + "/" + name; };
  // Paths are made from the trimmed URL, although the first image was sent with blanks around it.
  // The purge trims before it looks up the cached file, so the two agree.
  auto cached = [&](const char* url) { return imgCachePath(s.imgCacheDir, url); };
  const std::vector<std::string> removedFiles = {gen(gone + "_cover.png"), gen(gone + "_suite_1.jpg"),
                                                 cached("https://img/a.jpg"), cached("http://img/s.jpg")};
  // Near misses for the prefix id + "_": a name with a letter in front of the id, and one where a
  // dot follows it. The others belong to a live product and to one in the administrator's trash,
  // which the member's purge does not reach.
  const std::vector<std::string> keptFiles = {gen("x" + gone + "_cover.png"), gen(gone + ".png"),
                                              gen(live + "_cover.png"),       gen(adminTrashed + "_cover.png"),
                                              cached("https://img/live.jpg"), cached("https://img/admin.jpg")};
  for (const auto& f : removedFiles) touch(f);
  for (const auto& f : keptFiles) touch(f);
  // The name matches the prefix, but the clean-up skips directories, so this one has to survive
  // the purge.
  std::filesystem::create_directories(gen(gone + "_dir"));

  net::Response res = b.call("POST", "/api/v1/trash/empty", "", kMemberToken);
  ASSERT_EQ(res.status, 200);
  // Compared as raw text because parsed JSON would not show the key order, which is part of this
  // answer's form.
  EXPECT_EQ(res.body, "{\"deleted\":1,\"ok\":true}\n");
  for (const auto& f : removedFiles) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  for (const auto& f : keptFiles) EXPECT_TRUE(std::filesystem::exists(f)) << f;
  EXPECT_TRUE(std::filesystem::is_directory(gen(gone + "_dir")));

  EXPECT_EQ(idsOf(parsed(b.call("GET", "/api/v1/trash", "", kAdminToken).body)),
            std::vector<std::string>{adminTrashed});
  // Asked as administrator, whose scope reaches every owner, so the 404 means the product is gone
  // and not merely hidden.
  EXPECT_EQ(b.call("POST", "/api/v1/trash/" + gone + "/restore", "", kAdminToken).status, 404);

  // Emptying an empty trash is a success with a count of 0. The administrator's call after it
  // removes the one product that was outside the member's scope.
  EXPECT_EQ(b.call("POST", "/api/v1/trash/empty", "", kMemberToken).body, "{\"deleted\":0,\"ok\":true}\n");
  EXPECT_EQ(b.call("POST", "/api/v1/trash/empty", "", kAdminToken).body, "{\"deleted\":1,\"ok\":true}\n");
  EXPECT_FALSE(std::filesystem::exists(gen(adminTrashed + "_cover.png")));
  EXPECT_FALSE(std::filesystem::exists(cached("https://img/admin.jpg")));
  EXPECT_TRUE(std::filesystem::exists(gen(live + "_cover.png")));
}

// --- helpers offered to other routes ---

TEST(ProductRoutesHelpers, ExternalImageURLsInWalkOrder) {
  Product p;
  // The blank and the tab are trimmed before the prefix test, the local path is dropped, and the
  // repeated URL is kept, so two equal entries open the result.
  p.images = std::vector<std::string>{" https://a/1.jpg\t", "/local/2.jpg", "https://a/1.jpg"};
  // The prefix test is case-sensitive, so the address with an upper-case scheme is left out along
  // with the ftp one.
  p.originalImages = {"http://o/1.jpg", "HTTP://upper/1.jpg", "ftp://x"};
  p.sizeChart = "https://s/1.jpg";
  Variation v;
  v.images = {"", "https://v/1.jpg"};
  p.variations = std::vector<Variation>{v};
  Model m1, m2;
  m1.image = "https://m/1.jpg";
  m2.image = "data:image/png;base64,xx";
  p.models = std::vector<Model>{m1, m2};
  EXPECT_EQ(collectExternalImageURLs(p),
            (std::vector<std::string>{"https://a/1.jpg", "https://a/1.jpg", "http://o/1.jpg", "https://s/1.jpg",
                                      "https://v/1.jpg", "https://m/1.jpg"}));
  // A default product has its optional lists unset, which the walk must check before it goes
  // through them.
  EXPECT_TRUE(collectExternalImageURLs(Product{}).empty());
}

}  // namespace
}  // namespace kelo
