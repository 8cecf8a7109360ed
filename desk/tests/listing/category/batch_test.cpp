// Batch classification and the category fill-ins: against a scripted library
// over the fixture catalog (what the shipped catalog lacks, and answers the
// backend never gives), and through the bound methods against the real
// backend with a chat service on 127.0.0.1.
#include "desk/listing/category/batch.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "common/testing/fake_peer.h"
#include "desk/listing/category/fill.h"
#include "desk/listing/riskcheck.h"
#include "desk/tests/client_test_support.h"
#include "desk/tests/listing/category/fixture.h"

namespace kelo::desk {
namespace {

using kelo::testing::FakePeer;

// The key that add gives a product unless told otherwise, so a reviewKey in a result or a request
// can be compared with it.
const std::string kKey(64, 'k');

// A library of products as the backend answers them (json), with the calls it
// saw and what it answers reviewed-categories. Thread-safe.
struct FakeLibrary {
  // Keyed by the id in the request path, which may differ from the "id" inside the stored json.
  // One test uses that to have the library answer for another product.
  std::map<std::string, json::Value> products;
  // Runs before the answer is built, with the number of reads of that id so far, counted from 1.
  // An edit made at read 2 is therefore already in the second answer, but not in the first.
  std::function<void(const std::string& id, int read)> onRead;  // may change products
  // Gives a status and a text: the response body at 200, the error message at any other status.
  // When unset, call() accepts every item.
  std::function<std::pair<int, std::string>(const json::Value& body)> reviewed;
  std::mutex mu;
  std::vector<std::string> calls;
  // Holds an entry just for calls that carried a body, so its indexes do not line up with those of
  // calls.
  std::vector<json::Value> bodies;
  std::map<std::string, int> reads;

  // With withKey false the product has no review key even on a review read, which sends the code
  // under test down the path of a second read and a PUT. Adding the same id twice replaces the
  // product.
  void add(const std::string& id, const std::string& name, json::Value attributes, bool withKey = true) {
    json::Value p = {{"id", id}, {"name", name}, {"description", ""}, {"attributes", attributes}};
    if (withKey) p["categoryReviewKey"] = kKey;
    products[id] = p;
  }

  // The returned function holds a pointer to this library, so the library must outlive it. One
  // lock covers a whole call except for the onRead hook, which lets several batches share a
  // library.
  BackendCall call() {
    return [this](const std::string& method, const std::string& path, const std::string* body, std::string& out) {
      std::unique_lock lock(mu);
      calls.push_back(method + " " + path);
      if (body) bodies.push_back(json::Value::parse(*body));
      if (path == "/api/v1/products/reviewed-categories") {
        json::Value b = json::Value::parse(*body);
        std::pair<int, std::string> a;
        // The hook runs with mu held, so it must not call count(), which takes the same
        // non-recursive mutex.
        if (reviewed) {
          a = reviewed(b);
        } else {
          // Echoes the ids in the order they came, because sendReplacements matches answers to
          // items by position as well as by id.
          json::Value results = json::Value::array();
          for (const json::Value& it : b["items"]) results.push_back({{"id", it["id"]}, {"ok", true}});
          a = {200, json::Value{{"results", results}}.dump()};
        }
        if (a.first != 200) return ApiStatus{a.first, Status(Code::kInternal, a.second)};
        out = a.second;
        return ApiStatus{};
      }
      std::string id = path.substr(std::string("/api/v1/products/").size());
      // Must be worked out before the query is cut off. For "a?categoryReview=2" this is true and
      // the id becomes "a"; for plain "a" it is false and the id stays whole.
      const bool review = id.find('?') != std::string::npos;
      id = id.substr(0, id.find('?'));
      // The id is not percent-decoded, so an escaped one such as "a%2F%2E%2E%2Fx" finds no product
      // and gets the 404.
      auto it = products.find(id);
      if (it == products.end()) return ApiStatus{404, Status(Code::kNotFound, "商品不存在")};
      if (method == "GET") {
        const int n = ++reads[id];
        if (onRead) {
          // Released so that the hook may itself use count(), which would otherwise deadlock.
          lock.unlock();
          onRead(id, n);
          lock.lock();
        }
        // Looked up afresh after the hook, and copied so that dropping the key below leaves the
        // stored product intact.
        json::Value p = products[id];
        if (!review) p.erase("categoryReviewKey");
        out = p.dump();
        return ApiStatus{};
      }
      // Any other method on a product replaces its attributes as a whole. A writer that sends only
      // the category fields would lose brand, condition and attrs here, which is what the checks
      // on kept attributes depend on.
      json::Value b = json::Value::parse(*body);
      it->second["attributes"] = b["attributes"];
      out = it->second.dump();
      return ApiStatus{};
    };
  }

