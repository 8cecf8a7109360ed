// The cloud PDD library against a fake cloud and the real backend: listing,
// pulling into the store with images from a loopback host, marking what is
// pulled, deleting.
#include "desk/imports/pdd_cloud.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/testing/reserved_port.h"
#include "desk/tests/imports/import_fixture.h"

namespace kelo::desk {
namespace {

using testing::ImageHost;
using testing::ImportDesk;

// Builds the argument list of a call. The first value stays nested, so argsOf({"a", "b"}) gives
// [["a","b"]], one argument that is a list of ids. A null second value is left out rather than
// sent as null.
json::Value argsOf(json::Value a, json::Value b = nullptr) {
  json::Value args = json::Value::array({std::move(a)});
  if (!b.is_null()) args.push_back(std::move(b));
  return args;
}

// Turns a snapshot into JSON so that one comparison checks all four fields and prints them
// together on failure.
json::Value progressOf(const PullProgress& p) {
  return {{"status", p.status}, {"current", p.current}, {"total", p.total}, {"message", p.message}};
}

// A record with every PDD category and brand field filled in, so the pull tests can see that none
// of it stays on the stored product. The categoryId 1e20 is beyond a 64-bit integer on purpose.
json::Value pddRecord(const std::string& id, const std::string& name, json::Value images = json::Value::array()) {
  return {{"name", name},
          {"source", {{"platform", "pdd"}, {"itemId", id}}},
          {"price", 12.5},
          {"images", std::move(images)},
          {"categoryId", 1e20},
          {"categoryName", "拼多多类目"},
          {"categoryPath", {"a", "b"}},
          {"brand", "拼牌"},
          {"attrs", {{"色", "紅"}}}};
}

TEST(PddCloudList, ListsNewestFirstWithTheIdThatWinsAndReportsProgress) {
  ImportDesk d;
  // Added oldest first. This record carries two ids, the next an empty one, and the third has
  // numbers where texts belong.
  d.cloud.addRecord({{"name", "舊"}, {"id", "123"}, {"source", {{"itemId", "456"}}}, {"images", {"x"}}});
  d.cloud.addRecord({{"name", "中"}, {"id", ""}, {"source", {{"itemId", "789"}}}});
  d.cloud.addRecord({{"name", 5}, {"source", {{"itemId", 1}}}});
  json::Value r = d.call("ListPddCloudProducts");
  EXPECT_EQ(r, json::Value::parse(R"([{"name":"","source":{"itemId":""}},{"name":"中","source":{"itemId":"789"}},
                                      {"name":"舊","source":{"itemId":"123"}}])"))
      << r.dump();
  // A finished list leaves both counters at 0, not at the size of the body it read.
  EXPECT_EQ(d.call("GetRefreshProgress"),
            json::Value::parse(R"({"status":"done","current":0,"total":0,"message":""})"));
  const auto sent = d.cloud.peer.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().rawQuery, "owner=admin&lite=1");
}

// The fake server sends half the body and then waits until the test has seen the progress move.
// This makes the running state observable without relying on timing.
TEST(PddCloudList, RefreshProgressCountsTheBodyAsItArrives) {
  ImportDesk d;
  // Larger than the fake server's first buffer, so the first half goes out alone.
  json::Value data = json::Value::array();
  for (int i = 0; i < 600; ++i) data.push_back({{"name", "一"}, {"source", {{"itemId", std::to_string(i)}}}});
  const std::string body = json::Value{{"code", 0}, {"data", data}}.dump();
  const size_t half = body.size() / 2;
  ASSERT_GT(half, 8u * 1024);
  // Set by the test thread and read by the server's handler, hence atomic.
  std::atomic<bool> seen{false};
  d.cloud.peer.on("GET", "/pdd/api/pull", [&](http::Request&, http::ResponseWriter& w) {
    // Announces the full size before the first half goes out. The test expects the total to be
    // known while only part of the body has arrived.
    w.header().set("Content-Length", std::to_string(body.size()));
    w.writeHeader(200);
    w.write(body.substr(0, half));
    // Waits at most 1000 times 10 ms, about ten seconds, so the handler still finishes if the
    // progress is never seen.
    for (int i = 0; i < 1000 && !seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    w.write(body.substr(half));
  });
  // The call blocks until the whole body is in, so it needs its own thread while this one polls.
  // Until the join below, nothing may leave the test early: destroying a joinable std::thread ends
  // the process.
  std::thread list([&] { EXPECT_EQ(d.call("ListPddCloudProducts").size(), 600u); });
  PullProgress during;
  bool running = testing::eventually([&] {
    // Keeps the last snapshot outside the lambda, so the checks after the join look at the same
    // moment that met the condition.
    during = refreshProgress();
    return during.status == "running" && during.current > 0;
  });
  // Must come before the join, which would otherwise sit out the handler's full wait.
  seen = true;
  list.join();
  EXPECT_TRUE(running);
  EXPECT_EQ(during.status, "running");
  EXPECT_GT(during.current, 0);
  EXPECT_LE(during.current, static_cast<int64_t>(half));  // the rest was held back
  EXPECT_EQ(during.total, static_cast<int64_t>(body.size()));
  EXPECT_EQ(refreshProgress().status, "done");
}

TEST(PddCloudList, FailuresRejectWithTheirTexts) {
  ImportDesk d;
  // One case for each way a list can fail: the library's own refusal with and without a text, an
  // HTTP status, and a body that cannot be parsed. A refusal without text still rejects, with an
  // empty message.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // a prefix when it ends with "："
  } cases[] = {
      {"library refusal", 200, R"({"code":7,"error":"账号已过期"})", "账号已过期"},
      {"refusal without text", 200, R"({"code":7})", ""},
      {"status", 502, "bad gateway", "拉取失败：HTTP 502"},
      {"not JSON", 200, "<html>", "解析云端数据失败："},
  };
  for (const Case& c : cases) {
    d.cloud.peer.on("GET", "/pdd/api/pull", kelo::testing::FakePeer::json(c.status, c.body));
    json::Value r = d.call("ListPddCloudProducts");
    ASSERT_TRUE(r.contains("rejected")) << c.name << r.dump();
    std::string got = r["rejected"].get<std::string>();
    // Parse errors continue with details that the test does not pin down, so only their fixed
    // beginning is compared.
    if (c.want.ends_with("："))
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.name;
    // The progress must end in "error" with the very text the call was rejected with, so that
    // someone polling learns the same reason as the caller.
    EXPECT_EQ(refreshProgress().status, "error") << c.name;
    EXPECT_EQ(refreshProgress().message, got) << c.name;
  }

  // The user name is still set here, so the missing token is what rejects.
  d.app.changeConfig([](AppConfig& c) { c.token = ""; });
  EXPECT_EQ(d.call("ListPddCloudProducts"), json::Value({{"rejected", "请重新登录Ventu"}}));
  EXPECT_EQ(d.call("DeletePddCloudProducts", argsOf({"1"})), json::Value({{"rejected", "请重新登录Ventu"}}));
  // The token is still empty, yet the answer now speaks of a missing account: the user name is
  // checked before the token. A name made of blanks counts as none.
  d.app.changeConfig([](AppConfig& c) { c.username = " "; });
  for (const char* m : {"ListPddCloudProducts", "PullPddProducts", "DeletePddCloudProducts"})
    EXPECT_EQ(d.call(m, argsOf({"1"})), json::Value({{"rejected", "当前没有登录Ventu账号"}})) << m;
}

TEST(PddCloudList, WithoutACloudServerTheLibraryMethodsReject) {
  testing::DeskClient c("http://127.0.0.1:1");  // an App without a cloud server
  // With a name and token in place, the login checks cannot be what rejects, which leaves the
  // missing server as the reason.
  c.app.changeConfig([](AppConfig& cfg) {
    cfg.username = "admin";
    cfg.token = "t";
  });
  for (const char* m : {"ListPddCloudProducts", "PullPddProducts", "DeletePddCloudProducts"})
    EXPECT_EQ(c.call(m, argsOf({"1"})), json::Value({{"rejected", "未配置云端服务器"}})) << m;
}

TEST(PddCloudPull, PulledRecordsEnterTheFolderInTaiwanCurrencyWithSourceAttributes) {
  ImageHost images;
  images.serve("/p.jpg");
  ImportDesk d;
  json::Value folder;
  json::Value folderBody{{"name", "拉取"}};
  // The folder is created in the real backend, so the pull gets an id that exists there.
  ASSERT_TRUE(d.app.backendClient()->apiDo("POST", "/api/v1/folders", &folderBody, &folder).ok());
  const std::string folderId = folder["id"].get<std::string>();
  d.cloud.addRecord(pddRecord("11", "甲", {images.url("/p.jpg")}));
  json::Value second = pddRecord("22", "乙");
  second["sourceAttributes"] = {{"brand", "原牌"}, {"categoryId", nullptr}};
  d.cloud.addRecord(second);
  d.cloud.addRecord(pddRecord("33", "丙"));  // not asked for

  json::Value r = d.call("PullPddProducts", argsOf({"11", "22"}, folderId));
  // The third record stays in the cloud. Both counts cover just the two that were asked for.
  EXPECT_EQ(r, json::Value({{"pulled", 2}, {"total", 2}})) << r.dump();
  EXPECT_EQ(progressOf(pullProgress()),
            json::Value({{"status", "done"}, {"current", 2}, {"total", 2}, {"message", ""}}));

  json::Value list = d.products();
  ASSERT_EQ(list.size(), 2u) << list.dump();
  for (const json::Value& slim : list) {
    // The listing holds slim entries, so each product is fetched by id to see its currency and
    // attributes.
    json::Value p = d.product(slim["id"]);
    EXPECT_EQ(p["folderId"], folderId);
    EXPECT_EQ(p["currency"], "TWD");
    // The PDD category and brand must not end up as the product's own attributes, although both
    // records came with them.
    EXPECT_EQ(p["attributes"]["categoryId"], "") << p["attributes"].dump();
    EXPECT_EQ(p["attributes"]["brand"], "");
    // The order of the list is not relied on, so the record with the image is found by its item
    // id. Its image must now be a path under /generated/ instead of the loopback host's address.
    if (p["source"]["itemId"] == "11") {
      ASSERT_EQ(p["images"].size(), 1u);
      EXPECT_TRUE(p["images"][0].get<std::string>().starts_with("/generated/"));
    }
  }
  json::Value ids = d.call("GetPulledPddItemIds");
  // Sorted first, so the comparison does not depend on the order in which the store returns the
  // ids.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, json::Value::parse(R"(["11","22"])"));
}

// The five PDD fields move into sourceAttributes, and the listing's own copies are blanked. A
// value already in sourceAttributes wins: in the second case brand stays "kept" instead of
// becoming "b", while the missing categoryId is filled from 42 as the text "42". Fields found
// nowhere become null, and a sourceAttributes that is no object is replaced.
TEST(PddCloudPull, PrepareKeepsThePddListingOnlyAsSourceInformation) {
  struct Case {
    const char* in;
    const char* wantSourceAttributes;
  } cases[] = {
      {R"({"source":{"itemId":"1"},"categoryId":1e20,"categoryName":"n","categoryPath":["a"],"brand":"b","attrs":{"k":"v"}})",
       R"({"categoryId":"100000000000000000000","categoryName":"n","categoryPath":["a"],"brand":"b","attrs":{"k":"v"}})"},
      {R"({"source":{"itemId":"1"},"categoryId":42,"brand":"b","sourceAttributes":{"brand":"kept","categoryName":null}})",
       R"({"categoryId":"42","categoryName":null,"categoryPath":null,"brand":"kept","attrs":null})"},
      {R"({"source":{"itemId":"1"},"sourceAttributes":"x","categoryId":"c7"})",
       R"({"categoryId":"c7","categoryName":null,"categoryPath":null,"brand":null,"attrs":null})"},
  };
  for (const Case& c : cases) {
    // Parsed anew for each case, because the call below changes the record in place.
    json::Value rec = json::Value::parse(c.in);
    prepareMobileListing(rec);
    EXPECT_EQ(rec["sourceAttributes"], json::Value::parse(c.wantSourceAttributes)) << c.in;
    EXPECT_EQ(rec["currency"], "TWD");
    EXPECT_EQ(rec["categoryId"], "");
    EXPECT_EQ(rec["categoryName"], "");
    EXPECT_EQ(rec["categoryPath"], json::Value::array());
    EXPECT_EQ(rec["brand"], "");
    EXPECT_EQ(rec["attrs"], json::Value::object());
    // None of the inputs names a platform, so the call itself must have set it.
    EXPECT_EQ(rec["source"]["platform"], "pdd");
  }
}

TEST(PddCloudPull, ManyIdsGoInSlicesOf200AndASliceIsAskedAgainOnce) {
  ImportDesk d;
  std::vector<std::string> ids;
  // 450 ids make slices of 200, 200 and 50. Only the first and the last id have a record, so a
  // lost slice at either end would show in the count.
  for (int i = 0; i < 450; ++i) ids.push_back("id" + std::to_string(i));
  d.cloud.addRecord(pddRecord("id0", "首"));
  d.cloud.addRecord(pddRecord("id449", "尾"));
  d.cloud.failNextPulls(1);  // the first slice fails once
  json::Value r = d.call("PullPddProducts", argsOf(ids));
  EXPECT_EQ(r["pulled"], 2) << r.dump();
  // The total is the number of records found, not the 450 ids asked for.
  EXPECT_EQ(r["total"], 2);
  std::vector<size_t> sizes;
  for (const auto& call : d.cloud.itemIdCalls()) sizes.push_back(call.size());
  // Four requests were made, but only the three that read their ids are recorded.
  EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 50}));  // the failed try answered before reading ids
  EXPECT_EQ(d.cloud.itemIdCalls()[2].back(), "id449");

  // Two failures of one slice fail the whole pull, even after good slices.
  d.cloud.failNextPulls(0);
  // The first request succeeds and all later ones get a 503. Slice one takes one call and slice
  // two takes two, so the count stops at 3 and the third slice is never asked for.
  std::atomic<int> calls{0};
  d.cloud.peer.on("GET", "/pdd/api/pull", [&](http::Request&, http::ResponseWriter& w) {
    int n = ++calls;
    w.header().set("Content-Type", "application/json");
    w.writeHeader(n == 1 ? 200 : 503);
    w.write(R"({"code":0,"data":[]})");
  });
  r = d.call("PullPddProducts", argsOf(ids));
  EXPECT_EQ(r, json::Value({{"rejected", "拉取失败：HTTP 503"}}));
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(pullProgress().status, "error");
  EXPECT_EQ(pullProgress().message, "拉取失败：HTTP 503");
  // The handler above would answer any request with a 503, so this different text shows that an
  // empty choice is turned down without asking the cloud.
  EXPECT_EQ(d.call("PullPddProducts", argsOf(json::Value::array())),
            json::Value({{"rejected", "请先勾选要拉取的商品"}}));
}

