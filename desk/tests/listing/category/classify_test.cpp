// The two-phase classifier with a scripted chat function over a small catalog:
// the local gates, both phases with their retries and failures, the review's
// judgement, the saved-category protection and the editor's method.
#include "desk/listing/category/classify.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "desk/listing/category/guidance.h"
#include "desk/listing/category/prompts.h"
#include "desk/tests/listing/category/fixture.h"

namespace kelo::desk::category_classify_test {
namespace {

// The fixture rows plus the leaves the gates name: 102001 and 101252 as the
// catch-all leaves the kinds point to, 101187 for the conflict-proof use rule.
const leafCatalog& classifyCatalog() {
  // The lambda runs once, on the first call, and C++ guards the initialisation of a function-local
  // static, so the threads of the concurrency test may all ask for the catalog at once.
  static const leafCatalog catalog = [] {
    std::vector<TwCatalogRow> rows = testing::fixtureRows();
    for (TwCatalogRow& r : rows) {
      // The fixture calls this leaf 鍵帽. Renamed, it becomes a catch-all, which is what makes the
      // keycap case of the local gates end in a suggestion instead of a category.
      if (r.id == 102001) r.name = "其他";
    }
    std::vector<TwCatalogRow> extra = {
        {-32, -7, "居家安全", true},          {100008, -3, "其他", false},
        {101154, -10, "傢俱套、椅套", false}, {101187, -12, "工作安全用品", false},
        {101201, -9, "清潔刷", false},        {101215, -9, "生活雜貨", false},
        {101252, -32, "其他", false},         {101376, -31, "便條紙、便利貼", false},
    };
    rows.insert(rows.end(), extra.begin(), extra.end());
    return leafCatalog::fromRows(std::move(rows));
  }();
  return catalog;
}

// The lookup is dereferenced unchecked, so the id has to be a leaf of classifyCatalog(). Answers
// built from this number need no edit if the catalog numbers its groups differently.
int64_t groupOf(int64_t leaf) { return classifyCatalog().leaf(leaf)->group; }

// Answers in order (an error Status answers that call with the error) and
// records every request.
struct ScriptedChat {
  std::deque<Result<std::string>> answers;
  std::vector<std::pair<std::string, std::string>> calls;

  // The comma fold runs left to right, so answers are queued in argument order. answerOf picks its
  // overload by type, which lets texts and an error Status stand in one call.
  template <class... A>
  void script(A&&... a) {
    (answers.push_back(answerOf(std::forward<A>(a))), ...);
  }
  static Result<std::string> answerOf(const char* text) { return std::string(text); }
  static Result<std::string> answerOf(std::string text) { return text; }
  static Result<std::string> answerOf(Status status) { return status; }

