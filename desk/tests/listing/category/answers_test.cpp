// Reading the classifier's AI answers: fences, cut and spoilt arrays, rows
// that come twice, numbers as digits or texts, member names in any case,
// search terms and group choices.
#include "desk/listing/category/answers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kelo::desk {
namespace {

// Row number → the answer's raw id, for comparing whole results.
std::map<int64_t, std::string> idsByRow(std::string_view answer) {
  // Keeps the id as raw JSON text, so a number gives 5 while a text keeps its quotes as "6". The
  // cases below rely on seeing that difference.
  std::map<int64_t, std::string> out;
  for (const auto& [row, a] : parseCatalogAnswers(answer)) out[row] = a.id;
  return out;
}

TEST(CategoryAnswers, ParseKeepsEveryReadableRowOnce) {
  using Rows = std::map<int64_t, std::string>;
  // Damage to the array's structure, such as an open string or unpaired brackets, loses the whole
  // answer, while a bad value inside one element loses just that element. Rows claimed twice are
  // dropped altogether, since neither claim can be preferred. An element that cannot be read does
  // not count as a claim, so row 1 survives beside one whose object is 7. Row numbers must be
  // positive and written in digits, so 0, 2.0 and 1e1 are refused.
  struct Case {
    const char* name;
    std::string answer;
    Rows want;
  } cases[] = {
      {"bare array", R"( [{"row":1,"id":5},{"row":2,"id":"6"}] )", Rows{{1, "5"}, {2, "\"6\""}}},
      {"fence with a language word", "```json\n[{\"row\":1,\"id\":5}]\n```", Rows{{1, "5"}}},
      {"fence without a language word", "```\n[{\"row\":1,\"id\":5}]```", Rows{{1, "5"}}},
      {"an opening fence alone", "```json", Rows{}},
      {"an opening fence and a line feed", "```\n", Rows{}},
      {"not an array", R"({"row":1,"id":5})", Rows{}},
      {"text around the array", R"(答案：[{"row":1,"id":5}])", Rows{}},
      {"a string cut short: nothing from the split", R"([{"row":1,"id":5},{"row":2,"id":6},{"row":3,"object":"杯])",
       Rows{}},
      {"a misspelt bare word costs only its row", R"([{"row":1,"id":5},{"row":2,"id":siz},{"row":3,"id":7}])",
       Rows{{1, "5"}, {3, "7"}}},
      {"brackets that do not pair", R"([{"row":1,"id":[5}],{"row":2,"id":6}])", Rows{}},
      {"an escaped quote stays inside its string", R"([{"row":1,"object":"a\"],{","id":5},{"row":2,"id":6}])",
       Rows{{1, "5"}, {2, "6"}}},
      {"row 3 twice and row 4 once", R"([{"row":3,"id":1},{"row":4,"id":2},{"row":3,"id":3}])", Rows{{4, "2"}}},
      {"row 3 three times", R"([{"row":3,"id":1},{"row":3,"id":2},{"row":3,"id":3}])", Rows{}},
      {"rows as number and as text", R"([{"row":2,"id":1},{"row":"3","id":2}])", Rows{{2, "1"}, {3, "2"}}},
      {"rows that are no row number",
       R"([{"row":" 2","id":1},{"row":2.0,"id":2},{"row":-1,"id":3},{"row":0,"id":4},{"row":null,"id":5},{"id":6},)"
       R"({"row":"2 ","id":7},{"row":1e1,"id":8},{"row":true,"id":9}])",
       Rows{}},
      {"an unreadable element with a row still counts for nothing", R"([{"row":1,"id":5},{"row":1,"object":7}])",
       Rows{{1, "5"}}},
      {"elements that are no object", R"([1,"row",null,[{"row":1}],{"row":2,"id":0}])", Rows{{2, "0"}}},
      {"empty array", "[]", Rows{}},
  };
  for (const Case& c : cases) EXPECT_EQ(idsByRow(c.answer), c.want) << c.name;
}

TEST(CategoryAnswers, MemberNamesMatchInAnyCaseAndTheLaterOneCounts) {
  // The nested "row":8 must not be taken for the element's own row, as only top-level members
  // count. The second element names row 7 and then Row 2, which makes it row 2.
  std::map<int64_t, CatalogAnswer> got = parseCatalogAnswers(
      R"([{"Row":1,"ID":5,"Groups":[2],"TERMS":["杯子"],"Manual_Id":9,"Object":"杯子","extra":{"row":8}},)"
      R"({"row":7,"Row":2,"id":1,"id":3,"object":"甲","OBJECT":null},)"
      R"({"row":3,"object":5},)"
      R"({"\u0072ow":4,"id":" 6 "}])");
  // Rows 1, 2 and 4 remain. The check stops the test here because at() below throws for a missing
  // row.
  ASSERT_EQ(got.size(), 3u);
  const CatalogAnswer& first = got.at(1);
  EXPECT_EQ(first.id, "5");
  EXPECT_EQ(first.groups, "[2]");
  EXPECT_EQ(first.terms, "[\"杯子\"]");
  EXPECT_EQ(first.manualId, "9");
  EXPECT_EQ(first.object, "杯子");
  // The later row and id win; a later null object keeps the text.
  EXPECT_EQ(got.at(2).id, "3");
  EXPECT_EQ(got.at(2).object, "甲");
  EXPECT_EQ(got.count(7), 0u);
  // An object that is a number drops the element, row and all.
  EXPECT_EQ(got.count(3), 0u);
  // Escaped key names are read decoded; raw values keep their own text.
  EXPECT_EQ(got.at(4).id, "\" 6 \"");
}