  // Matches the start of "METHOD path", so "PUT" counts all writes to products while "PUT
  // /api/v1/products/a" narrows it to paths that begin that way.
  size_t count(const std::string& prefix) {
    std::lock_guard lock(mu);
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  }
};

// Answers in order; records every user prompt.
struct ScriptedChat {
  std::deque<std::string> answers;
  std::vector<std::string> users;
  std::mutex mu;
  ChatFunction fn() {
    return [this](const std::string&, const std::string& user) -> Result<std::string> {
      std::lock_guard lock(mu);
      // Recorded before the check for a missing answer, so an empty users list proves that nothing
      // was asked, not merely that nothing was answered.
      users.push_back(user);
      if (answers.empty()) return Status(Code::kInternal, "unscripted call");
      std::string a = answers.front();
      answers.pop_front();
      return a;
    };
  }
};

const leafCatalog& fixture() { return testing::fixtureCatalog(); }

// Attributes whose id, name and path agree, the state that counts as an official pair. Tests break
// one field at a time from here. The id must be a leaf of the fixture, since the lookup result is
// used unchecked.
json::Value official(int64_t id) {
  const catalogLeaf* leaf = fixture().leaf(id);
  std::string full;
  for (const std::string& s : leaf->node.path) full += (full.empty() ? "" : "/") + s;
  return {{"categoryId", std::to_string(id)},
          {"categoryName", full},
          {"categoryPath", leaf->node.path},
          {"brand", "好牌"},
          {"condition", "new"},
          {"attrs", {{"材质", "棉"}}}};
}

// By default products that already hold an official pair are skipped; pass false to have them
// classified regardless.
std::vector<ClassifyProductBatchItem> classify(FakeLibrary& lib, ScriptedChat& chat, std::vector<std::string> ids,
                                               bool skipMode = true) {
  return classifyProductSelection(fixture(), ids, CategoryBatchOptions{skipMode, ""}, chat.fn(), lib.call());
}

// ---- the request

TEST(CategoryBatch, HintsTakeTheBrandThenSevenVariationsAndFlagCutObjectSpecs) {
  // The two cases differ only in the name of the tenth variation, which is beyond the hint limit.
  // Variations 1 to 7 lose their sixth option in both, yet the 顏色 case is not partial, so a cut
  // alone does not set the flag: the name of what was cut matters.
  struct Case {
    const char* tenth;
    bool partial;
  } cases[] = {{"規格", true}, {"顏色", false}};
  for (const Case& c : cases) {
    desktopProduct p;
    p.name = "收纳盒";
    p.attributes.brand = "好牌";
    p.attributes.attrs = std::map<std::string, std::string>{{"材质", "塑料"}};
    std::vector<desktopVariation> vars;
    for (int i = 1; i <= 9; ++i)
      vars.push_back({"维度" + std::to_string(i), std::vector<std::string>{"a", "b", "c", "d", "e", "f"}});
    vars.push_back({c.tenth, std::vector<std::string>{"大"}});
    p.variations = vars;
    ClassifyCategoryReq req = categoryRequest(p);
    // One brand hint plus seven variations makes 8; variations 8, 9 and 10 are dropped.
    ASSERT_EQ(req.hints.size(), 8u) << c.tenth;
    EXPECT_EQ(req.hints[0], "品牌=好牌");
    EXPECT_EQ(req.hints[1], "维度1=a、b、c、d、e");
    EXPECT_EQ(req.hints[7], "维度7=a、b、c、d、e");
    EXPECT_EQ(req.partialSpecs, c.partial) << c.tenth;
    // Attributes travel in their own field and take up none of the eight hints.
    EXPECT_EQ(req.attrs.at("材质"), "塑料");
  }
  // Six options of one variation are more than the hint shows.
  desktopProduct p;
  p.name = "收纳盒";
  // Unlike 维度1 above, 款式 with its sixth option cut does set the flag.
  p.variations = std::vector<desktopVariation>{{"款式", std::vector<std::string>{"1", "2", "3", "4", "5", "6"}}};
  EXPECT_TRUE(categoryRequest(p).partialSpecs);
}

// ---- settled from the saved data

TEST(CategoryBatch, SavedDataSettlesPairsWrongNamesAndMissingIdsWithoutTheAI) {
  FakeLibrary lib;
  lib.add("pair", "乳清蛋白粉", official(100005));
  json::Value wrong = official(100005);
  // Only the name is off here. The id names a real leaf, so it is trusted over the name and the
  // official path is restored from it.
  wrong["categoryName"] = "保健/旧名称";
  lib.add("wrong", "乳清蛋白粉", wrong);
  json::Value missing = official(101212);
  // The reverse case: the path is right and the id has to be found from it.
  missing["categoryId"] = "";
  lib.add("missing", "捲筒衛生紙", missing);
  ScriptedChat chat;
  // The blank id keeps its slot and fails there, so results stay aligned with the input.
  std::vector<ClassifyProductBatchItem> got = classify(lib, chat, {"pair", "wrong", "missing", " "});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].skipped);
  EXPECT_TRUE(got[0].officialPair);
  EXPECT_EQ(got[0].decision, "已有官方名称和编号配对，按选项跳过");
  EXPECT_EQ(got[1].categoryId, 100005);
  EXPECT_TRUE(got[1].decision.starts_with("修正已有编号的官方路径")) << got[1].decision;
  EXPECT_EQ(got[1].savedCategoryName, "保健/旧名称");
  EXPECT_EQ(got[2].categoryId, 101212);
  EXPECT_EQ(got[2].decision, "按已有路径补官方编号");
  EXPECT_EQ(got[3].error, "商品 ID 为空");
  EXPECT_TRUE(chat.users.empty());
  // One request for every replacement, each with its reclassify flag.
  ASSERT_EQ(lib.count("POST /api/v1/products/reviewed-categories"), 1u);
  // Two items, not four: the skipped pair and the blank id send nothing.
  const json::Value& items = lib.bodies.back()["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], json::Value::parse(R"({"id":"wrong","categoryId":100005,"path":["保健","保健食品、營養品",)"
                                         R"("乳清蛋白、運動能量補給品"],"reviewKey":")" +
                                         kKey + R"(","reclassify":true})"));
  // False because no id was saved before, whereas "wrong" replaces an existing one.
  EXPECT_EQ(items[1]["reclassify"], false);
  EXPECT_EQ(items[1]["categoryId"], 101212);
  // The statistics come on the first item only.
  EXPECT_TRUE(std::regex_match(got[0].batchStats, std::regex("模型配置=deepseek-v4-flash 读取准备=\\d+ms 分类=\\d+ms "
                                                             "AI逻辑调用=0 AI等待=\\d+ms 保存=\\d+ms")))
      << got[0].batchStats;
  EXPECT_EQ(got[1].batchStats, "");
}

