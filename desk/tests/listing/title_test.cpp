// AI titles: the bound methods against a fake chat service on 127.0.0.1
// (requests recorded), the clean-up rules as tables, and the batch reading.
#include "desk/listing/title.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "common/base/files.h"
#include "common/json/json.h"
#include "common/testing/fake_peer.h"
#include "common/testing/log_capture.h"
#include "desk/app/app.h"
#include "desk/methods.h"
#include "desk/shell/bridge.h"
#include "desk/tests/scratch_dir.h"

namespace kelo::desk {
namespace {

using kelo::testing::FakePeer;

constexpr const char* kRich = "rocket-keyword-rich";
constexpr const char* kFourPart = "no-bracket-four-part";
// The leading blank line is part of the text: it separates the filled prompt from the examples.
// Tests search for this constant and also use its length to find where the examples start, so it
// has to match the prompt builder byte for byte.
constexpr const char* kExamplesHeading = "\n\n## 參考範例（僅供參考風格與台灣用詞，禁止原樣照抄）\n";

// The smallest reply body the tests need: one choice whose message carries the text, dumped as
// JSON.
std::string chatAnswer(const std::string& content) {
  return json::Value{{"choices", json::Value::array({{{"message", {{"content", content}}}}})}}.dump();
}

// The App's chat pointed at a fake service; each request gets the next
// scripted answer (the last one repeats).
class TitleMethods : public ::testing::Test {
 protected:
  // The status decides what is sent: content goes out with a 200, while for another status the
  // handler writes "{}" and leaves content unused.
  struct Answer {
    int status = 200;
    std::string content;
  };

  // Points both the chat's default address and the configured title address at the fake service,
  // then binds the real method table. A test therefore runs from the bridge through the App to an
  // HTTP request and back.
  TitleMethods() : app_(DataPaths{dir_.file("data")}, "") {
    app_.chatOptions_.defaultBaseUrl = peer_.url();
    app_.changeConfig([&](AppConfig& c) {
      c.titleKey = "sk-title";
      c.titleBaseUrl = peer_.url();
    });
    peer_.on("POST", "/chat/completions", [this](http::Request&, http::ResponseWriter& w) {
      Answer a;
      {
        // The handler and script() share answers_ and next_, so the choice of an answer and the
        // step to the next one happen under one lock. The reply is written after it is released.
        std::lock_guard lock(mu_);
        // next_ keeps counting while the index stops at the last entry: with two answers, four
        // requests get entries 0, 1, 1, 1. The empty check has to come first, because size() - 1
        // would wrap around on an empty list.
        a = answers_.empty() ? Answer{200, "保溫杯"} : answers_[std::min(next_++, answers_.size() - 1)];
      }
      w.header().set("Content-Type", "application/json");
      w.writeHeader(a.status);
      w.write(a.status == 200 ? chatAnswer(a.content) : "{}");
    });
    EXPECT_TRUE(bindMethods(app_, bridge_).ok());
  }

  // Resetting next_ along with the list lets each table case start at its own first answer,
  // however many requests came before it.
  void script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
    next_ = 0;
  }

  // Wraps the argument in the array of call arguments. A batch, itself an array, thus becomes an
  // array holding one array.
  MethodResult call(const std::string& method, const json::Value& arg) {
    return bridge_.callNow(method, json::Value::array({arg}));
  }

  // System and user prompt of every request so far; none carries thinking.
  std::vector<std::pair<std::string, std::string>> prompts() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const FakePeer::Received& r : peer_.requests()) {
      json::Value body = json::Value::parse(r.body);
      EXPECT_FALSE(body.contains("thinking")) << r.body;
      out.emplace_back(body["messages"][0]["content"].get<std::string>(),
                       body["messages"][1]["content"].get<std::string>());
    }
    // The pairs keep the order of peer_.requests(). The batch tests rely on this: sent[0] is the
    // batch request and sent[1] the single call after it.
    return out;
  }

  static const TitleModePrompt& mode(const std::string& key) {
    Result<std::shared_ptr<const TitleRules>> rules = loadTitleRules();
    EXPECT_TRUE(rules.ok());
    return (*rules)->modePrompts.at(key);
  }

  // Members are built in the order declared, so dir_ has to stand before app_, whose data path
  // lies inside it.
  testing::ScratchDir dir_;
  FakePeer peer_;
  App app_;
  // The function given to the bridge runs its task at once on the calling thread, so the tests
  // need no window or event loop.
  Bridge bridge_{[](std::function<void()> f) { f(); }};
  std::mutex mu_;
  std::vector<Answer> answers_;  // guarded by mu_
  size_t next_ = 0;              // guarded by mu_
};

