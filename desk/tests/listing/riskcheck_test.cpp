// The AI risk check: its texts and answer reading on their own, the batching
// and progress against scripted services, and the whole road against the
// real backend with a chat service on 127.0.0.1.
#include "desk/listing/riskcheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/text.h"
#include "common/json/json.h"
#include "common/testing/fake_peer.h"
#include "desk/tests/client_test_support.h"
#include "desk/tests/fake_shell.h"

namespace kelo::desk::riskcheck_test {
namespace {

using kelo::testing::FakePeer;

// A token of this length passes the reader's check; the same text one character shorter is refused
// in the test of mismatched views.
const std::string kToken(64, 'a');

// ---- scripted services

// A review view of a product with the given name.
std::string viewOf(const std::string& id, const std::string& name, const std::string& token = kToken,
                   const std::string& category = "居家") {
  // The riskToken travels with the view so that a write-back can prove which state of the product
  // was judged. The brand stays empty, so name and category are the parts that give the checker
  // something to read.
  return json::Value{
      {"id", id}, {"name", name}, {"attributes", {{"brand", ""}, {"categoryName", category}}}, {"riskToken", token}}
      .dump();
}

// The ids named by a user prompt ("ID=..." at the start of a line), in order.
std::vector<std::string> idsIn(const std::string& user) {
  std::vector<std::string> out;
  // Built once and then shared, which matters because chat functions run on several threads. Group
  // 1 takes the start of the text or a line break and group 2 the id, so an "ID=" in the middle of
  // a line is not picked up. The closing line break is required: "ID=p1\n" yields p1, a bare
  // "ID=p1" at the very end yields nothing.
  static const std::regex kLine("(^|\n)ID=([^\n]*)\n");
  for (auto it = std::sregex_iterator(user.begin(), user.end(), kLine); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[2]);
  return out;
}

// Answers a prompt with one clean item for each id found in it, so the same function serves a
// batch and a single check. The reason must not be blank, since an item without one counts as no
// verdict; a word is not needed while both flags are false.
std::string passAll(const std::string& user) {
  json::Value a = json::Value::array();
  for (const std::string& id : idsIn(user))
    a.push_back({{"id", id}, {"violated", false}, {"uncertain", false}, {"reason", "普通商品"}});
  return a.dump();
}

// A backend answering views from a map (id → body) and accepting every
// write-back; records every path asked. Thread-safe.
struct ScriptedBackend {
  std::map<std::string, std::string> views;  // by escaped id
  // Mutable so that the const posts() can lock it. It guards paths and bodies, which grow while
  // checks run in parallel; views is filled before a check starts and only read during it.
  mutable std::mutex mu;
  std::vector<std::string> paths;
  std::vector<json::Value> bodies;