// The handler reads the progress while each slice's request is open, so every sample shows the ids
// handled before that slice: 0, then 200, then 400. During the fetch the total counts ids, 450.
// Afterwards it counts usable records, which is 0 here.
TEST(PddCloudPull, ProgressDuringTheFetchCountsIdsHandled) {
  ImportDesk d;
  std::vector<std::string> ids;
  for (int i = 0; i < 450; ++i) ids.push_back("id" + std::to_string(i));
  std::vector<json::Value> seen;
  // The handler runs on the server's side, not on the test's thread, so the samples are written
  // under a lock.
  std::mutex mu;
  d.cloud.peer.on("GET", "/pdd/api/pull", [&](http::Request&, http::ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      seen.push_back(progressOf(pullProgress()));
    }
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(R"({"code":0,"data":[{"name":"x","source":{"itemId":7}}]})");  // a number id: dropped
  });
  json::Value r = d.call("PullPddProducts", argsOf(ids));
  EXPECT_EQ(r, json::Value({{"pulled", 0}, {"total", 0}})) << r.dump();
  // The exact count is checked first, because the lines below index into the samples.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["current"], 0);
  EXPECT_EQ(seen[1]["current"], 200);
  EXPECT_EQ(seen[2]["current"], 400);
  for (const json::Value& p : seen) EXPECT_EQ(p["total"], 450);
}