TEST(CategoryBatch, ReviewedCategoryAnswersAreAppliedOnlyPositionByPosition) {
  // Each case sends the items "a" and "b". With one result for two items the count is off, so even
  // the matching "a" is not believed. With two results, "a" stands and the "x" in second place
  // fails only "b". A refusal has its text trimmed and prefixed, or shows the bare prefix when it
  // has none. A failed call gives both items the same error.
  struct Case {
    const char* name;
    int status;
    std::string answer;
    // One entry for each item sent, in order; empty means saved.
    std::vector<std::string> errors;
  } cases[] = {
      {"fewer results",
       200,
       R"({"results":[{"id":"a","ok":true}]})",
       {"未收到此商品的保存结果，请刷新后重试", "未收到此商品的保存结果，请刷新后重试"}},
      {"another id",
       200,
       R"({"results":[{"id":"a","ok":true},{"id":"x","ok":true}]})",
       {"", "未收到此商品的保存结果，请刷新后重试"}},
      {"refused",
       200,
       R"({"results":[{"id":"a","ok":false,"stale":true,"error":" 商品资料或类目已变更，请重新核对 "},{"id":"b","ok":false}]})",
       {"写回类目失败：商品资料或类目已变更，请重新核对", "写回类目失败"}},
      {"call fails",
       503,
       "保存结果暂未确认，请重试",
       {"写回类目失败：保存结果暂未确认，请重试", "写回类目失败：保存结果暂未确认，请重试"}},
  };
  for (const Case& c : cases) {
    FakeLibrary lib;
    lib.reviewed = [&](const json::Value&) { return std::pair{c.status, c.answer}; };
    std::vector<categoryReplacement> items = {{"a", 100005, {"保健"}, kKey, true}, {"b", 100005, {"保健"}, kKey, true}};
    EXPECT_EQ(sendReplacements(lib.call(), items), c.errors) << c.name;
  }
  // The batch shows what it meant to write next to the error.
  FakeLibrary lib;
  json::Value wrong = official(100005);
  wrong["categoryName"] = "旧";
  lib.add("a", "乳清蛋白粉", wrong);
  lib.reviewed = [](const json::Value&) { return std::pair{200, std::string(R"({"results":[]})")}; };
  ScriptedChat chat;
  std::vector<ClassifyProductBatchItem> got = classify(lib, chat, {"a"});
  EXPECT_EQ(got[0].error, "未收到此商品的保存结果，请刷新后重试");
  // Stays 0 because the save was not confirmed. The category that was meant shows only in the
  // decision text.
  EXPECT_EQ(got[0].categoryId, 0);
  EXPECT_EQ(got[0].decision,
            "修正已有编号的官方路径拟写入 保健 ＞ 保健食品、營養品 ＞ 乳清蛋白、運動能量補給品（ID 100005）");
}