  // The returned function keeps a pointer to this object, so the backend has to outlive the check
  // that uses it. One lock is held for the whole call, which makes the order in paths the order in
  // which calls were served.
  BackendCall call() {
    return [this](const std::string& method, const std::string& path, const std::string* body, std::string& out) {
      std::lock_guard lock(mu);
      paths.push_back(method + " " + path);
      // The body pointer is followed only for a POST; a read may come without one. The fixed reply
      // has the shape of an accepted write-back.
      if (method == "POST") {
        bodies.push_back(json::Value::parse(*body));
        out = R"({"ok":true,"state":"pass","reason":""})";
        return ApiStatus{};
      }
      // Cuts the product id out of the path: "/api/v1/products/p1?x=1" becomes "p1?x=1" and then
      // "p1". Without a question mark find gives npos and substr keeps the whole rest. The id is
      // still escaped here, so it is looked up in that form.
      std::string id = path.substr(std::string("/api/v1/products/").size());
      id = id.substr(0, id.find('?'));
      auto it = views.find(id);
      if (it == views.end()) return ApiStatus{404, Status(Code::kNotFound, "商品不存在")};
      out = it->second;
      return ApiStatus{};
    };
  }
  size_t posts() const {
    std::lock_guard lock(mu);
    return bodies.size();
  }
};

// Flattens progress events into strings such as "read 100/250", so a test can compare the complete
// sequence with one expectation. Tests read seen without the lock, which works because they do so
// after the check has returned.
struct Events {
  std::mutex mu;
  std::vector<std::string> seen;
  RiskProgress sink() {
    return [this](std::string_view phase, size_t done, size_t total) {
      std::lock_guard lock(mu);
      seen.push_back(std::string(phase) + " " + std::to_string(done) + "/" + std::to_string(total));
    };
  }
};

// Counts the calls that reach the chat and ignores the system prompt. The counter is held by
// reference and must outlive the function; it is atomic because batches may ask at the same time.
ChatFunction countingChat(std::atomic<int>& calls, std::function<std::string(const std::string&)> answer) {
  return [&calls, answer](const std::string&, const std::string& user) -> Result<std::string> {
    calls.fetch_add(1);
    return answer(user);
  };
}

// ---- texts

TEST(RiskParts, ProductTextNamesTheProductAndWritesTheViewInItsOrder) {
  RiskProduct p;
  p.id = "p1";
  p.name = "水杯";
  p.reviewContext = {"附赠杯刷"};
  // Put in as b, a on purpose: the map sorts its keys, so the text shows a before b. The text is
  // thus the same however the attributes were entered.
  p.attributes.attrs = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
  p.models = std::vector<RiskModel>{{"大号", "S-1"}};
  // Pins the exact bytes of the prompt: the id line first, then the JSON with reviewContext ahead
  // of id, an empty brand kept, and the variations that were never set written as null instead of
  // being left out. A change in member order fails here.
  EXPECT_EQ(riskProductText(p),
            "ID=p1\n商品资料：{\"reviewContext\":[\"附赠杯刷\"],\"id\":\"p1\",\"name\":\"水杯\",\"attributes\":{"
            "\"brand\":\"\",\"categoryName\":\"\",\"attrs\":{\"a\":\"1\",\"b\":\"2\"}},\"variations\":null,"
            "\"models\":[{\"name\":\"大号\",\"sku\":\"S-1\"}]}");
  // The way back: the id is recovered from the prompt text alone, so the first line must keep its
  // form.
  EXPECT_EQ(idFromRiskText(riskProductText(p)), "p1");
}

TEST(RiskParts, ALongTitleIsCutIntoOverlappingWindowsUnderAShortHeader) {
  std::string title;
  // Two alternating characters of three UTF-8 bytes each, 12,000 in all. Limits count characters,
  // not bytes, so a cut made by bytes would give windows of the wrong size.
  for (int i = 0; i < 12000; ++i) title += (i % 2 ? "甲" : "乙");
  RiskProduct p;
  p.id = "long";
  p.name = title;
  p.reviewContext = {"同一句", "同一句"};  // the second adds nothing
  std::vector<std::string> parts = longRiskParts(p);
  ASSERT_FALSE(parts.empty());
  std::vector<std::string> windows;
  size_t sentences = 0;
  for (const std::string& part : parts) {
    const std::string prefix = "ID=long\n复核分段：";
    ASSERT_TRUE(part.starts_with(prefix));
    json::Value seg = json::Value::parse(part.substr(prefix.size()));
    // Each segment repeats only the first 500 characters of the title and a marker. The full title
    // is spread over the "title" fields, which is why the windows are gathered from there.
    EXPECT_EQ(seg["title"], firstCodePoints(title, 500) + "…（全文分段核对）");
    for (const json::Value& f : seg["fields"]) {
      EXPECT_EQ(f["origin"], "刊登");
      if (f["field"] == "title") windows.push_back(f["text"]);
      if (f["field"] == "description") ++sentences;
    }
  }
  // The review sentences arrive as description fields, and the repeated one is sent once over all
  // segments, not once per segment.
  EXPECT_EQ(sentences, 1u);
  // Characters 1-5,000, 4,873-9,872 and 9,745-12,000.
  ASSERT_EQ(windows.size(), 3u);
  // A window holds 5,000 characters and the next starts 128 before its end, so starts move by
  // 4,872: 0, 4,872, 9,744. The last one takes what is left, 12,000 - 9,744 = 2,256. The overlap
  // keeps a short word at a cut whole in at least one window.
  const size_t starts[] = {0, 4872, 9744}, counts[] = {5000, 5000, 2256};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(countCodePoints(windows[i]), counts[i]) << i;
    EXPECT_EQ(windows[i], title.substr(starts[i] * 3, counts[i] * 3)) << i;
  }
}

TEST(RiskParts, SegmentsKeepTheirFieldBudgetAndCarryCollectedTexts) {
  RiskProduct p;
  p.id = "p";
  p.name = "短标题";
  // Forty sentences of just over 600 characters come to more than 24,000, enough to force a second
  // segment. The leading number makes each one different, since equal sentences would be merged.
  for (int i = 0; i < 40; ++i) p.reviewContext.push_back(std::to_string(i) + std::string(600, 'x'));
  // Two further sources beside the listing itself: a title as it was collected and one from before
  // an edit. Each has to show up under its own origin.
  p.collectedRisk = RiskCollected{std::vector<RiskSourceField>{{"title", "采集的标题"}}, {{"title", "旧标题"}}};
  std::vector<std::string> parts = longRiskParts(p);
  ASSERT_GT(parts.size(), 1u);
  std::set<std::string> origins;
  for (const std::string& part : parts) {
    json::Value seg = json::Value::parse(part.substr(part.find("复核分段：") + std::string("复核分段：").size()));
    size_t used = 0;
    for (const json::Value& f : seg["fields"]) {
      // Measures a field as it stands in the JSON, quotes and member names included, plus one
      // character for the separator. The budget covers this sum for each segment, not just the
      // bare text.
      used += countCodePoints(f.dump()) + 1;
      origins.insert(f["origin"]);
    }
    EXPECT_LE(used, kRiskSegmentBudget);
  }
  // Compared over the union of the segments, because a single segment need not hold fields of
  // every origin.
  EXPECT_EQ(origins, (std::set<std::string>{"刊登", "采集原文", "修改前"}));
}

// ---- answers

TEST(RiskParts, AnswerItemsAreValidOnlyWithBothFlagsAReasonAndAQuote) {
  // Each answer is paired with the ids that should come out with a verdict. Code fences, a lone
  // object and blanks around an id are tolerated; an incomplete or contradictory item is dropped
  // without harming its neighbours. An id given twice loses both items, as there is no telling
  // which one holds, so a, b, a leaves only b.
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> ids;  // with a verdict
  } cases[] = {
      {"fenced array", "```json\n[{\"id\":\"a\",\"violated\":false,\"uncertain\":false,\"reason\":\"r\"}]\n```", {"a"}},
      {"one object", "{\"id\":\" a \",\"violated\":false,\"uncertain\":false,\"reason\":\"r\"}", {"a"}},
      {"an id twice has none",
       "[{\"id\":\"a\",\"violated\":false,\"uncertain\":false,\"reason\":\"r\"},"
       "{\"id\":\"b\",\"violated\":false,\"uncertain\":false,\"reason\":\"r\"},"
       "{\"id\":\"a\",\"violated\":true,\"uncertain\":false,\"word\":\"w\",\"reason\":\"r\"}]",
       {"b"}},
      {"both flags true", "[{\"id\":\"a\",\"violated\":true,\"uncertain\":true,\"word\":\"w\",\"reason\":\"r\"}]", {}},
      {"no reason", "[{\"id\":\"a\",\"violated\":false,\"uncertain\":false}]", {}},
      {"blank reason", "[{\"id\":\"a\",\"violated\":false,\"uncertain\":false,\"reason\":\" \"}]", {}},
      {"a flag missing", "[{\"id\":\"a\",\"violated\":false,\"reason\":\"r\"}]", {}},
      {"confirmed without word",
       "[{\"id\":\"a\",\"violated\":true,\"uncertain\":false,\"word\":\" \",\"reason\":\"r\"}]",
       {}},
      {"doubtful without word", "[{\"id\":\"a\",\"violated\":false,\"uncertain\":true,\"reason\":\"r\"}]", {}},
      {"not JSON", "好的，以下是结果", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& [id, v] : parseRiskVerdicts(c.answer)) got.push_back(id);
    EXPECT_EQ(got, c.ids) << c.name;
  }
  // An uncertain item becomes a verdict for a human: the field is trimmed, and the error is put
  // together from word and reason, so "雾化" and "核实用途" give 需人工核对「雾化」：核实用途.
  std::map<std::string, RiskAIVerdict> doubtful = parseRiskVerdicts(
      "[{\"id\":\"a\",\"violated\":false,\"uncertain\":true,\"field\":\" title \",\"word\":\"雾化\",\"reason\":"
      "\"核实用途\"}]");
  ASSERT_EQ(doubtful.size(), 1u);
  EXPECT_TRUE(doubtful["a"].needsHuman);
  EXPECT_EQ(doubtful["a"].field, "title");
  EXPECT_EQ(doubtful["a"].error, "需人工核对「雾化」：核实用途");
}