// Keywords and requirements are padded with spaces so that the prompt checks also show the
// trimming. A length of 0 means "not given"; the defaults are 30 and 60.
json::Value request(const std::string& title, int64_t minLen = 0, int64_t maxLen = 0, const std::string& prefix = "") {
  return {{"mode", kRich},    {"title", title},   {"keywords", " 保溫杯 "}, {"requirements", " 要寫容量 "},
          {"minLen", minLen}, {"maxLen", maxLen}, {"prefix", prefix}};
}

TEST_F(TitleMethods, ListTitleModesAnswersTheModesInDisplayOrder) {
  // The whole JSON text is compared, which pins the field names, the order of the modes and which
  // one is recommended.
  MethodResult got = bridge_.callNow("ListTitleModes", json::Value::array());
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got,
            "[{\"clientHint\":\"围绕核心品名补充更多搜索词。\",\"displayName\":\"关键词丰富\",\"key\":\"rocket-"
            "keyword-rich\",\"recommended\":true},{\"clientHint\":\"核心品名、规格、卖点、使用情境按顺序展开。\","
            "\"displayName\":\"无括号四段式\",\"key\":\"no-bracket-four-part\",\"recommended\":false}]");
}

TEST_F(TitleMethods, OptimizeTitleFillsThePromptAndCutsToTheLengths) {
  // Eighty characters without a space: longer than the largest limit used below, and with no word
  // break that could move the cut.
  const std::string longAnswer(80, 'x');
  struct Case {
    const char* name;
    int64_t minLen, maxLen;
    std::string prefix;
    std::string wantMin, wantMax;
    std::string wantTitle;
  };
  // In the second case the maximum of 20 is raised to the default minimum of 30. In the third the
  // prefix 【新品】ab takes 6 of the 30 characters, which leaves 24 for the answer.
  const Case cases[] = {
      {"defaults", 0, 0, "", "30", "60", std::string(60, 'x')},
      {"max below min is raised", 30, 20, "", "30", "30", std::string(30, 'x')},
      {"the prefix counts", 0, 30, "【新品】ab", "30", "30", "【新品】ab" + std::string(24, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, prompts() would still return the requests of earlier cases and the size check
    // below would fail from the second case on.
    peer_.clearRequests();
    script({{200, longAnswer}});
    // Title and prefix are padded too. The expected title has no stray spaces, so a prefix of
    // blanks has to count as no prefix at all.
    MethodResult got = call("OptimizeTitle", request("  大容量保温杯 ", c.minLen, c.maxLen, " " + c.prefix + " "));
    ASSERT_TRUE(got.ok()) << got.status().message();
    json::Value resp = json::Value::parse(*got);
    EXPECT_EQ(resp["title"], c.wantTitle);
    // raw keeps all 80 characters as the service sent them; the cut and the prefix show in title
    // alone.
    EXPECT_EQ(resp["raw"], longAnswer);
    // When no word was removed the field is null, not an empty array.
    EXPECT_TRUE(resp["stripped"].is_null());
    auto sent = prompts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, mode(kRich).systemPrompt);
    const std::string& user = sent[0].second;
    EXPECT_NE(user.find("長度至少 " + c.wantMin + " 個字"), std::string::npos);
    EXPECT_NE(user.find("絕不超過 " + c.wantMax + " 個字"), std::string::npos);
    EXPECT_NE(user.find("## 原標題\n大容量保温杯\n"), std::string::npos);
    EXPECT_NE(user.find("## 關鍵詞庫（僅供參考）\n保溫杯\n"), std::string::npos);
    EXPECT_NE(user.find("## 商品補充要求\n要寫容量\n"), std::string::npos);
    // A leftover "{{" would mean that a placeholder of the prompt template was not filled.
    EXPECT_EQ(user.find("{{"), std::string::npos);
    // The filled prompt, then the examples block with every example.
    size_t at = user.find(kExamplesHeading);
    // Has to stop the test here, since the substr below computes its start from this position.
    ASSERT_NE(at, std::string::npos);
    std::string examples;
    for (const std::string& e : mode(kRich).examples) examples += (examples.empty() ? "" : "\n") + e;
    // Comparing up to the end of the prompt shows that the examples are complete, in order and
    // joined by single newlines, and also that nothing follows them.
    EXPECT_EQ(user.substr(at + std::string(kExamplesHeading).size()), examples);
  }
}

TEST_F(TitleMethods, TheFourPartModeLeavesNoPlaceholder) {
  json::Value req = request("收纳箱");
  req["mode"] = kFourPart;
  ASSERT_TRUE(call("OptimizeTitle", req).ok());
  auto sent = prompts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second.find("{{"), std::string::npos);
  // The request carries neither a search volume nor a relevance. Their places in the keyword line
  // are filled with nothing, and the labels stay.
  EXPECT_NE(sent[0].second.find("（搜尋量：，相關性：）"), std::string::npos);
}

