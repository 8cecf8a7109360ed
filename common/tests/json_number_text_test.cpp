// Numbers kept as written through a parse and a write.
#include <gtest/gtest.h>

#include <string>

#include "common/json/json.h"
#include "common/json/number_text.h"

namespace kelo::json {
namespace {

TEST(ParseKeepingNumbers, NumbersAreWrittenBackAsTheyCame) {
  struct Case {
    const char* in;
    const char* out;  // compact, members sorted
  } cases[] = {
      {R"({"p":1.10})", R"({"p":1.10})"},
      {R"({"p":1e2,"q":-0.0})", R"({"p":1e2,"q":-0.0})"},
      {R"({"big":12345678901234567890,"bigger":123456789012345678901234567890})",
       R"({"big":12345678901234567890,"bigger":123456789012345678901234567890})"},
      {R"({"n":[1.50, {"x": 2E-3}], "i": 7})", R"({"i":7,"n":[1.50,{"x":2E-3}]})"},
  };
  for (const Case& c : cases) {
    Result<Value> v = parseKeepingNumbers(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.status().message();
    Result<std::string> written = marshal(*v);
    ASSERT_TRUE(written.ok()) << c.in;
    EXPECT_EQ(*written, c.out) << c.in;
  }
  std::string_view text;
  Result<Value> v = parseKeepingNumbers(R"({"p":1.10,"i":3})");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(numberTextOf((*v)["p"], text));
  EXPECT_EQ(text, "1.10");
  EXPECT_FALSE(numberTextOf((*v)["i"], text));
  // Still one whole document, and out-of-range numbers refused as by parse.
  EXPECT_FALSE(parseKeepingNumbers(R"({"a":1} {"b":2})").ok());
  EXPECT_FALSE(parseKeepingNumbers(R"({"a":1e999})").ok());
}

}  // namespace
}  // namespace kelo::json