TEST(CategoryBatch, WithoutAReviewKeyTheProductIsReadAgainAndComparedWhole) {
  json::Value wrong = official(100005);
  wrong["categoryName"] = "旧";
  // The unedited run shows the write going through; the edited one shows that a changed name
  // between the two reads is enough to stop it.
  for (bool edited : {false, true}) {
    FakeLibrary lib;
    lib.add("a", "乳清蛋白粉", wrong, false);
    lib.onRead = [&](const std::string& id, int n) {
      // Read 1 is the one classified and read 2 the one compared before writing, so the edit falls
      // exactly between them.
      if (edited && n == 2) lib.products[id]["name"] = "乳清蛋白粉 新款";
    };
    ScriptedChat chat;
    std::vector<ClassifyProductBatchItem> got = classify(lib, chat, {"a"});
    if (edited) {
      EXPECT_EQ(got[0].error, "商品资料已更改，请重新分类");
      EXPECT_EQ(lib.count("PUT"), 0u);
      continue;
    }
    EXPECT_EQ(got[0].error, "");
    EXPECT_EQ(got[0].categoryId, 100005);
    ASSERT_EQ(lib.count("PUT /api/v1/products/a"), 1u);
    // The fake stores exactly the attributes it was sent, so brand, condition and attrs are still
    // here only because the PUT carried them along.
    json::Value attrs = lib.products["a"]["attributes"];
    EXPECT_EQ(attrs["categoryName"], "保健/保健食品、營養品/乳清蛋白、運動能量補給品");
    EXPECT_EQ(attrs["brand"], "好牌");
    EXPECT_EQ(attrs["condition"], "new");
    EXPECT_EQ(attrs["attrs"], (json::Value{{"材质", "棉"}}));
  }
}

TEST(CategoryBatch, ReadsThatFailOrAnswerAnotherProductStopOnlyThemselves) {
  FakeLibrary lib;
  lib.add("a", "乳清蛋白粉", official(100005));
  // Stored under "b" while its json still says "a", so the answer's own id has to be compared with
  // the one asked for.
  lib.products["b"] = lib.products["a"];  // answers for "a"
  ScriptedChat chat;
  std::vector<ClassifyProductBatchItem> got = classify(lib, chat, {"b", "a/../x", "a"});
  EXPECT_EQ(got[0].error, "读取结果与商品 ID 不符，请重新分类");
  EXPECT_EQ(got[1].error, "读取商品失败：商品不存在");
  // The last product is still handled after two failures before it.
  EXPECT_EQ(got[2].skipped, true);
  // The odd id stays one path segment.
  EXPECT_EQ(lib.count("GET /api/v1/products/a%2F%2E%2E%2Fx?categoryReview=2"), 1u);
}