TEST_F(TitleMethods, BadRequestsAndChatFailuresAnswerTheirError) {
  json::Value unknown = request("保温杯");
  // The title stays valid here, so the error can come from the mode alone.
  unknown["mode"] = "x";
  MethodResult got = call("OptimizeTitle", unknown);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "未知标题优化模式：x");
  got = call("OptimizeTitle", request(" \t "));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "商品原标题为空");
  // Both requests are refused before the chat is asked; the count would show a request sent in
  // vain.
  EXPECT_EQ(peer_.requestCount(), 0u);

  // A key of blanks counts as missing, so the call ends with the hint to enter one and again sends
  // nothing.
  app_.changeConfig([](AppConfig& c) { c.titleKey = " "; });
  got = call("OptimizeTitle", request("保温杯"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "请先填写标题优化 API Key");
  EXPECT_EQ(peer_.requestCount(), 0u);
}

TEST_F(TitleMethods, AnAnswerIsCleanedAndReportsTheCutWords) {
  // One answer that needs several rules: the fence and the quotes go, 品牌 is cut, the run of three
  // spaces becomes one, and the trailing ZB0N is dropped. stripped reports 品牌 but not the code,
  // and raw keeps the answer as it came, fence included.
  script({{200, "```\n“品牌保溫杯   大容量 ZB0N”\n```"}});
  MethodResult got = call("OptimizeTitle", request("保温杯"));
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got,
            "{\"raw\":\"```\\n“品牌保溫杯   大容量 ZB0N”\\n```\",\"stripped\":[\"品牌\"],\"title\":\"保溫杯 大容量\"}");
}

// The shipped word lists.
const TitleWordLists& shippedLists() {
  Result<std::shared_ptr<const TitleRules>> rules = loadTitleRules();
  EXPECT_TRUE(rules.ok()) << rules.status().message();
  return (*rules)->lists;
}

