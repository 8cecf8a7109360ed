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

}  // namespace
}  // namespace kelo::json