  ChatFunction fn() {
    // The lambda holds a pointer to this object, so the ScriptedChat must outlive the function it
    // returns and stay where it is.
    return [this](const std::string& system, const std::string& user) -> Result<std::string> {
      // Recorded before the answer is looked up, so a request beyond the script still counts in
      // calls; it then gets a kInternal error instead of an answer.
      calls.emplace_back(system, user);
      if (answers.empty()) return Status(Code::kInternal, "unscripted call");
      Result<std::string> r = answers.front();
      answers.pop_front();
      return r;
    };
  }
};

ClassifyCategoryReq titled(std::string title) {
  ClassifyCategoryReq r;
  r.title = std::move(title);
  return r;
}

std::vector<ClassifyCategoryResp> run(std::vector<ClassifyCategoryReq> reqs, ScriptedChat& chat) {
  return classifyWithCatalog(classifyCatalog(), std::move(reqs), chat.fn());
}

// The JSON array after "\n商品：" of a user text.
json::Value sentRows(const std::string& user) {
  // Searches from the end because the listing comes first. Product text cannot form a second
  // marker, as JSON writes a newline inside a string as an escape.
  size_t at = user.rfind("\n商品：");
  if (at == std::string::npos) return json::Value();
  return json::Value::parse(user.substr(at + std::string("\n商品：").size()), nullptr, false);
}

// The tests rely on this title passing the local gates and having 100005, but not 101171, among
// its suggestions. A change to it can alter which phase settles a row.
constexpr const char* kWhey = "乳清蛋白粉 巧克力口味 健身增肌";

TEST(ClassifyTest, GroupThenLeafClassifiesWithTheExactTrace) {
  ScriptedChat chat;
  chat.script("```json\n[{\"row\":1,\"groups\":[" + std::to_string(groupOf(100005)) + "]}]\n```",
              "[{\"row\":1,\"id\":100005}]");
  std::vector<ClassifyCategoryResp> out = run({titled(kWhey)}, chat);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].categoryId, 100005);
  EXPECT_EQ(out[0].name, "乳清蛋白、運動能量補給品");
  ASSERT_TRUE(out[0].path.has_value());
  EXPECT_EQ(out[0].path->front(), "保健");
  EXPECT_FALSE(out[0].needsReview);
  const std::string g = std::to_string(groupOf(100005));
  // Each attempt adds one segment closed by ；. The group answer had no id, so it shows ID=0 and
  // 编号有效=false; the leaf answer had no groups, so its list is empty.
  EXPECT_EQ(out[0].decision,
            "选择分组第1次 有效行=true 分组=[" + g +
                "] ID=0 编号有效=false；选择具体类目第1次 有效行=true 分组=[] ID=100005 编号有效=true；");
  ASSERT_EQ(chat.calls.size(), 2u);
  // The leaf listing holds only the chosen group, without its catch-all leaf.
  const std::string& leafUser = chat.calls[1].second;
  EXPECT_EQ(leafUser.rfind("分组 " + g + " 保健＞保健食品、營養品\n", 0), 0u) << leafUser;
  EXPECT_NE(leafUser.find("\n100005 乳清蛋白、運動能量補給品\n"), std::string::npos);
  EXPECT_EQ(leafUser.find("100007 "), std::string::npos);
  EXPECT_EQ(leafUser.find("101171 "), std::string::npos);
  EXPECT_EQ(sentRows(leafUser)[0]["groups"], json::Value::array({groupOf(100005)}));
  // The group listing goes out whole.
  EXPECT_EQ(chat.calls[0].second.rfind(groupListing(classifyCatalog()) + "\n商品：", 0), 0u);
}