TEST(TitleCleanTest, PostProcessTitleFollowsItsRulesInOrder) {
  struct Case {
    std::string answer, want;
    std::vector<std::string> stripped;
  };
  // In 品牌撲克牌 the longer 品牌 goes first, then 牌 is taken from 撲克牌, leaving 撲克; with 牌 first, 品牌
  // would leave a stray 品. Among the trailing words, 500ml, 32GB, A15 and 10A stay because they
  // tell something about the goods, while ZB0N and XK93T go, two in a row if need be. ZB0N on its
  // own stays, as the title would otherwise be empty.
  const Case cases[] = {
      // Fences and wrapping marks.
      {"```json\n保溫杯 大容量\n```", "保溫杯 大容量", {}},
      {"  “保溫杯 大容量”  ", "保溫杯 大容量", {}},
      {"**\"保溫杯\"** #", "保溫杯", {}},
      {"第一行\n  第二行 ", "第一行 第二行", {}},
      // Forbidden words, longest first: 品牌 goes before 牌 is looked at.
      {"品牌保溫杯", "保溫杯", {"品牌"}},
      {"品牌撲克牌 官方 正品", "撲克", {"品牌", "官方", "正品", "牌"}},
      {"手殘黨適用 收納盒 免運", "收納盒", {"手殘黨適用", "免運"}},
      // Vocabulary, longest mainland term first.
      {"加厚垃圾袋 垃圾桶", "加厚樂色袋 樂色桶", {}},
      {"塑料袋", "塑膠袋", {}},
      {"防水创可贴", "防水OK 繃", {}},
      // Repeats of ideographs only, three or more.
      {"超超超超好用 收納盒", "超好用 收納盒", {}},
      {"好好用 收納盒", "好好用 收納盒", {}},
      {"收納盒!!! 大容量", "收納盒!!! 大容量", {}},
      // Trailing codes.
      {"保溫杯 大容量 ZB0N", "保溫杯 大容量", {}},
      {"保溫杯 ZB0N XK93T", "保溫杯", {}},
      {"保溫杯 500ml", "保溫杯 500ml", {}},
      {"隨身碟 32GB", "隨身碟 32GB", {}},
      {"手機殼 A15", "手機殼 A15", {}},
      {"延長線 10A", "延長線 10A", {}},
      {"ZB0N", "ZB0N", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    CleanedTitle got = postProcessTitle(c.answer, shippedLists());
    EXPECT_EQ(got.title, c.want);
    // Both lists are sorted as copies, so the test fixes which words are reported but not the
    // order in which they were found.
    std::vector<std::string> stripped = got.stripped;
    std::vector<std::string> want = c.stripped;
    std::sort(stripped.begin(), stripped.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(stripped, want);
  }
}

TEST(TitleCleanTest, TruncateAndCollapseTables) {
  struct Cut {
    std::string in;
    int64_t n;
    std::string want;
  };
  // Lengths count characters, not bytes: 保溫杯大容 is 5 characters but 15 bytes in UTF-8. For "abc
  // defghij" the first 6 characters are "abc de"; the space among them pulls the cut back to
  // "abc". A text of exactly n characters keeps its space and its end, and an n of zero or less
  // gives an empty string.
  const Cut cuts[] = {
      {"abc defghij", 6, "abc"},    // the space at the fourth character decides
      {"ab cdefghij", 6, "ab"},     // however early it stands
      {"abcdefghij", 6, "abcdef"},  // no space: after n characters
      {"保溫杯大容量 辦公室", 5, "保溫杯大容"},
      {"保溫杯 大容", 6, "保溫杯 大容"},  // short enough: unchanged
      {"abc", 0, ""},
      {"abc", -1, ""},
  };
  for (const Cut& c : cuts) EXPECT_EQ(truncateRunes(c.in, c.n), c.want) << c.in << " @" << c.n;

  // A run of three or more shrinks to one character, while a pair such as 好好 is left as an
  // ordinary doubled word. The wide ！ and the phonetic ㄅ stay, so being outside ASCII is not
  // enough to be collapsed. Runs in one text are treated separately.
  const std::pair<std::string, std::string> repeats[] = {
      {"好好好好", "好"},
      {"好好好", "好"},
      {"好好", "好好"},
      {"aaaa", "aaaa"},
      {"！！！", "！！！"},
      {"ㄅㄅㄅ", "ㄅㄅㄅ"},
      {"讚讚讚 好好好用", "讚 好用"},
  };
  for (const auto& [in, want] : repeats) EXPECT_EQ(collapseCJKRepeats(in), want) << in;
}

TEST(TitleCleanTest, VocabularyLinesApplyOnlyWhenBothSidesAreSingleTerms) {
  // Three of these lines give a pair. The rest are dropped: the remark, lines with a blank side, a
  // term mapped to itself, and lines where either side lists alternatives or has brackets. A line
  // splits at its first bar, so U盘 maps to "隨身碟 | 多餘", second bar included.
  auto pairs = buildVocabPairs(
      "# 說明行\n"
      "塑料袋 | 塑膠袋\n"
      " 创可贴 |  OK 繃 \n"
      "泡沫塑料 / 泡沫箱 | 保麗龍\n"
      "拖把 | 拖布 / 拖把\n"
      "抹布 | 菜瓜布（海绵款）、抹布\n"
      "洗衣粉 | 洗衣粉\n"
      "U盘 | 隨身碟 | 多餘\n"
      "| 空的\n"
      "空的 |\n"
      "A（B）| C\n"
      "D | E,F\n"
      "G | 【H】\n");
  std::vector<std::pair<std::string, std::string>> want = {
      {"塑料袋", "塑膠袋"}, {"创可贴", "OK 繃"}, {"U盘", "隨身碟 | 多餘"}};
  EXPECT_EQ(pairs, want);

  // The shipped vocabulary: the telling lines as the rules say.
  Result<std::shared_ptr<const TitleRules>> rules = loadTitleRules();
  ASSERT_TRUE(rules.ok());
  // A map allows lookup by term. A missing term reads as "" through [], which fails the
  // comparison; the terms that must be absent are checked with count(), which does not insert
  // them.
  std::map<std::string, std::string> shipped((*rules)->lists.vocab.begin(), (*rules)->lists.vocab.end());
  EXPECT_EQ(shipped["塑料袋"], "塑膠袋");
  EXPECT_EQ(shipped["垃圾袋"], "樂色袋");
  EXPECT_EQ(shipped["垃圾"], "樂色");
  EXPECT_EQ(shipped["创可贴"], "OK 繃");
  for (const char* never : {"泡沫塑料 / 泡沫箱", "泡沫塑料", "拖把", "抹布", "洗衣粉", "口罩"})
    EXPECT_EQ(shipped.count(never), 0u) << never;
}

TEST(TitleBatchParseTest, ReadsEveryKeyOfEitherList) {
  // Nine number keys times nine title keys give 81 answers of one object each, so a key dropped
  // from either list is named in the failure text.
  for (const char* numberKey : {"序号", "序號", "index", "i", "no", "id", "num", "編號", "编号"}) {
    for (const char* titleKey : {"优化标题", "優化標題", "标题", "標題", "title", "t", "result", "output", "name"}) {
      json::Value item{{numberKey, 2}, {titleKey, " 保溫杯 "}};
      // The 3 is the number of titles asked for. Number 2 lies within 1 to 3, and the padded title
      // comes back trimmed.
      auto got = parseBatchTitles("[" + item.dump() + "]", 3);
      std::map<int64_t, std::string> want = {{2, "保溫杯"}};
      EXPECT_EQ(got, want) << numberKey << " / " << titleKey;
    }
  }
}

TEST(TitleBatchParseTest, NumbersTitlesAndWrapping) {
  using Got = std::map<int64_t, std::string>;
  struct Case {
    std::string name, answer;
    Got want;
  };
  // In the number key case "x" is no number and "序號 " with its trailing space is no known key, so
  // index gives 3 before id is reached. In the title key case the 5 is no text, so 標題 is taken
  // ahead of title. A fraction of 2.7 counts as 2. One item that is no object voids the whole
  // answer, even the valid 甲 before it.
  const Case cases[] = {
      {"fenced, text around", "好的：\n```json\n[{\"序號\":1,\"優化標題\":\"甲\"}]\n```", {{1, "甲"}}},
      {"digits in text", R"([{"序號":" 2 ","優化標題":"乙"},{"序號":"3","優化標題":"丙"}])", {{2, "乙"}, {3, "丙"}}},
      {"zero and above the count ignored", R"([{"序號":0,"優化標題":"甲"},{"序號":4,"優化標題":"丁"}])", {}},
      {"a later object wins", R"([{"序號":1,"優化標題":"甲"},{"序號":1,"優化標題":"乙"}])", {{1, "乙"}}},
      {"integer part of a fraction", R"([{"序號":2.7,"優化標題":"乙"}])", {{2, "乙"}}},
      {"the first qualifying number key", R"([{"序號":"x","序號 ":9,"index":3,"id":1,"優化標題":"丙"}])", {{3, "丙"}}},
      {"the first text title key", R"([{"序號":1,"優化標題":5,"標題":"甲","title":"A"}])", {{1, "甲"}}},
      {"blank title ignored", R"([{"序號":1,"優化標題":"  "}])", {}},
      {"not an array", R"({"序號":1,"優化標題":"甲"})", {}},
      {"an item that is no object", R"([{"序號":1,"優化標題":"甲"},"乙"])", {}},
      {"broken", R"([{"序號":1,"優化標題":"甲")", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseBatchTitles(c.answer, 3), c.want) << c.name;
}

TEST_F(TitleMethods, ABatchAsksOnceAndFillsWhatTheAnswerLacksWithSingleCalls) {
  // The batch answer covers titles 1 and 2, once with the number as text; number 0 is out of range
  // and ignored. Title 3 is missing, so it is asked for alone and gets the second scripted answer.
  script({{200,
           R"([{"序號":"1","優化標題":"甲 保溫杯"},{"序號":2,"優化標題":"品牌乙 垃圾袋"},{"序號":0,"優化標題":"零"}])"},
          {200, "丙 收納盒"}});
  json::Value reqs =
      json::Value::array({request("保温杯一号", 30, 20), request("垃圾袋二号", 0, 0, "P-"), request("收纳盒三号")});
  MethodResult got = call("OptimizeTitleBatch", reqs);
  ASSERT_TRUE(got.ok()) << got.status().message();
  json::Value items = json::Value::parse(*got);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["title"], "甲 保溫杯");
  // raw is the item's own title as read from the batch answer, not the whole JSON array.
  EXPECT_EQ(items[0]["raw"], "甲 保溫杯");
  // Batch items get the same cleaning as single ones: 品牌 is cut and 垃圾袋 becomes 樂色袋. The prefix P-
  // belongs to this request and appears on no other item.
  EXPECT_EQ(items[1]["title"], "P-乙 樂色袋");
  EXPECT_EQ(items[1]["stripped"], json::Value::array({"品牌"}));
  EXPECT_EQ(items[2]["title"], "丙 收納盒");
  for (const json::Value& item : items) EXPECT_EQ(item["error"], "");

  auto sent = prompts();
  // One batch request and one single call; a third would mean that a title already answered was
  // asked for again.
  ASSERT_EQ(sent.size(), 2u);
  const std::string& batch = sent[0].second;
  EXPECT_NE(batch.find("## 原標題\n（見下方「待優化標題列表」）\n"), std::string::npos);
  EXPECT_NE(batch.find(std::string(kExamplesHeading)), std::string::npos);
  EXPECT_NE(batch.find("\n\n## 待優化標題列表（共 3 條，逐條獨立優化、互不影響）\n1. 保温杯一号\n2. 垃圾袋二号\n3. "
                       "收纳盒三号\n## 批量輸出要求（最高優先級，覆蓋上文任何「只輸出一個標題」）\n"),
            std::string::npos);
  // Cuts off the part before the output rules. The list heading also contains "共 3 條", so a search
  // of the whole prompt would succeed even if the rules lacked the number.
  const std::string output = batch.substr(batch.find("## 批量輸出要求"));
  EXPECT_NE(output.find("共 3 條"), std::string::npos);
  EXPECT_NE(output.find("剛好 3 個"), std::string::npos);
  // The first request's lengths, raised, stand in the prompt.
  EXPECT_NE(batch.find("絕不超過 30 個字"), std::string::npos);
  // Item 3 alone, with its own title.
  EXPECT_NE(sent[1].second.find("## 原標題\n收纳盒三号\n"), std::string::npos);
  EXPECT_EQ(sent[1].second.find("待優化標題列表"), std::string::npos);
}

TEST_F(TitleMethods, ABatchItemIsCutAtItsOwnMaximum) {
  // A length of 25 lies between the first item's own maximum of 20 and the 30 to which the shared
  // prompt raises it, so the result shows which limit is applied. The second item has the default
  // of 60 and stays whole.
  const std::string t1(25, 'a'), t2(25, 'b');
  script({{200, R"([{"序號":1,"優化標題":")" + t1 + R"("},{"序號":2,"優化標題":")" + t2 + R"("}])"}});
  MethodResult got = call("OptimizeTitleBatch", json::Value::array({request("一", 30, 20), request("二")}));
  ASSERT_TRUE(got.ok());
  json::Value items = json::Value::parse(*got);
  EXPECT_EQ(items[0]["title"], std::string(20, 'a'));
  EXPECT_EQ(items[1]["title"], t2);
}

// A relay that echoes the key in its refusal (as some do): the key still
// reaches neither the page's answers nor the log, and no file holds it plain.
TEST_F(TitleMethods, TheKeyNeverReachesThePageTheLogOrAFileInTheClear) {
  // Starts before the key is saved, so the log of the save itself is searched as well.
  kelo::testing::LogCapture log;
  const std::string key = "sk-live-5Ecr3tKey";
  ASSERT_TRUE(bridge_.callNow("SaveTitleConfig", json::Value::array({peer_.url(), "m", key})).ok());
  // The two refusals have different shapes, a JSON error message and plain text, and the key has
  // to be masked in both.
  for (int status : {401, 400}) {
    // Takes over the route from the scripted handler of the fixture. status is captured by value
    // because the handler stays registered after the loop variable is gone; key outlives the loop
    // and may be captured by reference.
    peer_.on("POST", "/chat/completions", [&, status](http::Request&, http::ResponseWriter& w) {
      w.header().set("Content-Type", "application/json");
      w.writeHeader(status);
      w.write(status == 401 ? R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})"
                            : "bad request for Bearer " + key);
    });
    std::vector<std::string> answers;
    for (const auto& [method, arg] : {std::pair<std::string, json::Value>{"OptimizeTitle", request("保温杯")},
                                      {"OptimizeTitleBatch", json::Value::array({request("一"), request("二")})}}) {
      MethodResult got = call(method, arg);
      // A failed call gives its status message, a successful one its JSON with the errors inside
      // the items. Both are texts the page gets to see.
      answers.push_back(got.ok() ? *got : got.status().message());
    }
    // The mask has to be present: it shows that the service's text did reach the answer, so the
    // missing key below is due to masking and not to a dropped message. The saved settings join
    // the list after this check, as they quote no refusal.
    for (const std::string& a : answers) EXPECT_NE(a.find("[已隐藏]"), std::string::npos) << a;
    answers.push_back(*bridge_.callNow("GetTitleConfig", json::Value::array()));
    for (const std::string& a : answers) EXPECT_EQ(a.find(key), std::string::npos) << a;
  }
  // The real key went out with the request. Without this check the searches for it could pass
  // because it was never in use.
  EXPECT_EQ(peer_.requests().back().headers.get("Authorization"), "Bearer " + key);
  EXPECT_EQ(log.all().find(key), std::string::npos) << log.all();
  // Walks the whole scratch directory, which holds the App's data. A file that cannot be read
  // fails the check too, rather than being skipped.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (!e.is_regular_file()) continue;
    Result<std::string> text = readFile(e.path().string());
    EXPECT_TRUE(text.ok() && text->find(key) == std::string::npos) << e.path();
  }
}

