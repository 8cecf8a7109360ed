// The received text of a member, and that it is the member the lenient decoder
// reads.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json/json.h"
#include "common/json/raw_member.h"

namespace kelo::json {
namespace {

struct OneMember {
  std::optional<Value> state;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("state", s.state);
  }
};

TEST(RawMember, FindsTheValueTextTheDecoderReads) {
  struct Case {
    std::string doc;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"state":{"b":1,"a":2}})", R"({"b":1,"a":2})"},
      {R"( {"x":[{"state":0}], "state" :  1e2  , "y":2})", "1e2"},
      {R"({"x":"\"state\":9 }","state":12345678901234567890})", "12345678901234567890"},
      {R"({"state":"}]\"\\","z":1})", R"("}]\"\\")"},
      // Runs of backslashes before a quote: odd escapes it, even does not.
      {R"({"x":"\\\\","state":1})", "1"},
      {R"({"x":"\\\"state\":9","state":2})", "2"},
      {R"({"x":"a\\\\\"b\\","state":"\\\\"})", R"("\\\\")"},
      {R"({"state":"\"","y":1})", R"("\"")"},
      {R"({"state":[[],{}, "a,b" ,-0.0]} trailing junk)", R"([[],{}, "a,b" ,-0.0])"},
      {"\xEF\xBB\xBF{\"state\":true}", "true"},
      {R"({"state":1,"state":2})", "2"},
      {R"({"st\u0061te":"escaped key"})", R"("escaped key")"},
      {R"({"STATE":1,"State":2})", "1"},
      {R"({"State":2,"STATE":1})", "1"},
      {R"({"State":1,"state":null,"STATE":3})", "null"},
      {R"({"other":1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["state",1])", std::nullopt},
      // Not JSON: a backslash outside a text escapes nothing, so the quote
      // after it opens a text that never ends.
      {R"({"x":[\"],"state":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> got = rawMember(c.doc, "state");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.doc;
    if (!got) continue;
    EXPECT_EQ(std::string(*got), *c.want) << c.doc;

    OneMember decoded;
    ASSERT_TRUE(decodeBody(c.doc, decoded).ok()) << c.doc;
    Result<Value> reparsed = parse(*got);
    ASSERT_TRUE(reparsed.ok()) << c.doc;
    EXPECT_EQ(decoded.state.value_or(Value(nullptr)), *reparsed) << c.doc;
  }
}

// Nested values are skipped 64 bytes at a time: texts of every length ahead
// of them put their quotes, brackets and runs of backslashes at every offset
// of those blocks, and at the end of the document.
TEST(RawMember, SkipsNestedValuesAsTheDecoderReadsThemAtEveryOffset) {
  const std::string values[] = {
      R"([{"a":"]}"},["\\",{}],"\"[{"])",
      R"({"k":["x\\\"y","\\\\"],"m":{"n":[[],[[]]]}})",
      R"([")" + std::string(70, '\\') + R"(","]"])",
      R"({"deep":[[[[{"a":"}}}}"}]]]]})",
  };
  for (const std::string& value : values)
    for (size_t lead = 0; lead < 140; ++lead)
      for (bool last : {false, true}) {
        const std::string doc = R"({"pad":")" + std::string(lead, 'p') + R"(","x":)" + value +
                                (last ? R"(,"state":7})" : R"(,"state":7,"y":[1]})");
        SCOPED_TRACE(doc);
        OneMember decoded;
        ASSERT_TRUE(decodeBody(doc, decoded).ok());
        std::optional<std::string_view> got = rawMember(doc, "state");
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, "7");
        std::optional<std::string_view> x = rawMember(doc, "x");
        ASSERT_TRUE(x.has_value());
        EXPECT_EQ(*x, value);
      }
}

}  // namespace
}  // namespace kelo::json