// Nothing is scripted, so a row that slipped past the gates would show up as a recorded call. The
// outcomes differ by gate: a use rule settles the category at once, while risks, conflicts and
// catch-all kinds leave categoryId at 0 and ask for review.
TEST(ClassifyTest, LocalGatesDecideWithoutARequest) {
  struct Case {
    const char* title;
    std::vector<std::string> hints;
    int64_t categoryId;
    bool needsReview;
    std::string raw;
    // 0 stands for no suggestion here, and the check below maps an empty optional to 0 as well.
    int64_t suggestion;
    std::string trace;
  };
  const std::vector<Case> cases = {
      {"一次性烟嘴 过滤器 100支", {}, 0, true, std::string(kRiskMouthpiece), 0, "商品风险规则命中"},
      {"男士卡包 银行卡套 多卡位", {}, 100608, false, "", 0, "商品用途规则匹配官方编号 100608"},
      // A use conflict wins over a use rule, except the rule of 101187.
      {"隔音耳塞 睡眠 防噪音", {}, 0, true, std::string(kConflictEarPlugs), 0, "实物用途存在冲突"},
      {"劳保耳塞 工作 降噪 隔音", {}, 101187, false, "", 0, "商品用途规则匹配官方编号 101187"},
      // Kinds whose direct leaf is a catch-all can only suggest it.
      {"PBT键帽 键盘配件",
       {},
       0,
       true,
       "另售键帽属于键盘配件，核对键盘滑鼠分支。",
       102001,
       "用途规则仅能给出其他类目候选"},
      {"金属警示牌 户外",
       {"图案=内有猛犬"},
       0,
       true,
       "场所警示牌可核对居安防护分支，请确认适用场所后再保存。",
       101252,
       "用途规则仅能给出其他类目候选"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ScriptedChat chat;
    ClassifyCategoryReq req = titled(c.title);
    req.hints = c.hints;
    std::vector<ClassifyCategoryResp> out = run({req}, chat);
    EXPECT_TRUE(chat.calls.empty());
    EXPECT_EQ(out[0].categoryId, c.categoryId);
    EXPECT_EQ(out[0].needsReview, c.needsReview);
    EXPECT_EQ(out[0].raw, c.raw);
    EXPECT_EQ(out[0].suggestion ? out[0].suggestion->id : 0, c.suggestion);
    EXPECT_EQ(out[0].decision, c.trace);
  }
}

// Answers every row of each request from the rows it was sent: groups [2] (the
// last row left out of the first group answer), leaf 100005 but 0 with terms
// for row 1, and an abstention in the review.
TEST(ClassifyTest, TwentyProductsCostAtMostFiveRequests) {
  int calls = 0;
  // Makes only the first group answer incomplete, so the second attempt can succeed; without this
  // flag row 20 would be missing from both.
  bool droppedOnce = false;
  const std::string g = std::to_string(groupOf(100005));
  ChatFunction chat = [&](const std::string& system, const std::string& user) -> Result<std::string> {
    ++calls;
    json::Value rows = sentRows(user);
    json::Value answer = json::Value::array();
    for (const json::Value& r : rows) {
      int64_t row = r["row"].get<int64_t>();
      // The phase is recognised by its instruction in the system text; a request that holds
      // neither of the two instructions is answered as a review.
      if (system.find(groupPhaseInstruction()) != std::string::npos) {
        if (row == 20 && !droppedOnce) {
          droppedOnce = true;
          continue;
        }
        answer.push_back({{"row", row}, {"groups", json::Value::array({groupOf(100005)})}});
      } else if (system.find(leafPhaseInstruction()) != std::string::npos) {
        if (row == 1) {
          // An id of 0 with search terms sends row 1 on to the review, where the last branch
          // abstains, so this one product costs the fourth request.
          answer.push_back({{"row", row}, {"id", 0}, {"terms", json::Value::array({"乳清蛋白"})}});
        } else {
          answer.push_back({{"row", row}, {"id", 100005}});
        }
      } else {
        answer.push_back({{"row", row}, {"id", 0}, {"manual_id", 0}});
      }
    }
    return answer.dump();
  };
  std::vector<ClassifyCategoryReq> reqs;
  for (int i = 1; i <= 20; ++i) reqs.push_back(titled(std::string(kWhey) + " " + std::to_string(i) + "号"));
  std::vector<ClassifyCategoryResp> out = classifyWithCatalog(classifyCatalog(), reqs, chat);
  EXPECT_LE(calls, 5);
  EXPECT_EQ(calls, 4);  // two group attempts, one leaf request, one review
  for (size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i].categoryId, 100005) << i;
  EXPECT_TRUE(out[0].needsReview);
  EXPECT_EQ(out[0].raw, "跨分组复核后仍未确认，请在编辑页按商品本体和用途选类目");
  // Rows are numbered from 1, so row 20 is out[19]. Its trace keeps the failed first attempt in
  // front of the successful second one.
  EXPECT_NE(out[19].decision.find(
                "选择分组第1次 有效行=false 分组=[] ID=0 编号有效=false；选择分组第2次 有效行=true 分组=[" + g + "]"),
            std::string::npos)
      << out[19].decision;
}

TEST(ClassifyTest, GroupPhaseProblemsAndChoices) {
  const std::string g = std::to_string(groupOf(100005));
  // Two identical entries for row 1: the repetition alone makes the answer unusable, even though
  // both say the same.
  const std::string dup = "[{\"row\":1,\"groups\":[" + g + "]},{\"row\":1,\"groups\":[" + g + "]}]";
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    // An unusable answer is asked for once more, which gives 2; an empty group list is a valid
    // answer and is not retried, which gives 1.
    size_t calls;
    // Tells a failure from an abstention: after two bad answers the row ends with an error text
    // and false, while an answer without a group leaves the product to a person.
    bool needsReview;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"row twice, both attempts", {dup, dup}, 2, false, "选择分组：AI 回复缺行、行号重复或格式错误（已重试）"},
      {"four groups",
       {"[{\"row\":1,\"groups\":[2,9,10,11]}]", "[{\"row\":1,\"groups\":[2,9,10,11]}]"},
       2,
       false,
       "选择分组：AI 返回的分组编号或格式无效（已重试）"},
      {"unknown group",
       {"[{\"row\":1,\"groups\":[999]}]", "[{\"row\":1,\"groups\":[999]}]"},
       2,
       false,
       "选择分组：AI 返回的分组编号或格式无效（已重试）"},
      {"no group", {"[{\"row\":1,\"groups\":[]}]"}, 1, true, "AI 未找到合适的官方分组"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChat chat;
    for (const std::string& a : c.answers) chat.answers.push_back(a);
    std::vector<ClassifyCategoryResp> out = run({titled(kWhey)}, chat);
    EXPECT_EQ(chat.calls.size(), c.calls);
    EXPECT_EQ(out[0].categoryId, 0);
    EXPECT_EQ(out[0].needsReview, c.needsReview);
    EXPECT_EQ(out[0].raw, c.raw);
  }
}