// A lone request skips the batch form: the prompt has no title list, and the plain text answer is
// taken as the title without being read as JSON.
TEST_F(TitleMethods, ABatchOfOneIsOneSingleCall) {
  script({{200, "甲 保溫杯"}});
  MethodResult got = call("OptimizeTitleBatch", json::Value::array({request("保温杯")}));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "[{\"error\":\"\",\"raw\":\"甲 保溫杯\",\"stripped\":null,\"title\":\"甲 保溫杯\"}]");
  auto sent = prompts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second.find("待優化標題列表"), std::string::npos);

  // An empty batch is no error; it answers with an empty array.
  got = call("OptimizeTitleBatch", json::Value::array());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "[]");
}

TEST_F(TitleMethods, AFailedOrUnreadableBatchFallsBackToSingleCalls) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
  };
  // The second answer repeats, so it serves all three single calls. In the last case number 7
  // exceeds the three titles, which leaves the batch answer without a usable item.
  const Case cases[] = {
      {"the batch request fails", {{503, ""}, {200, "單一"}}},
      {"nothing usable", {{200, "抱歉，我無法處理"}, {200, "單一"}}},
      {"numbers out of range only", {{200, R"([{"序號":7,"優化標題":"甲"}])"}, {200, "單一"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.clearRequests();
    script(c.answers);
    MethodResult got = call("OptimizeTitleBatch", json::Value::array({request("一"), request("二"), request("三")}));
    ASSERT_TRUE(got.ok());
    json::Value items = json::Value::parse(*got);
    ASSERT_EQ(items.size(), 3u);
    for (const json::Value& item : items) EXPECT_EQ(item["title"], "單一");
    // One batch request plus three single calls. The count also shows that a failed batch request
    // is not tried again.
    EXPECT_EQ(peer_.requestCount(), 4u);
  }

  // A single call's own failure lands in its item.
  peer_.clearRequests();
  // Every request now fails, the batch as well as the single call for the first title. The second
  // title is blank and gets the error for that instead. The method as a whole still succeeds,
  // since the errors belong to the items.
  script({{503, ""}});
  MethodResult got = call("OptimizeTitleBatch", json::Value::array({request("一"), request(" ")}));
  ASSERT_TRUE(got.ok());
  json::Value items = json::Value::parse(*got);
  EXPECT_EQ(items[0]["error"], "AI 服务暂时没有给出可用结果（HTTP 503）");
  EXPECT_EQ(items[1]["error"], "商品原标题为空");
  EXPECT_EQ(items[1]["title"], "");
}

TEST(TitleRulesTest, AParseFailureIsNotKept) {
  std::string text = "{\"modePrompts\": ";
  // The loader reads through this pointer, so changing text further down changes the source
  // without another call. text therefore has to live until the pointer is taken back.
  title_seam::setRulesText(&text);
  Result<std::vector<TitleModeInfo>> modes = listTitleModes();
  ASSERT_FALSE(modes.ok());
  // rfind with position 0 tests for a prefix; the parser's own wording follows and is left open.
  EXPECT_EQ(modes.status().message().rfind("解析标题优化规则失败：", 0), 0u) << modes.status().message();
  // The chat function would answer successfully, so an error in the items can come from the rules
  // alone. Each item carries the load error, and the list keeps its length.
  std::vector<OptimizeTitleBatchItem> items = optimizeTitleBatch(
      {{.mode = kRich, .title = "一"}, {.mode = kRich, .title = "二"}},
      [](const std::string&, const std::string&) -> Result<std::string> { return std::string("不該被問"); });
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].error, modes.status().message());

  // The same source now parses: the next call reads it again.
  text = R"({"modePrompts":{"b":{"displayName":"B"},"a":{"displayName":"A"}},"promptOrder":[]})";
  modes = listTitleModes();
  // Taken back before the ASSERTs below, which leave the test on failure: text is a local, and
  // later tests would otherwise read through a dangling pointer.
  title_seam::setRulesText(nullptr);
  ASSERT_TRUE(modes.ok()) << modes.status().message();
  ASSERT_EQ(modes->size(), 2u);
  EXPECT_EQ((*modes)[0].key, "a");  // no order given: sorted keys
  EXPECT_EQ((*modes)[1].key, "b");
}

}  // namespace
}  // namespace kelo::desk
