// ClassifyCategory through the App's settings and HTTP: the window method
// posts both phases to a fake chat service on 127.0.0.1 and answers the page.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "common/json/json.h"
#include "common/testing/fake_peer.h"
#include "desk/app/app.h"
#include "desk/listing/category/classify.h"
#include "desk/methods.h"
#include "desk/shell/bridge.h"
#include "desk/tests/scratch_dir.h"

namespace kelo::desk {
namespace {

using kelo::testing::FakePeer;

// Wraps the content as a chat completion. The content is itself JSON but travels as a string, so
// dump escapes it and the reader has to parse twice.
std::string answerWith(const std::string& content) {
  return json::Value{{"choices", json::Value::array({{{"message", {{"content", content}}}}})}}.dump();
}

TEST(ClassifyCategoryMethodTest, RunsBothPhasesOverHTTPWithTheSavedSettings) {
  kelo::desk::testing::ScratchDir dir;
  FakePeer peer;
  App app(DataPaths{dir.file("data")}, "");
  app.chatOptions_.defaultBaseUrl = peer.url();
  app.changeConfig([&](AppConfig& c) {
    c.titleKey = "sk-classify";
    // The saved address ends in a slash, while the fake service listens on /v1/chat/completions.
    // Joining the two without care would give a double slash and miss the handler.
    c.titleBaseUrl = peer.url() + "/v1/";
  });
  const catalogLeaf* whey = listingCatalog().leaf(100005);
  ASSERT_NE(whey, nullptr);
  // Takes the group number from the compiled-in table, so the answer names a group that really
  // holds the leaf. Rows count from 1.
  const std::string groupAnswer = "[{\"row\":1,\"groups\":[" + std::to_string(whey->group) + "]}]";
  // Atomic because the handler may run on a thread of the fake service.
  std::atomic<int> calls{0};
  peer.on("POST", "/v1/chat/completions", [&](http::Request&, http::ResponseWriter& w) {
    // fetch_add returns the count before the call, so 0 marks the first request, the group phase,
    // and later ones get the leaf answer.
    const bool groupPhase = calls.fetch_add(1) == 0;
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(answerWith(groupPhase ? groupAnswer : "[{\"row\":1,\"id\":100005}]"));
  });

  Bridge bridge([](std::function<void()> f) { f(); });
  ASSERT_TRUE(bindMethods(app, bridge).ok());
  json::Value args = json::Value::array({{{"title", "乳清蛋白粉 巧克力口味 健身增肌"}, {"currentCategoryId", ""}}});
  MethodResult got = bridge.callNow("ClassifyCategory", args);
  ASSERT_TRUE(got.ok()) << got.status().message();
  json::Value answer = json::Value::parse(*got);
  EXPECT_EQ(answer["categoryId"], 100005) << *got;
  EXPECT_EQ(answer["name"], whey->node.path.back());
  // The decision trace stays inside the desktop and does not reach the page.
  EXPECT_FALSE(answer.contains("decision"));

  std::vector<FakePeer::Received> sent = peer.requests();
  // One request per phase; a retry or a skipped phase would change the count.
  ASSERT_EQ(sent.size(), 2u);
  for (const FakePeer::Received& r : sent) {
    EXPECT_EQ(r.headers.get("Authorization"), "Bearer sk-classify");
    json::Value body = json::Value::parse(r.body);
    EXPECT_EQ(body["messages"][0]["role"], "system");
  }
  // The group phase sends the whole group listing, the leaf phase one group.
  EXPECT_NE(sent[0].body.find(std::to_string(whey->group) + " "), std::string::npos);
  EXPECT_NE(sent[1].body.find("100005 "), std::string::npos);

  // A blank title never reaches the service.
  got = bridge.callNow("ClassifyCategory", json::Value::array({{{"title", "  "}}}));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "{\"raw\":\"请先填写商品标题\"}");
  // Still the two requests from the first call, so the blank title was answered locally.
  EXPECT_EQ(peer.requestCount(), 2u);
}

}  // namespace
}  // namespace kelo::desk