TEST(CategoryAnswers, FragmentsAreTheTopLevelElementsAsTheyStand) {
  using Parts = std::vector<std::string_view>;
  // Only the outline is judged, not the elements, so "oops" and {bare} come through as pieces.
  // Each piece keeps the blanks around it, and "[]" yields one empty piece rather than none. In
  // ["\"] the quote is escaped and the string never ends, so there is no result. In ["\\"] the
  // backslash is the escaped one, and the string closes.
  struct Case {
    const char* text;
    std::optional<Parts> want;
  } cases[] = {
      {R"([ {"a":[1,2]} , "x,y" ,3])", Parts{R"( {"a":[1,2]} )", R"( "x,y" )", "3"}},
      {"[]", Parts{""}},
      {"[", std::nullopt},
      {"x]", std::nullopt},
      {"[1]]", std::nullopt},
      {"[{]", std::nullopt},
      {R"(["\"])", std::nullopt},
      {R"(["\\"])", Parts{R"("\\")"}},
      {"[oops, {bare}]", Parts{"oops", " {bare}"}},
  };
  for (const Case& c : cases) EXPECT_EQ(catalogRowFragments(c.text), c.want) << c.text;
}

TEST(CategoryAnswers, NumbersAreDigitsOnly) {
  struct Case {
    const char* raw;
    std::optional<int64_t> want;
  } cases[] = {
      {"2", 2},
      {" 100005 ", 100005},
      {"\"2\"", 2},
      {"\"007\"", 7},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"\" 2\"", std::nullopt},
      {"\"2 \"", std::nullopt},
      {"2.0", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1e2", std::nullopt},
      {"\"\"", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"\"2", std::nullopt},
      {"\"\\u0032\"", 2},
      {"[2]", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(catalogNumber(c.raw), c.want) << c.raw;
}

TEST(CategoryAnswers, SearchTermsKeepThreeDistinctShortWords) {
  using Terms = std::vector<std::string>;
  // Length is counted in characters, not bytes: "挂" is one character and dropped, 16 characters
  // are kept and 17 are too long. Blanks are trimmed before duplicates are compared, so " 杯子 " and
  // "杯子" are one term. Reading stops after three kept terms. A single element that is not a text
  // empties the whole result.
  struct Case {
    const char* raw;
    Terms want;
  } cases[] = {
      {R"(["吸盘挂钩","吸盘挂钩","挂","浴室收纳架","毛巾架","不再读"])", Terms{"吸盘挂钩", "浴室收纳架", "毛巾架"}},
      {R"([" 杯子 ","杯子","一二三四五六七八九十一二三四五六七","一二三四五六七八九十一二三四五六"])",
       Terms{"杯子", "一二三四五六七八九十一二三四五六"}},
      {R"(["ab","  "])", Terms{"ab"}},
      {R"(["杯子", 5])", Terms{}},
      {R"("杯子")", Terms{}},
      {"null", Terms{}},
      {"", Terms{}},
  };
  for (const Case& c : cases) EXPECT_EQ(catalogSearchTerms(c.raw), c.want) << c.raw;
}

TEST(CategoryAnswers, GroupChoicesNameAtMostThreeExistingGroups) {
  const std::set<int> known = {1, 2, 3, 4, 13};  // no group 12
  // Passed in as a test for membership, so the parser itself needs no knowledge of which groups
  // exist.
  auto isGroup = [&](int g) { return known.count(g) != 0; };
  using Groups = std::optional<std::vector<int>>;
  // An empty array is a valid choice of no group and differs from an unreadable answer, which
  // gives no value. One bad entry spoils the whole list: [13,0] is refused instead of being cut
  // down to 13. The number 13 and the text "13" count as the same group, and the order of the
  // answer is kept, so 2 stays ahead of 1.
  struct Case {
    const char* raw;
    Groups want;
  } cases[] = {
      {R"([13,"13"])", std::vector<int>{13}},
      {R"([ 2 , 1 ])", std::vector<int>{2, 1}},
      {"[]", std::vector<int>{}},
      {"[13,0]", std::nullopt},
      {"[1,2,3,4]", std::nullopt},
      {"[12]", std::nullopt},
      {"[13.0]", std::nullopt},
      {R"([" 13"])", std::nullopt},
      {"13", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"[4294967309]", std::nullopt},  // 13 + 2^32: must not wrap to 13
  };
  for (const Case& c : cases) EXPECT_EQ(routeChoices(c.raw, isGroup), c.want) << c.raw;
}

}  // namespace
}  // namespace kelo::desk
