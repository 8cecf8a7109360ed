// Decoding straight from the text: what it decodes equals decode(parse()) of
// the same text, and what it refuses is left to them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json/json.h"
#include "common/json/scan_decode.h"
#include "common/testing/json_mutations.h"

namespace kelo::json::scan_decode_test {
namespace {

// A member with its own reading: only an object with "v" is one.
struct Own {
  std::string v;
};
// The added "!" leaves a mark that this function ran: {"v":"o"} must come out as "o!", so a
// reading that filled v by any other path would show. A value that is not an object, lacks "v" or
// holds a non-string there gives kCorrupt.
Status fromJson(const Value& j, Own& out, const DecodeOptions&) {
  if (!j.is_object() || !j.contains("v") || !j["v"].is_string()) return Status(Code::kCorrupt, "no v");
  out.v = j["v"].get<std::string>() + "!";
  return Status::OK();
}
// Writes a bare string where fromJson wants an object, so the output does not read back; it serves
// only to compare two records as text.
void toJson(Writer& w, const Own& o) { w.string(o.v); }

struct Inner {
  std::string name;
  // The nonzero default makes an absent "n" visible, as in "shared":{"name":"sh"}: a reading that
  // reset it to 0 would differ from one that kept 7.
  int64_t n = 7;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("n", s.n);
  }
};

struct Rec {
  std::string id;
  std::string text = "kept when null";
  int64_t big = 0;
  int32_t small = 0;
  uint32_t count = 0;
  double price = 0;
  bool on = false;
  std::vector<std::string> images;
  std::vector<bool> flags;
  std::optional<std::vector<int64_t>> tiers;
  std::map<std::string, std::string> attrs;
  std::unordered_map<std::string, int64_t> counts;
  Inner inner;
  std::shared_ptr<Inner> shared;
  std::optional<Inner> maybe;
  std::optional<Own> own;
  Value any;
  Raw raw;
  std::string twice;
  std::string twiceToo;  // under the same key: the first declared one takes it
  // The order of these calls matters to the tests. The scan is expected to take members only in
  // this order, absent ones skipped: "flags" then "attrs" is taken, "attrs" then "flags" is
  // refused. Moving a line changes verdicts in the case table and can make kFull itself refused.
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("text", s.text);
    f("big", s.big);
    f("small", s.small);
    f("count", s.count);
    f("price", s.price);
    f("on", s.on, kOmitEmpty);
    f("images", s.images);
    f("flags", s.flags, kOmitEmpty);
    f("tiers", s.tiers, kOmitEmpty);
    f("attrs", s.attrs);
    f("counts", s.counts, kOmitEmpty);
    f("inner", s.inner);
    f("shared", s.shared, kOmitEmpty);
    f("maybe", s.maybe, kOmitEmpty);
    f("own", s.own, kOmitEmpty);
    f("any", s.any, kOmitEmpty);
    f("raw", s.raw, kOmitEmpty);
    f("twice", s.twice);
    f("twice", s.twiceToo);
  }
};

// Both readings of doc. Answers whether the scan took it; when it did, the
// whole reading must have succeeded with the same record.
bool readsAlike(const std::string& doc, std::string& why) {
  Rec fast;
  const bool took = decodeScanned(doc, fast);
  // A refusal leaves why empty and never consults the reader, so callers must check the returned
  // verdict to notice a document that should have been taken.
  if (!took) return false;
  Rec slow;
  Result<Value> v = parse(doc);
  Status st = v.ok() ? decode(*v, slow) : v.status();
  if (!st.ok()) {
    why = "the scan took what the reader refuses: " + st.message();
    return true;
  }
  // Records are compared through their marshalled text, which also covers the nested, shared and
  // optional members without an equality operator for Rec.
  if (marshalOrEmpty(fast) != marshalOrEmpty(slow)) why = marshalOrEmpty(fast) + "\n  vs\n" + marshalOrEmpty(slow);
  return true;
}

const char kFull[] =
    R"({"id":"p1","text":"中文 \"q\" \\ \/ \b\f\n\r\t \u00e9\u4e2d\ud83d\ude00 \u2028 \u0000 end","big":-9223372036854775808,)"
    R"("small":-2147483648,"count":4294967295,"price":1e-7,"on":true,"images":["a","", "\u00e9"],)"
    R"("flags":[true,false,null],"tiers":[1,2,3],"attrs":{"k":"v","z":"1","k":"last"},"counts":{"a":1},)"
    R"("inner":{"name":"in","n":3},"shared":{"name":"sh"},"maybe":{"n":9},"own":{"v":"o"},)"
    R"("any":{"b":[1,2.5,"x"],"a":null},"raw":[ 1 , {"x" : 2} ],"twice":"first"})";