// Seven records have an image that answers 404 and one is good. The failures must not stop the
// pull: one record is stored, the total is 8, and only five of the seven error texts are kept.
TEST(PddCloudPull, FailingRecordsAreCountedAndFiveTextsKept) {
  ImageHost images;
  images.peer.on("GET", "/gone.jpg", kelo::testing::FakePeer::text(404, "text/plain", "no"));
  images.serve("/ok.jpg");
  ImportDesk d;
  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) {
    ids.push_back("bad" + std::to_string(i));
    d.cloud.addRecord(pddRecord(ids.back(), "壞", {images.url("/gone.jpg")}));
  }
  ids.push_back("good");
  d.cloud.addRecord(pddRecord("good", "好", {images.url("/ok.jpg")}));
  json::Value r = d.call("PullPddProducts", argsOf(ids));
  EXPECT_EQ(r["pulled"], 1) << r.dump();
  EXPECT_EQ(r["total"], 8);
  std::string errors = r["errors"].get<std::string>();
  // The number of texts is one more than the number of separators, so five texts have four "；"
  // between them. Searching on from at + 1 lands inside the multi-byte separator, which cannot
  // match again there.
  size_t parts = 1;
  for (size_t at = errors.find("；"); at != std::string::npos; at = errors.find("；", at + 1)) ++parts;
  EXPECT_EQ(parts, 5u) << errors;
  EXPECT_TRUE(errors.starts_with("商品 壞 的图片未保存，请重试")) << errors;
  // Failed records count as handled, so the progress reaches 8 of 8 and ends in "done" without a
  // message.
  EXPECT_EQ(progressOf(pullProgress()),
            json::Value({{"status", "done"}, {"current", 8}, {"total", 8}, {"message", ""}}));
}