TEST(CategoryBatch, AProductThatNeedsAPersonCarriesWhatTheReviewShows) {
  FakeLibrary lib;
  json::Value saved = official(100005);
  // With neither id nor name saved, what the review shows as the saved category has to come from
  // categoryPath, joined with ＞.
  saved["categoryId"] = "";
  saved["categoryName"] = "";
  saved["categoryPath"] = {"保健", "其它"};
  lib.add("smoke", "一次性烟嘴 过滤器 100支", saved);
  ScriptedChat chat;
  std::vector<ClassifyProductBatchItem> got = classify(lib, chat, {"smoke"}, false);
  EXPECT_TRUE(got[0].needsReview);
  EXPECT_FALSE(got[0].error.empty());
  // The key is handed on so that a later choice can be tied to the product as it was read.
  EXPECT_EQ(got[0].reviewKey, kKey);
  EXPECT_EQ(got[0].savedCategoryName, "保健 ＞ 其它");
  EXPECT_EQ(got[0].productName, "一次性烟嘴 过滤器 100支");
  // A product waiting for a person must not be written.
  EXPECT_EQ(lib.count("POST"), 0u);
}

TEST(CategoryBatch, ConcurrentBatchesAndARiskCheckKeepTheirOwnResults) {
  FakeLibrary lib;
  json::Value wrong = official(100005);
  wrong["categoryName"] = "旧";
  // Batch c takes four of these, from p(4c) on: batch 1 gets p4 to p7. No product is shared, so a
  // foreign id or name in a result means state leaked between batches.
  for (int i = 0; i < 12; ++i) lib.add("p" + std::to_string(i), "乳清蛋白粉 " + std::to_string(i), wrong);
  // Sized before the threads start, so each one writes its own element and nothing is reallocated
  // under the others.
  std::vector<std::vector<ClassifyProductBatchItem>> got(3);
  std::vector<RiskAIVerdict> verdicts;
  {
    // The threads join when this vector is destroyed at the end of the block, so got and verdicts
    // are read only after all four are done.
    std::vector<std::jthread> calls;
    // c is captured by value because the loop goes on changing it while the threads run.
    for (int c = 0; c < 3; ++c)
      calls.emplace_back([&, c] {
        ScriptedChat chat;
        std::vector<std::string> ids;
        for (int i = c * 4; i < c * 4 + 4; ++i) ids.push_back("p" + std::to_string(i));
        got[c] = classify(lib, chat, ids);
      });
    calls.emplace_back([&] {
      BackendCall risk = [](const std::string& method, const std::string& path, const std::string*, std::string& out) {
        // Takes two characters, which fits the ids r1 to r3; longer ids would be cut short.
        const std::string id = path.substr(std::string("/api/v1/products/").size(), 2);
        out = method == "POST" ? std::string(R"({"ok":true,"state":"pass"})")
                               : json::Value{{"id", id}, {"name", "杯"}, {"riskToken", std::string(64, 'a')}}.dump();
        return ApiStatus{};
      };
      ChatFunction pass = [](const std::string&, const std::string& user) -> Result<std::string> {
        // The id is lifted from characters 3 and 4 of the prompt, so this depends on two-character
        // ids and on how the risk prompt begins.
        return "[{\"id\":\"" + user.substr(3, 2) + "\",\"violated\":false,\"uncertain\":false,\"reason\":\"r\"}]";
      };
      verdicts = riskCheckProducts({"r1", "r2", "r3"}, pass, risk, nullptr);
    });
  }
  for (int c = 0; c < 3; ++c) {
    ASSERT_EQ(got[c].size(), 4u);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(got[c][i].id, "p" + std::to_string(c * 4 + i));
      EXPECT_EQ(got[c][i].categoryId, 100005);
      EXPECT_EQ(got[c][i].productName, "乳清蛋白粉 " + std::to_string(c * 4 + i));
    }
  }
  ASSERT_EQ(verdicts.size(), 3u);
  for (const RiskAIVerdict& v : verdicts) EXPECT_TRUE(v.synced) << v.id << " " << v.error;
}

TEST(CategoryBatch, DurationsReadWithTheirUnit) {
  using std::chrono::milliseconds;
  // Below one second the text is in whole milliseconds. From there it is in seconds without
  // trailing zeros, and from a minute on minutes come first: 61500 ms is 1 minute and 1.5 seconds.
  EXPECT_EQ(durationText(milliseconds(350)), "350ms");
  EXPECT_EQ(durationText(milliseconds(1250)), "1.25s");
  EXPECT_EQ(durationText(milliseconds(2000)), "2s");
  EXPECT_EQ(durationText(milliseconds(61500)), "1m1.5s");
}

// ---- fill-ins