TEST(RiskParts, AQuoteMustStandInTheFieldItNames) {
  RiskProduct p;
  p.id = "p";
  p.name = "啤酒杯 送开瓶器";
  p.attributes.brand = "好牌";
  p.attributes.categoryName = "酒具";
  p.attributes.attrs = std::map<std::string, std::string>{{"材质", "玻璃"}};
  p.reviewContext = {"附赠威士忌一瓶"};
  p.variations = std::vector<RiskVariation>{{"款式", std::vector<std::string>{"加送烟弹"}}};
  p.models = std::vector<RiskModel>{{"套装", "VAPE-01"}};
  p.collectedRisk = RiskCollected{std::vector<RiskSourceField>{{"brand", "雾化棒专卖"}}, {}};
  // The quote is checked against the prompt text, not the product object, so a verdict is held to
  // exactly what the chat was shown.
  const std::string text = riskProductText(p);
  // Each value above holds a word of its own, so a match shows which part a field name covers.
  // "description" reads the review sentences, "attr" joins name and value with a full-width colon,
  // "variation" takes the name or an option, and "model" also takes the sku. A collected field
  // counts under its own name: "雾化棒" is found as brand but not as title. An empty word is no
  // quote.
  struct Case {
    std::string field, word;
    bool ok;
  } cases[] = {
      {"title", "啤酒", true},
      {"brand", "啤酒", false},
      {"brand", "好牌", true},
      {"sourceCategory", "酒具", true},
      {"description", "威士忌", true},
      {"description", "啤酒", false},
      {"attr", "材质：玻璃", true},
      {"variation", "烟弹", true},
      {"variation", "款式", true},
      {"model", "VAPE", true},
      {"brand", "雾化棒", true},
      {"title", "雾化棒", false},
      {"title", "", false},
  };
  for (const Case& c : cases) {
    RiskAIVerdict v;
    v.violated = true;
    v.field = c.field;
    v.word = c.word;
    EXPECT_EQ(hasReviewQuote(v, text), c.ok) << c.field << " " << c.word;
  }
  // With neither flag set there is nothing to prove, so a pass needs no quote.
  RiskAIVerdict pass;
  EXPECT_TRUE(hasReviewQuote(pass, text));
  // A segment's title and category count, and its fields of that name.
  const std::string seg =
      "ID=p\n复核分段：" +
      json::Value{{"title", "烟嘴"},
                  {"category", "烟具"},
                  {"fields", {{{"origin", "采集原文"}, {"field", "description"}, {"text", "送打火机"}}}}}
          .dump();
  for (const Case& c : std::vector<Case>{{"title", "烟嘴", true},
                                         {"sourceCategory", "烟具", true},
                                         {"description", "打火机", true},
                                         {"brand", "打火机", false}}) {
    RiskAIVerdict v;
    // A doubtful verdict has to bring a quote just as a confirmed one does; the loop above covered
    // the confirmed kind.
    v.needsHuman = true;
    v.field = c.field;
    v.word = c.word;
    EXPECT_EQ(hasReviewQuote(v, seg), c.ok) << "segment " << c.field;
  }
}

