// The lite list's answer: the scan writes what the tree writes, byte for
// byte, and leaves to the tree every body it cannot vouch for.
#include "desk/imports/pdd_cloud_answer.h"

#include <gtest/gtest.h>

#include <string>

#include "common/testing/json_mutations.h"

namespace kelo::desk {
namespace {

// Folds success and failure into one string, so a single comparison covers both. The "ok " and
// "error " prefixes keep a list from passing for an error message with the same text.
std::string liteOutcome(const Result<std::string>& r) { return r.ok() ? "ok " + *r : "error " + r.status().message(); }

std::string liteBodyWith(const std::string& records) { return R"({"code":0,"data":[)" + records + "]}"; }

// The records go in oldest first and must come out reversed. "舊" has both ids, and its own id
// "123" beats itemId "456". "中" has an empty id, so itemId "789" is used. The third has a number
// for both name and itemId, and each is read as "", yet the record still gets its place in the
// list.
TEST(PddLiteList, AnswersNewestFirstWithTheIdThatWins) {
  const std::string body = liteBodyWith(R"({"name":"舊","id":"123","source":{"itemId":"456"},"images":["x"]},)"
                                        R"({"name":"中","id":"","source":{"platform":"pdd","itemId":"789"}},)"
                                        R"({"name":5,"source":{"itemId":1}})");
  const std::string want = R"([{"name":"","source":{"itemId":""}},{"name":"中","source":{"itemId":"789"}},)"
                           R"({"name":"舊","source":{"itemId":"123"}}])";
  // Stops the test here on a refusal, because the next line dereferences the optional.
  ASSERT_TRUE(liteListByScan(body).has_value());
  EXPECT_EQ(*liteListByScan(body), want);
  EXPECT_EQ(liteOutcome(liteListByTree(body)), "ok " + want);
}

TEST(PddLiteList, TheScanWritesWhatTheTreeWrites) {
  // Every body here must be one the scan accepts. They cover escapes with a surrogate pair and a
  // lone half, raw invalid UTF-8, values of the wrong type, a body with no code or with the code
  // after the data, and text after the closing brace. The values under "other" must be passed over
  // without reaching the answer.
  const std::string bodies[] = {
      liteBodyWith(R"({"name":"a\"b\\c\/d\b\f\n\r\t\u00e9\u4e2d\ud83d\ude00","id":"\u0031\u0032"})"),
      liteBodyWith(R"({"name":"lone \ud800 half","source":{"itemId":"\u00e9"}})"),
      liteBodyWith("{\"name\":\"raw <>& \xE2\x80\xA8 and bad \xFF\xC3 bytes\",\"id\":\"x\\u0000y\"}"),
      liteBodyWith(R"({"name":null,"id":1,"source":{"itemId":"a"}},{"name":1.5,"id":null,"source":{"itemId":2}})"),
      liteBodyWith(
          R"({"name":[],"id":{"x":1},"source":{}},{"name":{"a":"b"},"id":"","source":{"nested":{"itemId":"no"}}})"),
      liteBodyWith(R"({"name":true},{},{"source":{"itemId":"","x":[1,{"y":"z"}]}})"),
      liteBodyWith(R"({"id":"7","other":[-0,1E+2,0.5e-3,12345678901234567890,-9223372036854775809,"s",false,null]})"),
      R"({"data":[{"name":"no code"}]})",
      R"({"error":"","data":[{"name":"code after"}],"code":0,"extra":{"a":[[]]}})",
      " \t\r\n{ \"code\" : 0 , \"data\" : [ { \"name\" : \"b\" , \"id\" : \"1\" } ] } trailing junk",
      R"({"code":0})",
      R"({"code":0,"data":[]})",
      "{\"code\":0,\"data\":[{\"name\":\"鍵\",\"鍵\":\"值\"}]}",
  };
  for (const std::string& body : bodies) {
    std::optional<std::string> scanned = liteListByScan(body);
    ASSERT_TRUE(scanned.has_value()) << body;
    EXPECT_EQ("ok " + *scanned, liteOutcome(liteListByTree(body))) << body;
    // The combined entry point must give the same text too, so a caller cannot tell which of the
    // two readings answered.
    EXPECT_EQ(liteOutcome(liteListAnswer(body)), "ok " + *scanned) << body;
  }
}

TEST(PddLiteList, BodiesTheScanCannotVouchForAreAnsweredByTheTree) {
  // Never closed, so this value is malformed as well as very deep. The 600 paired brackets below
  // are the deep but well-formed counterpart.
  const std::string nested(30000, '[');
  // The scan must refuse all of these: a code that is not a plain integer 0, repeated or escaped
  // forms of the keys it reads, numbers beyond a double's range, broken syntax. The last body is
  // cut after 20 bytes, which is just behind the opening quote of the first record's key.
  const std::string bodies[] = {
      "",
      "   ",
      "<html>",
      "[]",
      "null",
      "\xEF\xBB\xBF" + liteBodyWith(R"({"name":"a"})"),
      R"({"code":7,"error":"账号已过期"})",
      R"({"code":"0","data":[]})",
      R"({"code":0.0,"data":[]})",
      R"({"code":0,"code":3,"data":[]})",
      R"({"code":0,"data":[],"data":[{"name":"a"}]})",
      R"({"code":0,"data":{}})",
      R"({"code":0,"data":"x"})",
      R"({"code":0,"data":null})",
      liteBodyWith(R"(1,{"name":"a"})"),
      liteBodyWith(R"(["x"])"),
      liteBodyWith(R"(null)"),
      liteBodyWith(R"({"name":"a","name":"b"})"),
      liteBodyWith(R"({"name":"a","name":7})"),
      liteBodyWith(R"({"id":"1","id":""})"),
      liteBodyWith(R"({"source":{"itemId":"1"},"source":{}})"),
      liteBodyWith(R"({"source":{"itemId":"1","itemId":"2"}})"),
      liteBodyWith(R"({"source":"x","id":""})"),
      liteBodyWith(R"({"source":[{"itemId":"1"}]})"),
      liteBodyWith(R"({"source":null})"),
      liteBodyWith(R"({"n\u0061me":"escaped key"})"),
      liteBodyWith(R"({"source":{"item\u0049d":"1"}})"),
      R"({"d\u0061ta":[{"name":"a"}]})",
      liteBodyWith(R"({"name":"a","x":[1,]})"),
      liteBodyWith(R"({"name":"a","x":01})"),
      liteBodyWith(R"({"name":"a","x":1e400})"),
      liteBodyWith(R"({"name":"a","x":1e-400})"),
      liteBodyWith(R"({"name":"a","x":"\q"})"),
      liteBodyWith("{\"name\":\"a\tb\"}"),
      liteBodyWith(R"({"name":"a",})"),
      liteBodyWith(R"({"name":"a"} {"name":"b"})"),
      liteBodyWith(R"({"name":"a","x":)" + std::string(600, '[') + std::string(600, ']') + "}"),
      liteBodyWith(R"({"name":"a","x":)" + nested + "}"),
      liteBodyWith(R"({"name":"a"})").substr(0, 20),
  };
  for (const std::string& body : bodies) {
    EXPECT_FALSE(liteListByScan(body).has_value()) << body.substr(0, 200);
    // A refusal is no verdict on the body. Whether the tree lists it or reports an error, the
    // combined answer must be exactly that. Printing only 200 bytes keeps the deeply nested body
    // from flooding the output.
    EXPECT_EQ(liteOutcome(liteListAnswer(body)), liteOutcome(liteListByTree(body))) << body.substr(0, 200);
  }
}

TEST(PddLiteList, MutatedBodiesNeverMakeTheScanDisagree) {
  const std::string seed =
      liteBodyWith(R"({"id":"1","name":"甲\u00e9","source":{"platform":"pdd","itemId":"9","n":[1,-2.5e3,true,null]}},)"
                   R"({"name":"b\"<>&","id":"","source":{"itemId":"8"}},{"source":{"itemId":"7"},"x":{"y":[]}})");
  kelo::testing::JsonMutator mutate(50);
  // Counts the bodies that were really compared. Refused ones are skipped below, so without the
  // final check on this count a scan that refused everything would pass.
  int scanned = 0;
  for (int i = 0; i < 10000; ++i) {
    const std::string body = mutate(seed);
    std::optional<std::string> fast = liteListByScan(body);
    // Refusing is always allowed, even for a body the tree could read. Only an accepted body with
    // a different result is an error.
    if (!fast) continue;
    ++scanned;
    ASSERT_EQ("ok " + *fast, liteOutcome(liteListByTree(body))) << body;
  }
  EXPECT_GT(scanned, 300);  // the mutations reach both readings
}

}  // namespace
}  // namespace kelo::desk