TEST(CategoryFill, IdsFromSavedPathsByPathNameOrTheAI) {
  FakeLibrary lib;
  // Adds a product with a category name but no id and no review key, the starting point for
  // looking an id up.
  auto named = [&](const std::string& id, const std::string& title, const std::string& name) {
    lib.add(id, title, {{"categoryId", ""}, {"categoryName", name}, {"brand", "牌"}, {"condition", ""}}, false);
  };
  // Mixes two kinds of separator with stray blanks; it must still resolve to one leaf and be saved
  // in the slash form.
  named("paper", "捲筒衛生紙", " 居家生活 > 清潔用品 ＞ 廁所用紙 ");
  // Names an ambiguous category. It is reported as not found rather than guessed or passed to the
  // AI.
  named("pair", "重複", "測試用品›重複品項");
  named("other", "乳清蛋白粉", "其他");
  named("nowhere", "神秘商品", "不存在的分类");
  named("noname", "x", " ");
  lib.add("hasid", "x", official(100005), false);
  ScriptedChat chat;
  // The AI for "其他" (group, then leaf) and for the path no leaf names.
  const std::string g = std::to_string(fixture().leaf(100005)->group);
  // Answers are used up in call order, so this script relies on "other" being asked about before
  // "nowhere".
  chat.answers = {"[{\"row\":1,\"groups\":[" + g + "]}]", "[{\"row\":1,\"id\":100005}]", "[{\"row\":1,\"groups\":[]}]",
                  "[]", "[]"};
  std::vector<FillCategoryIDsByNameItem> got =
      fillCategoryIDs(fixture(), {"paper", "pair", "other", "nowhere", "noname", "hasid"}, chat.fn(), lib.call());
  EXPECT_EQ(got[0].categoryId, 101212);
  EXPECT_EQ(got[0].msg, "");
  EXPECT_EQ(lib.products["paper"]["attributes"]["categoryName"], "居家生活/清潔用品/廁所用紙");
  EXPECT_TRUE(got[1].notFound);
  EXPECT_EQ(got[1].msg, "无法确定具体类目，请到编辑页确认：測試用品＞重複品項");
  EXPECT_EQ(got[2].categoryId, 100005);
  EXPECT_TRUE(got[3].notFound);
  EXPECT_EQ(got[3].msg, "无法确定具体类目，请到编辑页确认：不存在的分类");
  EXPECT_TRUE(got[4].skipped);
  EXPECT_EQ(got[4].msg, "商品无类目名，跳过（可用 AI 分类补）");
  EXPECT_TRUE(got[5].skipped);
  EXPECT_EQ(got[5].msg, "已有类目ID，跳过");
  // Only "其他" and the unknown path reached the AI, with the path as the one hint.
  ASSERT_GE(chat.users.size(), 2u);
  EXPECT_NE(chat.users[0].find("原类目仅供参考：其他"), std::string::npos) << chat.users[0];
  for (const std::string& u : chat.users) EXPECT_EQ(u.find("重複品項"), std::string::npos);
}

TEST(CategoryFill, AProductChangedBetweenTheReadsIsLeftAsItIs) {
  // A change of id and any other change end differently. Going from "" to " " is already enough to
  // report the id as present, a skip with no error, while an edited name or brand is an error
  // asking for a new run. None of the three may write.
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    std::string error, msg;
  } cases[] = {
      {"id filled meanwhile", [](json::Value& p) { p["attributes"]["categoryId"] = " "; }, "", "已有类目ID，跳过"},
      {"name edited", [](json::Value& p) { p["name"] = "新名字"; }, "商品资料已更改，请重新补类目", ""},
      {"brand edited", [](json::Value& p) { p["attributes"]["brand"] = "新牌"; }, "商品资料已更改，请重新补类目", ""},
  };
  for (const Case& c : cases) {
    FakeLibrary lib;
    lib.add("a", "捲筒衛生紙", {{"categoryId", ""}, {"categoryName", "居家生活>清潔用品>廁所用紙"}, {"brand", "牌"}},
            false);
    lib.onRead = [&](const std::string& id, int n) {
      if (n == 2) c.edit(lib.products[id]);
    };
    ScriptedChat chat;
    std::vector<FillCategoryIDsByNameItem> got = fillCategoryIDs(fixture(), {"a"}, chat.fn(), lib.call());
    EXPECT_EQ(got[0].error, c.error) << c.name;
    EXPECT_EQ(got[0].msg, c.msg) << c.name;
    EXPECT_EQ(lib.count("PUT"), 0u) << c.name;
  }
  // Names from ids read again too.
  FakeLibrary lib;
  json::Value a = official(100005);
  a["categoryName"] = "旧";
  lib.add("a", "乳清", a, false);
  lib.onRead = [&](const std::string& id, int n) {
    // The edit sits inside the nested attrs, so the comparison has to reach deeper than the
    // top-level fields.
    if (n == 2) lib.products[id]["attributes"]["attrs"]["口味"] = "巧克力";
  };
  std::vector<FillCategoryNamesBatchItem> names = fillCategoryNames(fixture(), {"a"}, lib.call());
  EXPECT_EQ(names[0].error, "商品资料已更改，请重新补类目");
  EXPECT_EQ(lib.count("PUT"), 0u);
}