TEST(PddCloudPulled, StoredPddIdsAreTrimmedAndKeptOnce) {
  ImportDesk d;
  // " 1" and "1" are two stored products but the same item once trimmed, so the answer must hold
  // "1" a single time.
  for (const char* id : {" 1", "1", "2"}) {
    json::Value body{{"source", {{"platform", "pdd"}, {"itemId", id}}}, {"name", std::string("n") + id}};
    ASSERT_TRUE(d.app.backendClient()
                    ->apiDo("POST", "/api/v1/collection/submit", &body, static_cast<json::Value*>(nullptr))
                    .ok());
  }
  // A product of another platform. Its id "3" must not appear among the pulled PDD ids.
  json::Value shopee{{"source", {{"platform", "shopee"}, {"itemId", "3"}}}, {"name", "s"}};
  ASSERT_TRUE(d.app.backendClient()
                  ->apiDo("POST", "/api/v1/collection/submit", &shopee, static_cast<json::Value*>(nullptr))
                  .ok());
  EXPECT_EQ(d.call("GetPulledPddItemIds"), json::Value::parse(R"(["1","2"])"));
}

TEST(PddCloudDelete, SendsTheIdsAsJsonAndAnswersTheCount) {
  ImportDesk d;
  json::Value r = d.call("DeletePddCloudProducts", argsOf({"a", "b"}));
  EXPECT_EQ(r, json::Value({{"deleted", 2}})) << r.dump();
  // Takes a copy of the last request, so it stays valid whatever happens to the list it came from.
  const auto sent = d.cloud.peer.requests().back();
  EXPECT_EQ(sent.path, "/pdd/api/goods/delete");
  EXPECT_EQ(sent.rawQuery, "owner=admin");
  EXPECT_EQ(sent.headers.get("Content-Type"), "application/json");
  // The owner travels in the query and the ids in the JSON body, as an array even though they came
  // in as a call argument.
  EXPECT_EQ(json::Value::parse(sent.body), json::Value::parse(R"({"itemIds":["a","b"]})"));

  EXPECT_EQ(d.call("DeletePddCloudProducts", argsOf(json::Value::array())),
            json::Value({{"rejected", "没有要删除的商品"}}));
  // The HTTP status is judged before the body: "{}" is valid JSON, but with a 500 the status text
  // is the answer. With a 200 the body has to parse, and a nonzero code then rejects with the
  // library's own text.
  struct Case {
    int status;
    std::string body;
    std::string want;  // a prefix when it ends with "："
  } cases[] = {
      {500, "{}", "采集库删除失败（HTTP 500），请检查登录状态"},
      {200, "oops", "解析删除结果失败："},
      {200, R"({"code":9,"error":"不能删除"})", "不能删除"},
  };
  for (const Case& c : cases) {
    d.cloud.peer.on("POST", "/pdd/api/goods/delete", kelo::testing::FakePeer::json(c.status, c.body));
    std::string got = d.call("DeletePddCloudProducts", argsOf({"a"}))["rejected"].get<std::string>();
    if (c.want.ends_with("："))
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    else
      EXPECT_EQ(got, c.want);
  }
}

TEST(PddCloudDelete, AnUnreachableCloudIsATransportFailure) {
  // Declared before the App, so the port stays reserved until the App is gone.
  kelo::testing::ReservedPort closed;  // reserved, nobody listens
  testing::TempDir dir;
  App app(DataPaths{dir.path()}, "http://127.0.0.1:" + std::to_string(closed.port()));
  // Logs in first, so the call gets past the account checks and really tries to connect.
  app.changeConfig([](AppConfig& c) {
    c.username = "admin";
    c.token = "t";
  });
  Result<json::Value> r = deletePddCloudProducts(app, {"a"});
  ASSERT_FALSE(r.ok());
  // Only the beginning is fixed, since the rest describes the connection error.
  EXPECT_TRUE(r.status().message().starts_with("删除云端商品失败：")) << r.status().message();
}

}  // namespace
}  // namespace kelo::desk