TEST(RiskParts, RetryReasonsAreTheFiveTheBackendKeeps) {
  // Seven error texts fall onto five reasons: a key message and HTTP 403 share one, and so do the
  // two wordings of a time-out. The service's own words, such as "forbidden" or "slow down", do
  // not reach the reason.
  const std::pair<const char*, const char*> cases[] = {
      {"Invalid API Key", "请检查 AI 服务的密钥或访问权限"},
      {"标题优化 HTTP 403：forbidden", "请检查 AI 服务的密钥或访问权限"},
      {"标题优化 HTTP 429：slow down", "AI 服务限流，请稍后重试"},
      {"Operation Timeout after 120000 ms", "AI 服务响应超时"},
      {"context deadline exceeded", "AI 服务响应超时"},
      {"返回格式异常", "AI 返回格式或商品引文校验未通过"},
      {"AI 服务暂时没有给出可用结果（答案为空）", "AI 服务未给出完整结果，请稍后重试"},
  };
  for (const auto& [error, reason] : cases) EXPECT_EQ(riskRetryReason(error), reason) << error;
}

TEST(RiskCheck, SystemPromptDemandsOneArrayOfTheSixMembers) {
  const std::string& s = riskSystemPrompt();
  // These phrases tie the prompt to the code that reads the answer: the six members are those the
  // answer items carry, and the field names are those the quote check knows. Rewording the prompt
  // without them would bring answers that get refused.
  for (const char* want : {"只输出一个 JSON 数组", "id、violated、uncertain、field、word、reason", "逐字",
                           "title、description、brand、variation、model、attr、sourceCategory", "Markdown"})
    EXPECT_NE(s.find(want), std::string::npos) << want;
  EXPECT_GT(countCodePoints(s), 1500u);
}

// ---- batching and progress

TEST(RiskCheck, BatchesCloseAtTwentyProductsOrSixteenThousandCharacters) {
  // chars holds the length of each product text and sizes the products in each batch. With 8000,
  // 8000, 1 the first two reach exactly 16,000 and stay together, while the third would make
  // 16,001 and opens a new batch; with 8000, 7999, 1 the sum is exactly 16,000 and all three fit.
  // A text of 20,000 is not refused but stands alone.
  struct Case {
    const char* name;
    std::vector<size_t> chars;
    std::vector<size_t> sizes;
  } cases[] = {
      {"21 short", std::vector<size_t>(21, 100), {20, 1}},
      {"sum passes the bound", {8000, 8000, 1}, {2, 1}},
      {"sum at the bound", {8000, 7999, 1}, {3}},
      {"a long one alone", {100, 20000, 100}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    std::vector<size_t> sizes;
    for (const auto& b : riskBatches(c.chars)) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}

TEST(RiskCheck, EmptyAndBlankListsAskNobody) {
  ScriptedBackend backend;
  std::atomic<int> calls{0};
  Events events;
  // An empty list returns before the first event, so a caller must not wait for a "done" here.
  EXPECT_TRUE(riskCheckProducts({}, countingChat(calls, passAll), backend.call(), events.sink()).empty());
  EXPECT_TRUE(events.seen.empty());

  std::vector<RiskAIVerdict> got =
      riskCheckProducts({"  "}, countingChat(calls, passAll), backend.call(), events.sink());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "  ");
  EXPECT_EQ(got[0].error, "商品 ID 为空");
  // A blank id counts as read although no request is made for it. With no batch to run, the
  // closing event still says 1/1 and not 0/0. The verdict keeps the id as given, blanks included.
  EXPECT_EQ(events.seen, (std::vector<std::string>{"read 1/1", "done 1/1"}));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(backend.paths.empty());
}

TEST(RiskCheck, ReadsReportEveryHundredIdsAndBatchesReportInTurn) {
  ScriptedBackend backend;
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) {
    ids.push_back("p" + std::to_string(i));
    backend.views[ids.back()] = viewOf(ids.back(), "收纳盒" + std::to_string(i));
  }
  std::atomic<int> calls{0};
  Events events;
  std::vector<RiskAIVerdict> got = riskCheckProducts(ids, countingChat(calls, passAll), backend.call(), events.sink());
  ASSERT_EQ(got.size(), 250u);
  // Batches may finish in any order, yet the verdicts come back in the order of the ids asked for.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, ids[i]);
    EXPECT_TRUE(got[i].synced) << ids[i];
    EXPECT_EQ(got[i].error, "");
  }
  std::vector<std::string> want = {"read 100/250", "read 200/250", "read 250/250"};
  // 250 short products make twelve batches of 20 and one of 10, thus 13. The number in an "ai"
  // event counts finished batches, so it climbs by one whichever batch is done first.
  for (int b = 1; b <= 13; ++b) want.push_back("ai " + std::to_string(b) + "/13");
  want.push_back("done 13/13");
  EXPECT_EQ(events.seen, want);
  EXPECT_EQ(calls.load(), 13);
  EXPECT_EQ(backend.posts(), 250u);
}