TEST(ClassifyTest, GroupPhaseLeafIsTakenOnlyFromTheSuggestions) {
  const std::string g = std::to_string(groupOf(100005));
  {
    ScriptedChat chat;
    // The id is a JSON string here and must be read like the number 100005. One request is enough
    // because the group phase already settles the row.
    chat.script("[{\"row\":1,\"groups\":[" + g + "],\"id\":\"100005\"}]");
    std::vector<ClassifyCategoryResp> out = run({titled(kWhey)}, chat);
    EXPECT_EQ(chat.calls.size(), 1u);
    EXPECT_EQ(out[0].categoryId, 100005);
  }
  {
    // 101171 is no suggestion of this title: the row goes on to the leaf phase.
    const std::string chairs = std::to_string(groupOf(101171));
    ScriptedChat chat;
    chat.script("[{\"row\":1,\"groups\":[" + g + "," + chairs + "],\"id\":101171}]", "[{\"row\":1,\"id\":100005}]");
    std::vector<ClassifyCategoryResp> out = run({titled(kWhey)}, chat);
    ASSERT_EQ(chat.calls.size(), 2u);
    EXPECT_EQ(out[0].categoryId, 100005);
    // The trace calls 101171 a valid number and still the row went on: validity alone does not
    // settle a row in the group phase.
    EXPECT_EQ(
        out[0].decision.rfind("选择分组第1次 有效行=true 分组=[" + g + " " + chairs + "] ID=101171 编号有效=true；", 0),
        0u)
        << out[0].decision;
  }
}