// ---- the bound methods against the real backend

struct RealLibrary {
  // Sets up an account and then points the chat at the local peer, both as the default address and
  // in the saved configuration. The retry pause is cut to 1 ms so that retries do not slow the
  // tests.
  RealLibrary() : client(backend.url()) {
    json::Value setup = client.call("Setup", json::Value::array({"admin", "secret1", backend.url()}));
    EXPECT_FALSE(setup.contains("rejected")) << setup.dump();
    client.app.chatOptions_.defaultBaseUrl = chat.url();
    client.app.chatOptions_.retryPause = std::chrono::milliseconds(1);
    client.app.changeConfig([&](AppConfig& c) {
      c.titleKey = "sk-cat";
      // The suffix matters: the handler below listens on /v1/chat/completions.
      c.titleBaseUrl = chat.url() + "/v1";
    });
  }
  json::Value api(const std::string& method, const std::string& path, json::Value body = nullptr) {
    return client.call("ApiRequest", json::Value::array({method, path, body}));
  }
  // Returns the id the backend gave the product, which later calls need; itemID belongs to the
  // source listing.
  std::string submit(const std::string& itemID, const std::string& name) {
    json::Value r =
        api("POST", "/api/v1/collection/submit",
            {{"source", {{"platform", "shopee"}, {"itemId", itemID}, {"link", "https://shopee.tw/p-i.1." + itemID}}},
             {"name", name},
             {"price", 199},
             {"currency", "TWD"},
             {"stock", 3}});
    EXPECT_EQ(r["status"], 200) << r.dump();
    return r["data"]["id"].get<std::string>();
  }
  void setAttributes(const std::string& id, json::Value attributes) {
    json::Value r = api("PUT", "/api/v1/products/" + id, {{"attributes", attributes}});
    EXPECT_EQ(r["status"], 200) << r.dump();
  }
  // Reads the product back from the backend, so checks see what was stored and not what a method
  // claimed to store.
  json::Value attributes(const std::string& id) { return api("GET", "/api/v1/products/" + id)["data"]["attributes"]; }

  // Must stay ahead of client, whose initializer asks for backend.url(); members are built in
  // declaration order.
  testing::RealBackend backend;
  testing::DeskClient client;
  FakePeer chat;
};

const std::vector<std::string> kWheyPath = {"保健", "保健食品、營養品", "乳清蛋白、運動能量補給品"};

// Id, name and path must agree with the shipped catalog, and the name must be kWheyPath joined
// with slashes, or the product would not count as a pair and the skip test would fail.
json::Value shippedWhey() {
  return {{"categoryId", "100005"},    {"categoryName", "保健/保健食品、營養品/乳清蛋白、運動能量補給品"},
          {"categoryPath", kWheyPath}, {"brand", "好牌"},
          {"condition", "used"},       {"attrs", {{"口味", "巧克力"}}}};
}