TEST(RiskCheck, AViewForAnotherProductOrAShortTokenIsNeverWrittenBack) {
  ScriptedBackend backend;
  // Four ids, one usable view: a is answered with the view of b, c has a token of 63 characters, d
  // is in order, and the last has no entry and gets a 404. The first two end with the same error,
  // and the 404 message is appended to the text for a failed read.
  backend.views["a"] = viewOf("b", "水杯");
  backend.views["c"] = viewOf("c", "水杯", std::string(63, 'a'));
  backend.views["d"] = viewOf("d", "水杯");
  std::atomic<int> calls{0};
  std::vector<RiskAIVerdict> got =
      riskCheckProducts({"a", "c", "d", "gone"}, countingChat(calls, passAll), backend.call(), nullptr);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].error, "商品资料 ID 不匹配");
  EXPECT_EQ(got[1].error, "商品资料 ID 不匹配");
  EXPECT_EQ(got[2].error, "");
  EXPECT_TRUE(got[2].synced);
  EXPECT_EQ(got[3].error, "读取商品失败：商品不存在");
  ASSERT_EQ(backend.posts(), 1u);
  // The one write-back comes after the reads, so it is the last path recorded.
  EXPECT_EQ(backend.paths.back(), "POST /api/v1/products/d/risk-ai");
}

TEST(RiskCheck, ARefusedQuoteOrARepeatedIdFallsBackToASingleCheck) {
  ScriptedBackend backend;
  backend.views["a"] = viewOf("a", "啤酒杯");
  backend.views["b"] = viewOf("b", "烟嘴");
  backend.views["c"] = viewOf("c", "水杯");
  std::mutex mu;
  std::vector<std::string> asked;
  // Tells the first call from the later ones by the number of ids in the prompt: three ids are the
  // batch, one id is a single check. The lock keeps asked whole when single checks run side by
  // side.
  ChatFunction chat = [&](const std::string&, const std::string& user) -> Result<std::string> {
    std::lock_guard lock(mu);
    std::vector<std::string> in = idsIn(user);
    asked.push_back(in.size() == 1 ? in[0] : "batch");
    if (in.size() > 1)  // a: brand quote from the name; b twice; c clean
      return std::string(
          "[{\"id\":\"a\",\"violated\":true,\"uncertain\":false,\"field\":\"brand\",\"word\":\"啤酒\",\"reason\":"
          "\"酒\"},"
          "{\"id\":\"b\",\"violated\":false,\"uncertain\":false,\"reason\":\"r\"},"
          "{\"id\":\"b\",\"violated\":false,\"uncertain\":false,\"reason\":\"r\"},"
          "{\"id\":\"c\",\"violated\":false,\"uncertain\":false,\"reason\":\"普通水杯\"}]");
    if (in[0] == "a")  // repeats the refused quote
      return std::string(
          "{\"id\":\"a\",\"violated\":true,\"uncertain\":false,\"field\":\"brand\",\"word\":\"啤酒\",\"reason\":"
          "\"酒\"}");
    return std::string(
        "{\"id\":\"b\",\"violated\":true,\"uncertain\":false,\"field\":\"title\",\"word\":\"烟嘴\","
        "\"reason\":\"烟具\"}");
  };
  std::vector<RiskAIVerdict> got = riskCheckProducts({"a", "b", "c"}, chat, backend.call(), nullptr);
  // The quote "啤酒" stands in the name but is claimed for the brand, so a is refused in the batch
  // and again when asked alone; after that it ends as a format error and is not asked a third
  // time. b recovers in its single check, and c keeps the verdict from the batch.
  EXPECT_EQ(got[0].error, "返回格式异常");
  EXPECT_TRUE(got[1].violated);
  EXPECT_EQ(got[1].word, "烟嘴");
  EXPECT_EQ(got[2].reason, "普通水杯");
  // The batch has to come first, since its answer decides who is asked again. The single checks
  // may arrive in either order, so only the part after the first entry is sorted.
  std::sort(asked.begin() + 1, asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"batch", "a", "b"}));
  // The failed check is sent for a retry with its reason; the verdict keeps its own.
  for (const json::Value& body : backend.bodies) {
    if (body["state"] == "retry") {
      EXPECT_EQ(body["reason"], "AI 返回格式或商品引文校验未通过");
    }
  }
  // The failed product is written back as well, so there is one body for each of the three.
  EXPECT_EQ(backend.bodies.size(), 3u);
}

