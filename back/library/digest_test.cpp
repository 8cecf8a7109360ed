// Content digests: the exact encoding that stored keys depend on, and its hash.
#include "back/library/digest.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "back/library/product.h"
#include "common/base/hash.h"

namespace kelo {
namespace {

using Texts = std::optional<std::vector<std::string>>;

// The compact encoding that riskDigest hashes.
template <class T>
std::string encoding(const T& v) {
  // Goes through json::marshal, while riskDigest drives its own json::Writer, so the tests that
  // check both the text and the digest also hold the two ways of encoding to the same bytes.
  auto r = json::marshal(v);
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. A failed
  // encoding is recorded here and the empty text goes on to the caller's comparison.
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? *r : std::string();
}

// The length is checked first, so an empty digest fails instead of passing a loop that has nothing
// to look at. Capital A to F fail too.
bool isLowerHex64(const std::string& d) {
  if (d.size() != 64) return false;
  for (char c : d)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The digests are written out rather than computed with sha256Hex, so a change in the hash itself
// shows here as well. The two rows differ only in the third item: an empty list gives [] and a
// missing one null, which must lead to different keys.
TEST(DigestTest, MissingAndEmptyListsGiveTheKnownDigests) {
  struct Case {
    Texts third;
    const char* encoded;
    const char* digest;
  } cases[] = {
      {std::vector<std::string>{}, R"(["a",null,[]])",
       "7309aa866a42d924f3d7a7ad8d25a19c0345d40203b2679df4ea699b28e035fb"},
      {std::nullopt, R"(["a",null,null])", "3f1790503780c039ead659490b2bec39fc5c7bd64e53aba2d5159729499aa328"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    // Encodes as null, the second item of both rows.
    const std::optional<std::string> missing;
    // Typed items, a dynamic value and a parsed document must all agree.
    EXPECT_EQ(riskDigestOfList(std::string("a"), missing, c.third), c.digest);
    json::Value v = json::Value::array({"a", nullptr});
    // Pushed apart from the first two items because its kind depends on the row: an empty array,
    // or a default Value, which encodes as null.
    v.push_back(c.third ? json::Value::array() : json::Value());
    EXPECT_EQ(encoding(v), c.encoded);
    EXPECT_EQ(riskDigest(v), c.digest);
    auto parsed = json::parse(c.encoded);
    // Stops the test before the failed result would be dereferenced below.
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(riskDigest(*parsed), c.digest);
  }
}

TEST(DigestTest, EncodingTable) {
  struct Case {
    const char* name;
    json::Value value;
    std::string want;
  } cases[] = {
      {"html characters", "<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"line separators", "a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"short escapes", "\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
      {"other controls", std::string("\x01\x1f", 2) + std::string(1, '\0'), R"("\u0001\u001f\u0000")"},
      {"DEL and non-ASCII raw", "\x7f中文é", "\"\x7f中文é\""},
      {"lone invalid byte",
       "a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"two invalid bytes", "\xff\xfe", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"truncated sequence", "\xe4\xb8", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"1e21", 1e21, "1e+21"},
      {"1e-6 plain", 0.000001, "0.000001"},
      {"1e-7 exponent", 0.0000001, "1e-7"},
      {"2.5e-7", 2.5e-7, "2.5e-7"},
      {"1e-10", 1e-10, "1e-10"},
      {"100 as float", 100.0, "100"},
      {"199.9", 199.9, "199.9"},
      {"zero float", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"negative integer", -42, "-42"},
      {"large unsigned", uint64_t{18446744073709551615u}, "18446744073709551615"},
      {"booleans", json::Value::array({true, false}), "[true,false]"},
      {"map sorted by bytes", json::Value::object({{"b", "1"}, {"a", "2"}, {"B", "3"}}),
       R"({"B":"3","a":"2","b":"1"})"},
      {"empty map", json::Value::object(), "{}"},
      {"nested", json::Value::array({json::Value::array(), json::Value::object(), nullptr}), "[[],{},null]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as text first, since a failure here shows which characters differ, where a digest
    // mismatch shows only two unlike hashes.
    EXPECT_EQ(encoding(c.value), c.want);
    EXPECT_EQ(riskDigest(c.value), sha256Hex(c.want));
  }
}

// An unordered_map iterates in no fixed order, so equal maps digest alike only if the encoder
// sorts their keys.
TEST(DigestTest, MapsDigestTheSameWhateverTheFillingOrder) {
  std::unordered_map<std::string, std::string> forward, backward;
  std::map<std::string, std::string> ordered;
  // The keys test the sort: an empty one, capital against small letters, one that is the start of
  // another ("a" and "a\x01"), and one beyond ASCII.
  const std::vector<std::pair<std::string, std::string>> items = {{"b", "1"},     {"a", "2"},     {"B", "3"},
                                                                  {"颜色", "红"}, {"a\x01", "x"}, {"", "empty"}};
  for (const auto& [k, v] : items) forward[k] = v, ordered[k] = v;
  // Filled from the last item to the first, so that the two hash maps may iterate differently
  // although they hold the same pairs.
  for (auto it = items.rbegin(); it != items.rend(); ++it) backward[it->first] = it->second;
  // Byte order: the empty key, B (0x42), a (0x61), a with 0x01 after it, b, then the non-ASCII
  // key, whose first UTF-8 byte is above them all.
  EXPECT_EQ(encoding(ordered), R"({"":"empty","B":"3","a":"2","a\u0001":"x","b":"1","颜色":"红"})");
  EXPECT_EQ(riskDigest(forward), riskDigest(ordered));
  EXPECT_EQ(riskDigest(backward), riskDigest(ordered));
}

TEST(DigestTest, DigestsAreLowerCaseHexOf64) {
  // riskDigestOfList without items still writes its brackets, so it hashes [] and not the empty
  // text.
  const std::vector<std::string> digests = {riskDigest(json::Value()), riskDigest(std::string()),
                                            riskDigest(std::vector<int>{1, 2, 3}), riskDigestOfList()};
  for (const std::string& d : digests) EXPECT_TRUE(isLowerHex64(d)) << d;
  EXPECT_EQ(riskDigest(json::Value()), sha256Hex("null"));
  EXPECT_EQ(riskDigestOfList(), sha256Hex("[]"));
  // Rules out a digest that ignores its input, which the shape check above would let pass.
  EXPECT_NE(riskDigest(std::string("a")), riskDigest(std::string("b")));
}

// A valid 1 comes before the bad number in both calls, so some text may already be written when
// the writer fails. The digest must be that of no bytes at all, not of the part before the
// failure.
TEST(DigestTest, NonFiniteNumbersGiveTheDigestOfNothing) {
  EXPECT_EQ(riskDigest(std::vector<double>{1, std::numeric_limits<double>::quiet_NaN()}), sha256Hex(""));
  EXPECT_EQ(riskDigestOfList(1, std::numeric_limits<double>::infinity()), sha256Hex(""));
}

TEST(DigestTest, RecordsInsideDigests) {
  // The three texts left empty are omitted from the encoding, but revision is written even when it
  // is 0.
  CloudRisk bare{.key = "k1", .state = "pass"};
  CloudRisk full{.key = "k2", .state = "blocked", .word = "刀", .reason = "r", .evidence = "e<", .revision = 7};
  ModelEvidence noTiers{.Image = "http://i/1.jpg"};
  // Differs from the model without tiers: an empty list stays [] and a missing one is null, so the
  // two give different content keys. The empty Image is written as well.
  ModelEvidence emptyTiers{.Image = "", .TierIndex = std::vector<int64_t>{}};
  ModelEvidence tiers{.Image = "x", .TierIndex = std::vector<int64_t>{0, 2}};
  // A missing beforeEdit is left out altogether, whereas missing fields are written as null, as
  // the empty review shows.
  SourceReview noneBefore{.fields = {{"title", "a"}}};
  SourceReview empty;
  SourceReview both{.beforeEdit = {{"title", "old"}}, .fields = {{"sourceCategory", "c"}}};
  // Each row holds text already encoded, so that records of different types fit in one table.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"cloudRisk empty texts, revision 0", encoding(bare), R"({"key":"k1","state":"pass","revision":0})"},
      {"cloudRisk full", encoding(full),
       R"({"key":"k2","state":"blocked","word":"刀","reason":"r","evidence":"e\u003c","revision":7})"},
      {"modelEvidence without tiers", encoding(noTiers), R"({"Image":"http://i/1.jpg","TierIndex":null})"},
      {"modelEvidence empty tiers", encoding(emptyTiers), R"({"Image":"","TierIndex":[]})"},
      {"modelEvidence tiers", encoding(tiers), R"({"Image":"x","TierIndex":[0,2]})"},
      {"riskField", encoding(RiskField{"title", "t"}), R"({"field":"title","text":"t"})"},
      {"sourceReview without beforeEdit", encoding(noneBefore), R"({"fields":[{"field":"title","text":"a"}]})"},
      {"sourceReview empty", encoding(empty), R"({"fields":null})"},
      {"sourceReview both", encoding(both),
       R"({"beforeEdit":[{"field":"title","text":"old"}],"fields":[{"field":"sourceCategory","text":"c"}]})"},
      {"token-shaped list, no verdict", encoding(json::Value::array({"abc", nullptr})), R"(["abc",null])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // A verdict reference inside a list: missing is null, present is the record.
  const CloudRiskRef none;
  // A copy of bare, so inside the list it must encode exactly as in the first row of the table.
  const CloudRiskRef some = std::make_shared<const CloudRisk>(bare);
  EXPECT_EQ(riskDigestOfList(std::string("abc"), none), sha256Hex(R"(["abc",null])"));
  EXPECT_EQ(riskDigestOfList(std::string("abc"), some),
            sha256Hex(R"(["abc",{"key":"k1","state":"pass","revision":0}])"));
}

TEST(DigestTest, ProductSubRecordsInDigestForm) {
  // Empty images are omitted, but missing options are written as null.
  Variation v{.name = "颜色", .options = std::vector<std::string>{"红", "蓝"}};
  Variation withImages{.name = "n", .options = std::nullopt, .images = {"i1", ""}};
  // An empty tierIndex is omitted here, unlike TierIndex in ModelEvidence, which keeps it as [].
  // The two must not be made alike, as either change would alter digests.
  Model m{.name = "红", .price = 12.5, .stock = 3, .sku = "S", .image = "", .tierIndex = std::vector<int64_t>{}};
  // Zero price and stock and empty texts are still written; of a model's fields here, only
  // tierIndex depends on its content.
  Model tiered{.name = "", .price = 0, .stock = 0, .sku = "", .image = "i", .tierIndex = std::vector<int64_t>{1}};
  // Nothing is omitted from attributes: in the default value the texts are "" and the missing path
  // and attrs are null. The attrs given as z, A come out as A, z.
  Attributes a{.categoryId = "100",
               .categoryName = "n",
               .categoryPath = std::vector<std::string>{"root", "leaf"},
               .brand = "",
               .condition = "used",
               .attrs = std::map<std::string, std::string>{{"z", "1"}, {"A", "2"}}};
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"variation, images omitted", encoding(v), R"({"name":"颜色","options":["红","蓝"]})"},
      {"variation, missing options", encoding(withImages), R"({"name":"n","options":null,"images":["i1",""]})"},
      {"model, empty tierIndex omitted", encoding(m), R"({"name":"红","price":12.5,"stock":3,"sku":"S","image":""})"},
      {"model with tierIndex", encoding(tiered),
       R"({"name":"","price":0,"stock":0,"sku":"","image":"i","tierIndex":[1]})"},
      {"attributes", encoding(a),
       R"({"categoryId":"100","categoryName":"n","categoryPath":["root","leaf"],"brand":"","condition":"used","attrs":{"A":"2","z":"1"}})"},
      {"attributes empty", encoding(Attributes{}),
       R"({"categoryId":"","categoryName":"","categoryPath":null,"brand":"","condition":"","attrs":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the exact text, so a renamed, reordered or newly written field fails here before it
    // can change a digest.
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace kelo
