// The checking scan: what it passes over, the reader reads to the same values;
// what it refuses includes everything the reader refuses.
#include <gtest/gtest.h>

#include <string>

#include "common/json/json.h"
#include "common/json/scan.h"
#include "common/testing/json_mutations.h"

namespace kelo::json {
namespace {

// The scan's verdict on doc's first value, checked against the reader: a
// value it passes over parses, and its bytes read as the whole does.
bool scanAgrees(const std::string& doc, bool& accepted) {
  Scanner s(doc);
  std::string_view raw;
  accepted = s.skip(&raw);
  if (!accepted) return true;
  Result<Value> whole = parse(doc, ParseMode::kFirstValue);
  Result<Value> part = parse(raw);
  return whole.ok() && part.ok() && *whole == *part;
}

TEST(JsonScan, PassesOverWhatTheReaderReadsAndRefusesWhatItRefuses) {
  struct Case {
    std::string doc;
    bool accepted;
  } cases[] = {
      {R"({"a":[1,-0,0.5,1E+2,-2e-3,12345678901234567890,true,false,null,"x",{},[]]})", true},
      {" \t\r\n[ { \"a\" : \"b\" } , [ ] ] trailing junk", true},
      {R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", true},
      {R"("\ud800 lone surrogate")", true},  // the reader makes it U+FFFD
      {"\"bad \xFF\xC3 bytes\"", true},      // the same
      {"123abc", true},                      // only the first value counts
      {"[1,2", false},
      {"[1,]", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({1:1})", false},
      {"[01]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[-]", false},
      {"[+1]", false},
      {"[1e]", false},
      {"[tru]", false},
      {"[nul]", false},
      {R"(["\x"])", false},
      {R"(["\u12G4"])", false},
      {"[\"tab\there\"]", false},
      {"[\"unterminated]", false},
      {"[1e400]", false},
      {"[-1e400]", false},
      {"[" + std::string(400, '9') + "]", false},
      {"\xEF\xBB\xBF[1]", false},  // left to the reader
      {"[1e-400]", false},         // the reader takes it as 0; the scan cannot tell
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases) {
    bool accepted = false;
    EXPECT_TRUE(scanAgrees(c.doc, accepted)) << c.doc;
    EXPECT_EQ(accepted, c.accepted) << c.doc;
  }
}

TEST(JsonScan, NestingBeyondItsDepthIsRefused) {
  const std::string shallow = std::string(kScanDepth, '[') + std::string(kScanDepth, ']');
  const std::string deep = "[" + shallow + "]";
  EXPECT_TRUE(Scanner(shallow).skip());
  EXPECT_FALSE(Scanner(deep).skip());
  EXPECT_TRUE(parse(deep).ok());
}

TEST(JsonScan, TextsDecodeAsTheReaderReadsThem) {
  for (std::string doc : {R"("plain")", R"("a\"b\\c\/\n\u00e9\u4e2d\ud83d\ude00")", R"("\ud800x\udc00")",
                          "\"raw \xE4\xB8\xAD and bad \xFF\"", R"("")"}) {
    Scanner s(doc);
    TextSpan t;
    ASSERT_TRUE(s.text(t)) << doc;
    std::optional<std::string> got = s.decoded(t);
    Result<Value> want = parse(doc);
    ASSERT_TRUE(got && want.ok()) << doc;
    EXPECT_EQ(*got, want->get<std::string>()) << doc;
  }
  TextSpan t;
  EXPECT_FALSE(Scanner("12").text(t));
}

TEST(JsonScan, MutatedTextsNeverPassTheScanAloneOrReadOtherwise) {
  const std::string seeds[] = {
      R"({"a":[1,-2.5e3,true,null,"x\"y",{"b":{}}],"c":"\u00e9\ud83d\ude00","d":0})",
      R"([{"name":"甲","id":"1","source":{"itemId":"9"}},[],"",-0.0,1E5])",
  };
  kelo::testing::JsonMutator mutate(20261217);
  int accepted = 0;
  for (const std::string& seed : seeds)
    for (int i = 0; i < 5000; ++i) {
      const std::string doc = mutate(seed);
      bool ok = false;
      ASSERT_TRUE(scanAgrees(doc, ok)) << doc;
      accepted += ok;
    }
  EXPECT_GT(accepted, 250);  // the mutations reach both verdicts
}

}  // namespace
}  // namespace kelo::json