TEST(RiskCheck, LongProductsAreCheckedAloneWholeOrInSegments) {
  ScriptedBackend backend;
  // Three long products: 19,900 characters are too many to share a batch but still go out whole,
  // 30,003 are cut into segments, and 30,000 blanks without a category leave nothing to judge.
  std::string mid, big;
  for (int i = 0; i < 19900; ++i) mid += "木";
  for (int i = 0; i < 30000; ++i) big += "竹";
  backend.views["mid"] = viewOf("mid", mid);
  backend.views["big"] = viewOf("big", big + "雾化棒");
  backend.views["blank"] = viewOf("blank", std::string(30000, ' '), kToken, "");
  std::mutex mu;
  std::vector<std::string> users;
  ChatFunction chat = [&](const std::string&, const std::string& user) -> Result<std::string> {
    std::lock_guard lock(mu);
    users.push_back(user);
    const std::string id = idsIn(user).at(0);
    // The word stands at the very end of the title, past the 500 characters repeated in each
    // header, so only the segment with the last window can report it. One such segment is enough
    // to make the whole product violated.
    if (id == "big" && user.find("雾化棒") != std::string::npos)
      return std::string(
          "[{\"id\":\"big\",\"violated\":true,\"uncertain\":false,\"field\":\"title\",\"word\":\"雾化棒\","
          "\"reason\":\"烟具\"}]");
    return "[{\"id\":\"" + id + "\",\"violated\":false,\"uncertain\":false,\"reason\":\"r\"}]";
  };
  std::vector<RiskAIVerdict> got = riskCheckProducts({"mid", "big", "blank"}, chat, backend.call(), nullptr);
  EXPECT_EQ(got[0].reason, "r");
  EXPECT_TRUE(got[1].violated);
  EXPECT_EQ(got[1].word, "雾化棒");
  EXPECT_EQ(got[2].error, "缺少复核资料");
  size_t whole = 0, segments = 0;
  for (const std::string& u : users) {
    if (u.starts_with("ID=mid\n商品资料：") && u.find(mid) != std::string::npos) ++whole;
    if (u.starts_with("ID=big\n复核分段：")) ++segments;
  }
  EXPECT_EQ(whole, 1u);
  // 30,003 characters make seven windows of 5,000 overlapping by 128; the
  // short last one shares the sixth segment.
  EXPECT_EQ(segments, 6u);
  // One whole prompt and six segments make seven; the blank product did not reach the chat.
  EXPECT_EQ(users.size(), 7u);
}