TEST(CategoryBatchRoad, SkipFixAndReclassifyThroughTheRealBackend) {
  RealLibrary lib;
  const std::string pair = lib.submit("1", "乳清蛋白粉 巧克力口味 健身增肌"),
                    wrong = lib.submit("2", "乳清蛋白粉 香草口味");
  lib.setAttributes(pair, shippedWhey());
  json::Value w = shippedWhey();
  w["categoryName"] = "保健/旧名称";
  // Here both name and path are outdated, so the saved id alone leads to the right leaf.
  w["categoryPath"] = {"保健", "旧名称"};
  lib.setAttributes(wrong, w);

  // The outer array is the argument list and the inner one its single argument, the list of ids.
  json::Value got = lib.client.call("ClassifyProductsBatch", json::Value::array({json::Value::array({pair, wrong})}));
  ASSERT_TRUE(got.is_array()) << got.dump();
  EXPECT_EQ(got[0]["skipped"], true);
  EXPECT_EQ(got[0]["officialPair"], true);
  EXPECT_TRUE(got[0]["batchStats"].get<std::string>().starts_with("模型配置=deepseek-v4-flash 读取准备="));
  EXPECT_EQ(got[1]["categoryId"], 100005) << got[1].dump();
  EXPECT_EQ(got[1]["error"], "");
  EXPECT_EQ(lib.attributes(wrong)["categoryPath"], json::Value(kWheyPath));
  EXPECT_EQ(lib.chat.requestCount(), 0u);
  EXPECT_TRUE(lib.client.log.contains("【批量分类耗时】商品=2 读取与准备=")) << lib.client.log.all();

  // The single-product method also declines a product that is already classified, and then returns
  // no path and id 0.
  EXPECT_EQ(lib.client.call("ClassifyProduct", json::Value::array({pair})),
            json::Value::parse(R"({"path":null,"name":"","raw":"已有类目，已跳过","categoryId":0})"));

  // Classified again, through both phases of the AI.
  const catalogLeaf* whey = listingCatalog().leaf(100005);
  // Atomic because the handler does not run on the test's own thread.
  std::atomic<int> calls{0};
  lib.chat.on("POST", "/v1/chat/completions", [&](http::Request& r, http::ResponseWriter& w) {
    json::Value body = json::Value::parse(r.body());
    EXPECT_EQ(body["thinking"], (json::Value{{"type", "disabled"}}));
    // fetch_add returns the old value, so call 0 gets the group answer and the next one the leaf.
    // The order matters: the leaf is picked from the groups chosen first.
    const bool groups = calls.fetch_add(1) == 0;
    const std::string content =
        groups ? "[{\"row\":1,\"groups\":[" + std::to_string(whey->group) + "]}]" : "[{\"row\":1,\"id\":100005}]";
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(json::Value{{"choices", json::Value::array({{{"message", {{"content", content}}}}})}}.dump());
  });
  // The same product that was skipped above is now put to the AI, although its saved category is
  // still valid.
  got = lib.client.call("ReclassifyProductsBatch", json::Value::array({json::Value::array({pair})}));
  EXPECT_EQ(got[0]["skipped"], false) << got.dump();
  EXPECT_EQ(got[0]["categoryId"], 100005);
  EXPECT_EQ(got[0]["error"], "");
  EXPECT_EQ(calls.load(), 2);
}

TEST(CategoryBatchRoad, NamesFromSavedIdsKeepTheOtherAttributes) {
  RealLibrary lib;
  const std::string a = lib.submit("1", "乳清蛋白粉"), blank = lib.submit("2", "水杯"), unknown = lib.submit("3", "杯");
  json::Value w = shippedWhey();
  w["categoryName"] = "";
  // Leaves the id as the only trace of the category, so both name and path have to be rebuilt from
  // it.
  w["categoryPath"] = nullptr;
  lib.setAttributes(a, w);
  // A blank id counts as none, and the reason for leaving the product alone comes back in error.
  lib.setAttributes(blank, {{"categoryId", " "}});
  lib.setAttributes(unknown, {{"categoryId", "999999999"}});
  json::Value got =
      lib.client.call("FillCategoryNamesByOwnID", json::Value::array({json::Value::array({a, blank, unknown})}));
  ASSERT_EQ(got.size(), 3u) << got.dump();
  // Compares the whole object, so an additional field in the result would fail here.
  EXPECT_EQ(got[0],
            (json::Value{{"id", a}, {"name", "保健/保健食品、營養品/乳清蛋白、運動能量補給品"}, {"error", ""}}));
  EXPECT_EQ(got[1]["error"], "商品无类目ID，跳过（可用 AI 分类补）");
  EXPECT_EQ(got[2]["error"], "类目ID「999999999」在本地类目树中找不到");
  json::Value after = lib.attributes(a);
  EXPECT_EQ(after["categoryName"], "保健/保健食品、營養品/乳清蛋白、運動能量補給品");
  EXPECT_EQ(after["categoryPath"], json::Value(kWheyPath));
  // Filling in the name must not cost the product its other attributes.
  EXPECT_EQ(after["brand"], "好牌");
  EXPECT_EQ(after["condition"], "used");
  EXPECT_EQ(after["attrs"], (json::Value{{"口味", "巧克力"}}));
}

}  // namespace
}  // namespace kelo::desk
