// The cross-group review: which leaves become options, what the request says,
// and how strictly each kind of answer is judged.
#include "desk/listing/category/review.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/json.h"
#include "desk/listing/category/prompts.h"
#include "desk/tests/listing/category/rule_fixture.h"

namespace kelo::desk {
namespace {

const leafCatalog& catalog() { return testing::ruleCatalog(); }

// The leaf is dereferenced unchecked, so the id must be one the catalogue holds.
catalogSuggestion option(int64_t id) { return suggestionOf(*catalog().leaf(id)); }

// A product of no kind with the options given.
catalogReviewRow rowWith(int64_t row, std::vector<int64_t> ids, bool confirmManually = false) {
  // Rows are numbered from 1, and row n is answered in outcomes[n - 1]. The groups and the focus
  // stay empty, which is what makes this a product of no kind.
  catalogReviewRow r;
  r.row = row;
  r.req.title = "测试商品";
  for (int64_t id : ids) r.options.push_back(option(id));
  r.confirmManually = confirmManually;
  return r;
}

// Stands in for the chat model. The answer is copied into the function, but calls and user are
// kept as pointers, so their targets must outlive it. As the answer is a Result, a Status can be
// passed to play a failed request.
ChatFunction answering(Result<std::string> answer, int* calls = nullptr, std::string* user = nullptr) {
  return [=](const std::string&, const std::string& u) -> Result<std::string> {
    if (calls != nullptr) ++*calls;
    if (user != nullptr) *user = u;
    return answer;
  };
}

// Three verdicts are told apart. A listed leaf that is no catch-all is taken. An abstention (id
// 0), a catch-all or a row marked for manual confirmation sets needsReview, with a suggestion
// where one is known. An unusable answer sets an error text without needsReview. The note records
// "-3" as 0, but it is not an abstention: with no valid number in either field the row has to be
// classified again. A manual id may arrive as text, like "101423".
TEST(CategoryReviewTest, AnswersAreJudgedAgainstTheRowsOwnOptions) {
  struct Case {
    std::string name;
    std::string answer;
    bool confirmManually;
    int64_t categoryId;
    bool needsReview;
    int64_t suggestion;
    std::string raw;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"an option", "[{\"row\":1,\"id\":101171,\"manual_id\":0}]", false, 101171, false, 0, "",
       "复核有效行=true 返回ID=101171 人工候选=0；"},
      {"outside the options", "[{\"row\":1,\"id\":100005,\"manual_id\":0}]", false, 0, false, 0,
       "跨分组复核返回了本商品候选以外的编号，请重新分类", "复核有效行=true 返回ID=100005 人工候选=0；"},
      {"abstained with a manual id", "[{\"row\":1,\"id\":0,\"manual_id\":\"101423\"}]", false, 0, true, 101423,
       "待人工确认：居家生活＞傢俱＞座椅及座椅套（ID 101423），可在编辑页按 ID 核对",
       "复核有效行=true 返回ID=0 人工候选=101423；"},
      {"a catch-all option is only suggested", "[{\"row\":1,\"id\":101175}]", false, 0, true, 101175,
       "待人工确认：居家生活＞傢俱＞其他（ID 101175），可在编辑页按 ID 核对",
       "复核有效行=true 返回ID=101175 人工候选=0；"},
      {"abstained without a manual id", "[{\"row\":1,\"id\":0,\"manual_id\":0}]", false, 0, true, 0,
       "跨分组复核后仍未确认，请在编辑页按商品本体和用途选类目", "复核有效行=true 返回ID=0 人工候选=0；"},
      {"marked for manual confirmation", "[{\"row\":1,\"id\":101171,\"manual_id\":0}]", true, 0, true, 101171,
       "已重新匹配官方候选，请按商品实际用途核对后保存。", "复核有效行=true 返回ID=101171 人工候选=0；"},
      {"no element for the row", "[{\"row\":2,\"id\":101171}]", false, 0, false, 0,
       "跨分组复核未收到有效行，请重新分类", "复核有效行=false 返回ID=0 人工候选=0；"},
      {"no valid number", "[{\"row\":1,\"id\":\"-3\",\"manual_id\":\"x\"}]", false, 0, false, 0,
       "跨分组复核缺少有效编号，请重新分类", "复核有效行=true 返回ID=0 人工候选=0；"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ClassifyCategoryResp> outcomes(1);
    // An older text is put in place to show that the review replaces it. For an accepted option
    // raw must end up empty, not "earlier".
    outcomes[0].raw = "earlier";
    reviewAbstentions(catalog(), {rowWith(1, {101171, 101423, 101175}, c.confirmManually)}, outcomes,
                      answering(c.answer));
    const ClassifyCategoryResp& o = outcomes[0];
    EXPECT_EQ(o.categoryId, c.categoryId);
    EXPECT_EQ(o.needsReview, c.needsReview);
    EXPECT_EQ(o.suggestion ? o.suggestion->id : 0, c.suggestion);
    EXPECT_EQ(o.raw, c.raw);
    EXPECT_EQ(o.decision, c.note);
    // The single accepted id in the table is 101171, so its name and path can be fixed here.
    if (c.categoryId > 0) {
      EXPECT_EQ(o.name, "椅子");
      EXPECT_EQ(o.path, (std::vector<std::string>{"居家生活", "傢俱", "椅子"}));
    }
  }
}

TEST(CategoryReviewTest, FailedRequestFailsEveryRowWithoutANote) {
  std::vector<ClassifyCategoryResp> outcomes(3);
  outcomes[1].categoryId = 100005;  // not reviewed: kept
  // Row 9 lies outside this run of three: skipped, never written.
  reviewAbstentions(catalog(), {rowWith(1, {101171}), rowWith(3, {101423}), rowWith(9, {101171})}, outcomes,
                    answering(Status(Code::kNetwork, "boom")));
  // Rows 1 and 3 land in the first and third outcome. The status message is appended to the error
  // text, and the decision stays empty because no answer was there to judge.
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(outcomes[i].raw, "未确认具体官方类目，跨分组复核请求失败：boom");
    EXPECT_FALSE(outcomes[i].needsReview);
    EXPECT_FALSE(outcomes[i].suggestion.has_value());
    EXPECT_EQ(outcomes[i].decision, "");
  }
  EXPECT_EQ(outcomes[1].categoryId, 100005);
}

// With nothing to review the function must return before it calls the model; a request for an
// empty list would raise the counter to 1.
TEST(CategoryReviewTest, NoRowsMakeNoRequest) {
  int calls = 0;
  std::vector<ClassifyCategoryResp> outcomes(1);
  reviewAbstentions(catalog(), {}, outcomes, answering(std::string("[]"), &calls));
  EXPECT_EQ(calls, 0);
}

TEST(CategoryReviewTest, RequestListsEnglishNamesOnceThenTheRows) {
  ReviewPrompt bare = reviewPrompt({rowWith(1, {101171})}, {});
  // Searching backwards from position 0 can match only at the start, so this is a "begins with"
  // test. It also fixes the order of the JSON keys: row, title, options.
  EXPECT_EQ(bare.user.rfind("\n商品：[{\"row\":1,\"title\":\"测试商品\",\"options\":[{\"group\":", 0), 0u) << bare.user;
  EXPECT_EQ(bare.system, std::string(catalogRulesPreface()) + " " + std::string(reviewInstruction()));

  const std::map<int64_t, std::string> english = {{100008, "Health/Others"}, {101171, "Home/Chairs"}};
  // 100008 is an option of both rows but gets one line, and 101175 has no entry in the map, so it
  // gets none. The lines follow the order of the ids, and a blank line separates them from the
  // rows.
  ReviewPrompt named = reviewPrompt({rowWith(1, {100008, 101175}), rowWith(2, {100008, 101171})}, english);
  EXPECT_EQ(named.user.rfind("100008 Health/Others\n101171 Home/Chairs\n\n商品：", 0), 0u) << named.user;
  // What follows the marker up to the end of the request must parse as JSON on its own, so nothing
  // may be added after the rows.
  json::Value rows =
      json::Value::parse(named.user.substr(named.user.find("\n商品：") + std::string("\n商品：").size()));
  EXPECT_EQ(rows[1]["options"][1]["path"], "居家生活＞傢俱＞椅子");
  // These two fields steer the review on this side and must not reach the model.
  EXPECT_FALSE(rows[0].contains("confirmManually"));
  EXPECT_FALSE(rows[0].contains("groups"));
}

// Keeps the order of the options, since the tests below check rank as well as presence.
std::vector<int64_t> optionIDs(const catalogReviewRow& r) {
  std::vector<int64_t> ids;
  for (const catalogSuggestion& o : r.options) ids.push_back(o.id);
  return ids;
}

TEST(CategoryReviewTest, OptionsWithoutAKindEndWithTheCatchAllsOfTheirGroups) {
  catalogInput in;
  in.row = 1;
  in.req.title = "实木椅子 餐厅 靠背";
  catalogReviewRow r = reviewRow(catalog(), {}, in);
  std::vector<int64_t> ids = optionIDs(r);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), 101171);
  // The furniture group's catch-all leaf comes after every ranked leaf.
  auto other = std::find(ids.begin(), ids.end(), 101175);
  ASSERT_NE(other, ids.end());
  // Walks from the furniture catch-all to the end: a single ordinary leaf behind it would mean
  // that a catch-all was ranked above a real match.
  for (auto it = other; it != ids.end(); ++it) EXPECT_TRUE(catalog().leaf(*it)->catchAll()) << *it;
  EXPECT_NE(std::find(r.groups.begin(), r.groups.end(), catalog().leaf(101171)->group), r.groups.end());
}