TEST(RiskCheck, SegmentVerdictsRankConfirmedThenErrorThenDoubtful) {
  auto v = [](bool violated, bool human, std::string error, std::string reason) {
    RiskAIVerdict out;
    out.id = "p";
    out.violated = violated;
    out.needsHuman = human;
    out.error = std::move(error);
    out.reason = std::move(reason);
    return out;
  };
  // The last one, without flag, error or reason, stands for an answer that says nothing; it must
  // not pass as clean and turns the product into a format error.
  const RiskAIVerdict pass = v(false, false, "", "ok"), doubt = v(false, true, "需人工核对「x」：y", "y"),
                      err = v(false, false, "超时", ""), hit = v(true, false, "", "烟具"),
                      unusable = v(false, false, "", "");
  struct Case {
    const char* name;
    std::vector<RiskAIVerdict> segments;
    std::string error, reason;
    bool violated;
  } cases[] = {
      {"confirmed wins", {doubt, err, hit}, "", "烟具", true},
      {"error before doubtful", {doubt, err}, "超时", "", false},
      {"doubtful", {pass, doubt}, "需人工核对「x」：y", "y", false},
      {"every segment passes", {pass, pass}, "", "已检查全部分段", false},
      {"no reason nor error", {pass, unusable}, "返回格式异常", "", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> parts(c.segments.size(), "x");
    size_t i = 0;
    // The segment texts play no part here; the verdicts are handed out by call number. This relies
    // on the segments being checked one after another, in order.
    RiskAIVerdict got = checkRiskParts("p", parts, [&](const std::string&) { return c.segments[i++]; });
    EXPECT_EQ(i, c.segments.size()) << c.name << ": every segment is checked";
    EXPECT_EQ(got.error, c.error) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
    EXPECT_EQ(got.violated, c.violated) << c.name;
  }
}

TEST(RiskCheck, AtMostTwentyBatchesRunAndEventsNeverOverlap) {
  ScriptedBackend backend;
  std::vector<std::string> ids;
  // 25 full batches, five more than may run at once, so the upper bound is really put to the test.
  for (int i = 0; i < 25 * 20; ++i) {
    ids.push_back("p" + std::to_string(i));
    backend.views[ids.back()] = viewOf(ids.back(), "杯");
  }
  std::atomic<int> inFlight{0}, peak{0}, inEvent{0};
  std::atomic<bool> overlapped{false};
  ChatFunction chat = [&](const std::string&, const std::string& user) -> Result<std::string> {
    int now = inFlight.fetch_add(1) + 1;
    // Raises peak to now unless it is already as high. A failed exchange loads the current peak
    // into p, and the loop tries again or stops.
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    // Keeps each call open long enough for others to start; without the pause the calls might run
    // one by one and the lower bound of 2 would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    inFlight.fetch_sub(1);
    return passAll(user);
  };
  // A plain counter: it is sound only as long as events do not overlap, which is what the sink
  // checks. The pause inside the sink gives a second event time to run into the first.
  size_t aiEvents = 0;
  RiskProgress sink = [&](std::string_view phase, size_t, size_t) {
    if (inEvent.fetch_add(1) != 0) overlapped = true;
    if (phase == "ai") ++aiEvents;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    inEvent.fetch_sub(1);
  };
  std::vector<RiskAIVerdict> got = riskCheckProducts(ids, chat, backend.call(), sink);
  EXPECT_LE(peak.load(), 20);
  EXPECT_GE(peak.load(), 2);
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(aiEvents, 25u);
  for (const RiskAIVerdict& v : got) EXPECT_TRUE(v.synced) << v.id;
}

// ---- against the real backend

struct RealRoad {
  // Sets up the desk client against the backend and then turns its chat settings to the local
  // fake. The key and base URL go through changeConfig, and the base URL ends in /v1 because the
  // fake answers on /v1/chat/completions.
  RealRoad() : client(backend.url()) {
    json::Value setup = client.call("Setup", json::Value::array({"admin", "secret1", backend.url()}));
    EXPECT_FALSE(setup.contains("rejected")) << setup.dump();
    client.app.chatOptions_.defaultBaseUrl = chat.url();
    client.app.chatOptions_.timeout = std::chrono::seconds(20);
    client.app.changeConfig([&](AppConfig& c) {
      c.titleKey = "sk-risk";
      c.titleBaseUrl = chat.url() + "/v1";
    });
    client.app.setShell(shell);
  }

  // Returns the id the backend gave the product, which is not the itemID of the shop page; later
  // calls need the former.
  std::string submit(const std::string& itemID, const std::string& name) {
    json::Value body = {
        {"source", {{"platform", "shopee"}, {"itemId", itemID}, {"link", "https://shopee.tw/p-i.1." + itemID}}},
        {"name", name},
        {"price", 199},
        {"currency", "TWD"},
        {"stock", 3},
        {"categoryId", "100005"}};
    json::Value r = client.call("ApiRequest", json::Value::array({"POST", "/api/v1/collection/submit", body}));
    EXPECT_EQ(r["status"], 200) << r.dump();
    return r["data"]["id"].get<std::string>();
  }

  json::Value product(const std::string& id) {
    return client.call("ApiRequest", json::Value::array({"GET", "/api/v1/products/" + id, nullptr}))["data"];
  }

  // Answers the chat with what `answer` makes of the user prompt.
  void answerChat(std::function<std::pair<int, std::string>(const std::string& user)> answer) {
    chat.on("POST", "/v1/chat/completions", [answer](http::Request& r, http::ResponseWriter& w) {
      json::Value body = json::Value::parse(r.body());
      // The second message is the user prompt; the first holds the system prompt. For a status
      // other than 200 the content is sent as the error message, which the client then shows, as
      // in "标题优化 HTTP 429：rate limited".
      auto [status, content] = answer(body["messages"][1]["content"].get<std::string>());
      w.header().set("Content-Type", "application/json");
      w.writeHeader(status);
      if (status != 200) {
        w.write(json::Value{{"error", {{"message", content}}}}.dump());
        return;
      }
      w.write(json::Value{{"choices", json::Value::array({{{"message", {{"content", content}}}}})}}.dump());
    });
  }

  // The order of these members counts: they are built as declared, and the client is given the
  // backend's address in the constructor.
  testing::RealBackend backend;
  testing::DeskClient client;
  FakePeer chat;
  testing::FakeShell shell;
};

// The item is either confirmed or a pass, with uncertain false throughout. A doubtful result in
// the tests below therefore comes from the backend's reply and not from the chat.
std::string verdictItem(const std::string& id, bool violated, const std::string& word, const std::string& reason) {
  return json::Value{{"id", id},         {"violated", violated}, {"uncertain", false},
                     {"field", "title"}, {"word", word},         {"reason", reason}}
      .dump();
}

TEST(RiskCheckRoad, VerdictsAreWrittenBackAndABlockTheBackendHandsOnIsDoubtful) {
  RealRoad road;
  const std::string beer = road.submit("1", "德国进口啤酒"), opener = road.submit("2", "啤酒开瓶器"),
                    cup = road.submit("3", "不锈钢水杯");
  road.answerChat([&](const std::string&) {
    // One fenced array answers for the three products at once. Beer and opener get the same
    // verdict with the same quote, so any difference between them later is the backend's doing.
    return std::pair{200, "```json\n[" + verdictItem(beer, true, "啤酒", "酒类") + "," +
                              verdictItem(opener, true, "啤酒", "酒类") + "," +
                              verdictItem(cup, false, "", "普通水杯") + "]\n```"};
  });
  json::Value got = road.client.call("RiskCheckByAI", json::Value::array({json::Value::array({beer, opener, cup})}));
  ASSERT_TRUE(got.is_array()) << got.dump();
  ASSERT_EQ(got.size(), 3u);
  // Compared as a whole, so it also pins what is left out: a confirmed verdict carries no
  // needsHuman member.
  EXPECT_EQ(got[0],
            json::Value::parse(R"({"synced":true,"id":")" + beer +
                               R"(","violated":true,"field":"title","word":"啤酒","reason":"酒类","error":""})"));
  EXPECT_EQ(got[1]["synced"], true);
  // The backend did not accept the block for a bottle opener and handed back a reason for a human.
  // The verdict follows that reply: violated is taken back, and both reason and error are
  // replaced.
  EXPECT_EQ(got[1]["violated"], false);
  EXPECT_EQ(got[1]["needsHuman"], true);
  EXPECT_EQ(got[1]["reason"], "这处原文只说明款式、材质或用途，请核对该规格是否另含禁售实物");
  EXPECT_EQ(got[1]["error"], "需人工核对「啤酒」：这处原文只说明款式、材质或用途，请核对该规格是否另含禁售实物");
  EXPECT_EQ(got[2]["synced"], true);
  EXPECT_EQ(got[2]["reason"], "普通水杯");

  EXPECT_EQ(road.product(beer)["cloudRisk"]["state"], "blocked");
  EXPECT_EQ(road.product(opener)["cloudRisk"]["state"], "human");
  EXPECT_EQ(road.product(cup)["cloudRisk"]["state"], "pass");

  std::vector<FakePeer::Received> sent = road.chat.requests();
  ASSERT_EQ(sent.size(), 1u);
  json::Value body = json::Value::parse(sent[0].body);
  EXPECT_FALSE(body.contains("thinking"));
  EXPECT_EQ(body["messages"][0]["content"], riskSystemPrompt());
  EXPECT_EQ(sent[0].headers.get("Authorization"), "Bearer sk-risk");

  std::vector<std::string> events;
  for (const auto& [name, payload] : road.shell.events()) {
    EXPECT_EQ(name, "risk:progress");
    events.push_back(payload);
  }
  // The last two events count batches, not products: three products fit into one batch, hence 1/1.
  EXPECT_EQ(events,
            (std::vector<std::string>{R"({"phase":"read","done":3,"total":3})", R"({"phase":"ai","done":1,"total":1})",
                                      R"({"phase":"done","done":1,"total":1})"}));
}