// A false verdict does not mean bad JSON: swapped, repeated or unknown members are well formed and
// still refused. Number cases sit on the limits: for "big", 9223372036854775807 is taken and
// 9223372036854775808 is not.
TEST(JsonScanDecode, RecordsItTakesReadAsTheReaderReadsThem) {
  struct Case {
    std::string doc;
    bool taken;
  } cases[] = {
      {kFull, true},
      {R"({})", true},
      {R"(  {"id":"x"}  )", true},
      {R"({"id":"x","text":null,"images":null,"tiers":null,"shared":null,"maybe":null,"own":null})", true},
      {R"({"big":0,"price":-0})", true},
      {R"({"price":-0.0})", true},
      {R"({"price":18446744073709551615})", true},
      {R"({"price":123456789012345678901234567890})", true},
      {R"({"big":9223372036854775807,"price":0.1})", true},
      {R"({"price":2.5E+3})", true},
      {R"({"images":[],"flags":[],"attrs":{}})", true},
      {R"({"images":[],"attrs":{},"flags":[]})", false},
      {R"({"inner":{}})", true},
      {R"({"inner":{"n":1,"name":"out of order"}})", false},
      {R"({"text":"b","id":"a"})", false},
      {R"({"id":"a","id":"b"})", false},
      {R"({"ID":"a"})", false},
      {R"({"\u0069d":"a"})", false},
      {R"({"id":"a","unknown":1})", false},
      {R"({"id":1})", false},
      {R"({"big":1.0})", false},
      {R"({"big":1e2})", false},
      {R"({"big":9223372036854775808})", false},
      {R"({"small":2147483648})", false},
      {R"({"count":-1})", false},
      {R"({"on":1})", false},
      {R"({"images":"a"})", false},
      {R"({"own":{"w":1}})", false},
      {R"({"text":"\ud800 lone"})", false},
      {R"({"text":"\udc00 lone"})", false},
      {"{\"text\":\"bad \xFF byte\"}", false},
      {"{\"text\":\"\xED\xA0\x80 surrogate bytes\"}", false},
      {"\xEF\xBB\xBF{}", false},
      {R"({"id":"a"} {})", false},
      {R"({"id":"a"},)", false},
      {R"([])", false},
      {R"(null)", true},
      {R"({"price":1e400})", false},
      {R"({"id":"a")", false},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(readsAlike(c.doc, why), c.taken) << c.doc;
    EXPECT_EQ(why, "") << c.doc;
  }
}

// Checks concrete values, since readsAlike would also pass if both readings were wrong in the same
// way.
TEST(JsonScanDecode, RepeatedMapKeysOwnReadingsAndSharedKeysReadAsTheReaderHasThem) {
  Rec r;
  ASSERT_TRUE(decodeScanned(kFull, r));
  EXPECT_EQ(r.attrs, (std::map<std::string, std::string>{{"k", "last"}, {"z", "1"}}));
  EXPECT_EQ(r.twice, "first");
  EXPECT_EQ(r.twiceToo, "");
  ASSERT_TRUE(r.own);
  EXPECT_EQ(r.own->v, "o!");
  // The explicit length 5 is needed: built from the literal alone, the expected string would stop
  // at the leading NUL and be empty.
  EXPECT_EQ(r.text.substr(r.text.size() - 5), std::string("\0 end", 5));
}

TEST(JsonScanDecode, MutatedRecordsEitherReadAsTheReaderReadsThemOrAreLeftToIt) {
  kelo::testing::JsonMutator mutate(20261218);
  // Counts the taken documents, because a scan that refused everything would leave why empty in
  // all 20000 rounds and pass the loop unnoticed.
  int taken = 0;
  for (int i = 0; i < 20000; ++i) {
    // Each round starts from kFull again, so changes do not pile up from one document to the next.
    const std::string doc = mutate(kFull);
    std::string why;
    taken += readsAlike(doc, why);
    ASSERT_EQ(why, "") << doc;
  }
  EXPECT_GT(taken, 1000);  // the mutations reach both verdicts
}

}  // namespace
}  // namespace kelo::json::scan_decode_test