// The title says nothing useful, so the options have to come from the saved leaf and the search
// term. For the term's leaf 101208 just its presence is checked, not its place.
TEST(CategoryReviewTest, SearchTermsAndTheSavedLeafAddOptions) {
  catalogInput in;
  in.row = 2;
  in.req.title = "测试商品";
  in.req.savedID = 101998;
  catalogReviewRow r = reviewRow(catalog(), {"垃圾袋"}, in);
  std::vector<int64_t> ids = optionIDs(r);
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[0], 101998);  // the saved leaf before the terms' leaves
  EXPECT_NE(std::find(ids.begin(), ids.end(), 101208), ids.end());
}

// A product of a known kind starts with that kind's own leaves, 101154 and then 101175. The second
// is a catch-all and is let in because the kind names it; the loop makes sure that no other
// catch-all joins it, even with a search term from elsewhere.
TEST(CategoryReviewTest, KindKeepsOtherCatchAllsOutAndItsDirectLeafIsSuggested) {
  // The chair-cover kind: candidate 101154, direct leaf 101175 (a catch-all).
  catalogInput in;
  in.row = 1;
  in.req.title = "弹力餐椅套 家用 防污";
  catalogReviewRow r = reviewRow(catalog(), {"垃圾袋"}, in);
  std::vector<int64_t> ids = optionIDs(r);
  ASSERT_GE(ids.size(), 2u) << r.focus;
  EXPECT_EQ(ids[0], 101154);
  EXPECT_EQ(ids[1], 101175);
  EXPECT_FALSE(r.focus.empty());
  for (int64_t id : ids) {
    if (id != 101175) {
      EXPECT_FALSE(catalog().leaf(id)->catchAll()) << id;
    }
  }
  // An abstention without a manual id falls back to the kind's direct leaf.
  std::vector<ClassifyCategoryResp> outcomes(1);
  // The same answer for a row of no kind gives no suggestion, as the table in the first test
  // shows. Here the row built by reviewRow carries the kind's direct leaf along, and in.row = 1
  // ties it to outcomes[0].
  reviewAbstentions(catalog(), {r}, outcomes, answering(std::string("[{\"row\":1,\"id\":0,\"manual_id\":0}]")));
  EXPECT_TRUE(outcomes[0].needsReview);
  ASSERT_TRUE(outcomes[0].suggestion.has_value());
  EXPECT_EQ(outcomes[0].suggestion->id, 101175);
  EXPECT_EQ(outcomes[0].raw, "待人工确认：居家生活＞傢俱＞其他（ID 101175），可在编辑页按 ID 核对");
}

}  // namespace
}  // namespace kelo::desk