// What the stored verdict says of a check that failed: the reason its error
// reads as, among them the client's time-out of a service that never answers.
TEST(RiskCheckRoad, AFailedCheckIsSentForARetryWithItsReason) {
  struct Case {
    const char* what;
    bool hangs;
    const char* error;
    const char* reason;
  } cases[] = {
      {"refused", false, "标题优化 HTTP 429：rate limited", "AI 服务限流，请稍后重试"},
      {"never answers", true, "标题优化请求失败：AI 服务响应超时（timeout）", "AI 服务响应超时"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct Gate {
      std::mutex mu;
      std::condition_variable cv;
      bool open = false;  // guarded by mu
    };
    // Shared with the chat handler, which holds its own copy, so the gate lives on even if the
    // handler is still waiting when this round ends.
    auto gate = std::make_shared<Gate>();
    RealRoad road;
    const std::string id = road.submit("1", "收纳盒");
    if (c.hangs) {
      // The client's time-out, shortened; the fake holds its answer past it.
      road.client.app.chatOptions_.timeout = std::chrono::milliseconds(300);
      road.chat.on("POST", "/v1/chat/completions", [gate](http::Request&, http::ResponseWriter& w) {
        std::unique_lock<std::mutex> lock(gate->mu);
        // The wait gives up the lock, so the test can open the gate meanwhile. Ten seconds is the
        // upper limit if nobody does; it lies well past the client's 300 ms.
        gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->open; });
        w.writeHeader(504);
      });
    } else {
      road.answerChat([](const std::string&) { return std::pair{429, std::string("rate limited")}; });
    }
    json::Value got = road.client.call("RiskCheckByAI", json::Value::array({json::Value::array({id})}));
    {
      std::lock_guard<std::mutex> lock(gate->mu);
      // Set under the lock and before the notify, so a waiting handler cannot miss it; otherwise
      // it would sit out its ten seconds.
      gate->open = true;
    }
    gate->cv.notify_all();
    ASSERT_EQ(got.size(), 1u) << got.dump();
    // Synced says that the backend took the write-back, not that the check succeeded: the failure
    // itself is stored as a retry. The caller sees the full error, while the stored reason is the
    // short one.
    EXPECT_EQ(got[0]["synced"], true);
    EXPECT_EQ(got[0]["error"], c.error);
    json::Value stored = road.product(id)["cloudRisk"];
    EXPECT_EQ(stored["state"], "retry");
    EXPECT_EQ(stored["reason"], c.reason);
  }
}

TEST(RiskCheckRoad, AProductChangedBeforeTheWriteBackIsNotSynced) {
  RealRoad road;
  const std::string id = road.submit("1", "收纳盒");
  // The name is changed while the chat is answering, that is, after the view was read and before
  // the verdict is written. The token from that view then no longer fits, and the backend refuses
  // the write-back.
  road.answerChat([&](const std::string&) {
    const json::Value change = {{"name", "收纳盒 新款"}};
    json::Value edit =
        json::Value::parse(road.client.app.backendClient()->apiRequest("PUT", "/api/v1/products/" + id, &change));
    EXPECT_EQ(edit["status"], 200) << edit.dump();
    return std::pair{200, "[" + verdictItem(id, false, "", "普通收纳") + "]"};
  });
  json::Value got =
      road.client.call("RiskCheckByAI", json::Value::array({json::Value::array({id, "a/b", "x?y", "#"})}));
  ASSERT_EQ(got.size(), 4u) << got.dump();
  // A verdict that could not be stored is not shown as a result: the reason "普通收纳" is dropped,
  // synced is absent, and the error carries the backend's message after a request to try again.
  EXPECT_EQ(got[0], json::Value::parse(R"({"id":")" + id +
                                       R"(","violated":false,"field":"","word":"","reason":"",)"
                                       R"("error":"复核结果未同步，请重试：商品或复核结果已改变，请重新复核"})"));
  // Odd ids stay inside their own path segment.
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(got[i]["error"], "读取商品失败：商品不存在") << got[i].dump();
  // The refused write left no verdict on the changed product. The member may be absent or null, so
  // both are accepted.
  EXPECT_FALSE(road.product(id).contains("cloudRisk") && road.product(id)["cloudRisk"].is_object());
}

}  // namespace
}  // namespace kelo::desk::riskcheck_test