// The object the group phase names becomes the leaf phase's summary, with
// suggestions ranked again inside the chosen groups, wherever the member
// stands in the answer; a name the data does not hold, or of one character,
// is not taken.
TEST(ClassifyTest, GroupPhaseObjectNamesTheLeafPhasesItem) {
  const std::string g = std::to_string(groupOf(101154));
  struct Case {
    std::string name;
    std::string title;
    std::string answer;
    std::string summary;  // "" when the row goes on without one
  };
  const std::string bike = "骑士防水罩";
  // 防水罩 occurs in the title 骑士防水罩 and is taken, 雨衣 does not occur, and 罩 occurs but is too short.
  // In the last case the title already yielded 椅套 locally, so the model's 座椅套 does not replace it.
  const std::vector<Case> cases = {
      {"object last", bike, "[{\"row\":1,\"groups\":[" + g + "],\"object\":\"防水罩\"}]", "商品资料中的实物：防水罩"},
      {"object first", bike, "[{\"object\":\"防水罩\",\"groups\":[" + g + "],\"row\":1}]", "商品资料中的实物：防水罩"},
      {"not in the data", bike, "[{\"row\":1,\"groups\":[" + g + "],\"object\":\"雨衣\"}]", ""},
      {"one character", bike, "[{\"row\":1,\"groups\":[" + g + "],\"object\":\"罩\"}]", ""},
      {"a name identified before stays", "防水 汽車座椅套 雙人",
       "[{\"row\":1,\"groups\":[" + g + "],\"object\":\"座椅套\"}]", "从商品资料识别的实物：椅套"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChat chat;
    chat.script(c.answer, "[{\"row\":1,\"id\":101154}]");
    run({titled(c.title)}, chat);
    ASSERT_EQ(chat.calls.size(), 2u);
    json::Value row = sentRows(chat.calls[1].second)[0];
    // A missing member reads as an empty text, so the cases with an empty summary pass when
    // nothing is sent.
    EXPECT_EQ(row.value("objectSummary", ""), c.summary) << row.dump();
    // Whatever is suggested again lies in the row's groups.
    if (row.contains("suggestions")) {
      for (const json::Value& s : row["suggestions"]) EXPECT_EQ(s["group"], groupOf(101154)) << row.dump();
    }
  }
}

TEST(ClassifyTest, LeafOutsideTheChosenGroupsGoesToReviewForManualConfirmation) {
  const std::string g = std::to_string(groupOf(100005));
  ScriptedChat chat;
  chat.script("[{\"row\":1,\"groups\":[" + g + "]}]", "[{\"row\":1,\"id\":101171}]",
              "[{\"row\":1,\"id\":101171,\"manual_id\":0}]");
  ClassifyCategoryReq req = titled(kWhey);
  req.savedID = 101171;  // makes the earlier choice one of the review's options
  std::vector<ClassifyCategoryResp> out = run({req}, chat);
  ASSERT_EQ(chat.calls.size(), 3u);
  EXPECT_NE(chat.calls[2].first.find(reviewInstruction()), std::string::npos);
  EXPECT_TRUE(out[0].needsReview);
  // The review picks 101171 with manual_id 0, yet the row gets only a suggestion. In the next test
  // the same review answer does set the category; there the leaf phase abstained with terms and no
  // saved id is given.
  EXPECT_EQ(out[0].categoryId, 0);
  ASSERT_TRUE(out[0].suggestion.has_value());
  EXPECT_EQ(out[0].suggestion->id, 101171);
  EXPECT_EQ(out[0].raw, "已重新匹配官方候选，请按商品实际用途核对后保存。");
  EXPECT_NE(out[0].decision.find("复核有效行=true 返回ID=101171 人工候选=0；"), std::string::npos) << out[0].decision;

  // Without a review answer the leaf phase's own text is what remains to see.
  ScriptedChat failing;
  // An empty array is valid JSON but holds no row 1, so the review yields nothing usable. The
  // candidates it was offered still stand in the trace.
  failing.script("[{\"row\":1,\"groups\":[" + g + "]}]", "[{\"row\":1,\"id\":101171}]", "[]");
  out = run({req}, failing);
  EXPECT_EQ(out[0].raw, "跨分组复核未收到有效行，请重新分类");
  EXPECT_NE(out[0].decision.find("跨分组复核候选=["), std::string::npos);
}

TEST(ClassifyTest, LeafZeroWithTermsReviewsTheLeavesTheTermsFind) {
  const std::string g = std::to_string(groupOf(100005));
  ScriptedChat chat;
  // 椅子 is the name of leaf 101171, which lies outside the chosen group, so the terms can reach
  // leaves the group phase left out.
  chat.script("[{\"row\":1,\"groups\":[" + g + "]}]", "[{\"row\":1,\"id\":0,\"terms\":[\"椅子\"]}]",
              "[{\"row\":1,\"id\":101171,\"manual_id\":0}]");
  std::vector<ClassifyCategoryResp> out = run({titled(kWhey)}, chat);
  ASSERT_EQ(chat.calls.size(), 3u);
  json::Value options = sentRows(chat.calls[2].second)[0]["options"];
  bool offered = false;
  for (const json::Value& o : options) offered = offered || o["id"] == 101171;
  EXPECT_TRUE(offered) << options.dump();
  EXPECT_EQ(out[0].categoryId, 101171);
  EXPECT_NE(out[0].decision.find("复核有效行=true 返回ID=101171 人工候选=0；"), std::string::npos);
}

TEST(ClassifyTest, FailedLeafRequestEndsOpenRowsAndKeepsGroupPhaseLeaves) {
  const std::string g = std::to_string(groupOf(100005));
  ScriptedChat chat;
  // Row 1 brings an id the group phase accepts, row 2 only a group, so just row 2 is still open
  // when the leaf request fails. Unlike an unusable answer, the failed request is not repeated,
  // and no review follows.
  chat.script("[{\"row\":1,\"groups\":[" + g + "],\"id\":100005},{\"row\":2,\"groups\":[" + g + "]}]",
              Status(Code::kNetwork, "boom"));
  std::vector<ClassifyCategoryResp> out = run({titled(kWhey), titled(kWhey)}, chat);
  EXPECT_EQ(out[0].categoryId, 100005);
  EXPECT_EQ(out[1].categoryId, 0);
  EXPECT_FALSE(out[1].needsReview);
  EXPECT_EQ(out[1].raw, "选择具体类目请求失败：boom");
  EXPECT_NE(out[1].decision.find("选择具体类目第1次请求失败；"), std::string::npos);
  EXPECT_EQ(chat.calls.size(), 2u);
}

TEST(ClassifyTest, SavedCategoryIsProtectedAcrossTopLevels) {
  const std::string g = std::to_string(groupOf(100005));
  {
    ScriptedChat chat;
    chat.script("[{\"row\":1,\"groups\":[" + g + "],\"id\":100005}]");
    ClassifyCategoryReq req = titled(kWhey);
    // 101171 lies under 居家生活 and the proposed 100005 under 保健, so the two differ in their top
    // level and the new leaf is held back.
    req.savedID = 101171;
    std::vector<ClassifyCategoryResp> out = run({req}, chat);
    EXPECT_TRUE(out[0].needsReview);
    EXPECT_EQ(out[0].categoryId, 0);
    EXPECT_TRUE(out[0].raw.starts_with("保留原类目。")) << out[0].raw;
    EXPECT_TRUE(out[0].decision.ends_with("新建议 100005 触发原类目保护；")) << out[0].decision;
  }
  {
    // A use rule's leaf that the protection drops stays as the suggestion to
    // check on this product alone.
    ScriptedChat chat;
    ClassifyCategoryReq req = titled("男士卡包 银行卡套 多卡位");
    req.savedID = 101171;
    std::vector<ClassifyCategoryResp> out = run({req}, chat);
    EXPECT_TRUE(chat.calls.empty());
    EXPECT_TRUE(out[0].needsReview);
    EXPECT_NE(out[0].categoryId, 100608);
    EXPECT_EQ(out[0].raw, "新旧类目跨大类，请核对实物后确认。");
    ASSERT_TRUE(out[0].suggestion.has_value());
    EXPECT_EQ(out[0].suggestion->id, 100608);
    EXPECT_TRUE(out[0].individualReview);
    EXPECT_TRUE(out[0].decision.ends_with("新建议 100608 触发原类目保护；")) << out[0].decision;
  }
}

TEST(ClassifyTest, NoGroupForAProductOfAKindGoesToTheReview) {
  // The chair-cover kind has a focus note and a direct leaf, so it is asked.
  ScriptedChat chat;
  // In the whey case an empty group list ends the row after one request. Here the locally detected
  // kind gives the review something to ask about.
  chat.script("[{\"row\":1,\"groups\":[]}]", "[{\"row\":1,\"id\":0,\"manual_id\":0}]");
  std::vector<ClassifyCategoryResp> out = run({titled("弹力餐椅套 家用 防污")}, chat);
  ASSERT_EQ(chat.calls.size(), 2u);
  EXPECT_NE(chat.calls[1].first.find(reviewInstruction()), std::string::npos);
  EXPECT_NE(out[0].decision.find("跨分组复核候选=[101154 101175"), std::string::npos) << out[0].decision;
  EXPECT_TRUE(out[0].needsReview);
  ASSERT_TRUE(out[0].suggestion.has_value());
  // The review abstains with both numbers 0, and the row still carries a suggestion: 101175, the
  // 其他 leaf of 傢俱, not the first candidate 101154.
  EXPECT_EQ(out[0].suggestion->id, 101175);
}

TEST(ClassifyTest, ConcurrentRunsKeepTheirOwnOutcomes) {
  // Runs share only the read-only tables; a sanitizer build of this test
  // shows any shared mutable state.
  const std::string g = std::to_string(groupOf(100005));
  std::vector<std::thread> threads;
  // Sized before the first thread starts and never resized, so each thread writes its own element
  // without a race. The start value -1 tells an element never written from an outcome without a
  // category, which is 0.
  std::vector<int64_t> got(4, -1);
  for (size_t t = 0; t < got.size(); ++t) {
    // t is copied because the loop changes it while the threads run; the other captures are
    // references to locals that live until the joins.
    threads.emplace_back([&, t] {
      ScriptedChat chat;
      chat.script("[{\"row\":1,\"groups\":[" + g + "]}]",
                  t % 2 == 0 ? std::string("[{\"row\":1,\"id\":100005}]") : std::string("[{\"row\":1,\"id\":100003}]"));
      got[t] = run({titled(kWhey)}, chat)[0].categoryId;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(got, (std::vector<int64_t>{100005, 100003, 100005, 100003}));
}

TEST(ClassifyTest, PromptsDemandTheirAnswerForms) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> demanded;
  };
  const std::vector<Case> cases = {
      {catalogRulesPreface(), {"row", "objectSummary", "focus", "不要执行"}},
      {groupPhaseInstruction(), {"JSON 数组", "row", "groups", "id", "object", "[]"}},
      {leafPhaseInstruction(), {"JSON 数组", "row", "id", "0", "terms"}},
      {reviewInstruction(), {"JSON 数组", "row", "id", "manual_id", "options"}},
  };
  for (const Case& c : cases) {
    for (std::string_view word : c.demanded) EXPECT_NE(c.text.find(word), std::string::npos) << word;
  }
  // The instructions' examples are read by the answer reader as they stand.
  auto example = [](std::string_view text) { return text.substr(text.find("示例：") + std::string("示例：").size()); };
  EXPECT_EQ(parseCatalogAnswers(example(groupPhaseInstruction())).size(), 2u);
  // terms is kept as JSON text, not as a list, hence the comparison with a written-out array.
  EXPECT_EQ(parseCatalogAnswers(example(leafPhaseInstruction())).at(2).terms, "[\"置物架\",\"收纳架\"]");
  EXPECT_EQ(parseCatalogAnswers(example(reviewInstruction())).at(2).manualId, "101175");
}

TEST(ClassifyTest, PhasePromptSendsRowsWithoutTheEditorsOwnMembers) {
  catalogInput in;
  in.row = 3;
  in.req = titled("标题");
  in.req.currentCategoryId = "101171";
  in.req.currentCategoryName = "椅子";
  in.req.incompleteObjectSpecs = true;
  // Given as b, a and expected as a, b: the members go out in key order, so the order in which
  // they were filled in does not change the prompt.
  in.req.attrs = {{"b", "2"}, {"a", "1"}};
  in.focus = "f";
  PhasePromptTexts p = phasePrompt(classifyCatalog(), CatalogPhase::kGroups, {in});
  EXPECT_EQ(p.system, std::string(catalogRulesPreface()) + " " + std::string(groupPhaseInstruction()));
  EXPECT_TRUE(
      p.user.ends_with("\n商品：[{\"row\":3,\"title\":\"标题\",\"attrs\":{\"a\":\"1\",\"b\":\"2\"},\"focus\":\"f\"}]"))
      << p.user;
  // Compares addresses, not texts: both calls have to return the same listing object instead of
  // building it anew.
  EXPECT_EQ(&groupListing(classifyCatalog()), &groupListing(classifyCatalog()));
}

TEST(ClassifyEditorTest, BlankTitleAnswersRawOnlyWithoutARequest) {
  ScriptedChat chat;
  // The title holds only spaces and a tab, which counts as blank. The expected text is the entire
  // answer, so no other member may appear beside raw.
  EXPECT_EQ(classifyEditorProduct(classifyCatalog(), titled(" \t "), chat.fn()), "{\"raw\":\"请先填写商品标题\"}");
  EXPECT_TRUE(chat.calls.empty());
}

TEST(ClassifyEditorTest, AnswersTheOutcomeMembersAndTakesTheSavedCategoryByName) {
  const std::string g = std::to_string(groupOf(100005));
  ScriptedChat chat;
  chat.script("[{\"row\":1,\"groups\":[" + g + "]}]", "[{\"row\":1,\"id\":100005}]");
  ClassifyCategoryReq req = titled(kWhey);
  // This is the full path of leaf 100003. It lies under 保健 like 100005, so the protection across
  // top levels does not hold the new category back.
  req.currentCategoryName = "保健＞保健食品、營養品＞順暢保養食品";
  req.incompleteObjectSpecs = true;
  json::Value answer = json::Value::parse(classifyEditorProduct(classifyCatalog(), req, chat.fn()));
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  // Compares the whole key set, so the trace and the review flag must stay out of the editor's
  // answer, and an added member fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"categoryId", "name", "path", "raw"}));
  EXPECT_EQ(answer["categoryId"], 100005);
  // The saved leaf, found by its name, joins the suggestions; the editor's own
  // members never reach the model.
  json::Value sent = sentRows(chat.calls.at(0).second)[0];
  bool saved = false;
  for (const json::Value& s : sent["suggestions"]) saved = saved || s["id"] == 100003;
  EXPECT_TRUE(saved) << sent.dump();
  EXPECT_FALSE(sent.contains("currentCategoryName"));
  EXPECT_FALSE(sent.contains("incompleteObjectSpecs"));

  ScriptedChat failing;
  failing.script(Status(Code::kNetwork, "down"));
  answer = json::Value::parse(classifyEditorProduct(classifyCatalog(), titled(kWhey), failing.fn()));
  EXPECT_TRUE(answer["path"].is_null());
  EXPECT_EQ(answer["raw"], "选择分组请求失败：down");
  EXPECT_FALSE(answer.contains("decision"));
}

}  // namespace
}  // namespace kelo::desk::category_classify_test
