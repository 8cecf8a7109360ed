// The encoding rules of json.h, byte for byte: stored digests depend on them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json/json.h"

namespace kelo::json {
namespace {

// Field order in the output is the order of the f calls, not of the data members, so swapping two
// calls changes the encoded bytes. S is a template parameter, so the same function can serve a
// const and a non-const object.
struct Point {
  int32_t x = 0;
  std::string label;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("x", s.x);
    f("label", s.label);
  }
};

struct Shape {
  std::string name;
  Point origin;
  std::vector<Point> corners;
  // Optional around a list keeps two states apart: without a value it is written as null, with an
  // empty list as [].
  std::optional<std::vector<std::string>> tags;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("origin", s.origin);
    f("corners", s.corners);
    f("tags", s.tags);
  }
};

// Has one member for each kind of emptiness that kOmitEmpty must recognise: false, zero, empty
// text, missing optional, null pointer, empty container, null Value and empty Raw. A default
// Sparse therefore encodes to its point member alone.
struct Sparse {
  bool flag = false;
  int64_t count = 0;
  uint16_t small = 0;
  double ratio = 0;
  std::string text;
  std::optional<int> maybe;
  std::optional<std::vector<int>> maybeList;
  std::shared_ptr<Point> shared;
  std::unique_ptr<std::string> unique;
  std::vector<int> list;
  std::map<std::string, int> map;
  Value any;
  Raw raw;
  Point point;  // a record is never empty
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("flag", s.flag, kOmitEmpty);
    f("count", s.count, kOmitEmpty);
    f("small", s.small, kOmitEmpty);
    f("ratio", s.ratio, kOmitEmpty);
    f("text", s.text, kOmitEmpty);
    f("maybe", s.maybe, kOmitEmpty);
    f("maybeList", s.maybeList, kOmitEmpty);
    f("shared", s.shared, kOmitEmpty);
    f("unique", s.unique, kOmitEmpty);
    f("list", s.list, kOmitEmpty);
    f("map", s.map, kOmitEmpty);
    f("any", s.any, kOmitEmpty);
    f("raw", s.raw, kOmitEmpty);
    // The flag has no effect on a record: a Point with x 0 and an empty label is still written out
    // in full.
    f("point", s.point, kOmitEmpty);
  }
};

struct Measured {
  std::string name;
  double value = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("value", s.value);
  }
};

// The compact form, or "error: <message>".
template <class T>
std::string compact(const T& v) {
  // Folding the error into the returned text lets one string comparison check both successes and
  // refusals, so the table needs no separate column for errors.
  auto r = marshal(v);
  return r.ok() ? *r : "error: " + r.status().message();
}

template <class T>
std::string indented(const T& v) {
  auto r = marshalIndent(v);
  return r.ok() ? *r : "error: " + r.status().message();
}

// Fills the members with values whose contents are often zero themselves: maybe holds 0, unique
// points to an empty text, list holds a single 0. All of them must appear in the output, because
// for an optional or a pointer presence counts and not the value held.
Sparse fullSparse() {
  Sparse s;
  s.flag = true;
  s.count = -1;
  s.small = 7;
  s.ratio = 0.5;
  s.text = "t";
  s.maybe = 0;
  s.maybeList = std::vector<int>{1};
  s.shared = std::make_shared<Point>();
  s.unique = std::make_unique<std::string>("");
  s.list = {0};
  s.map = {{"k", 0}};
  s.any = Value::array();
  s.raw.bytes = R"({"r":1})";
  return s;
}

// The closure hides the C++ type being encoded, so texts, numbers, maps and records fit in one
// table. It also delays the encoding until the test runs.
struct Case {
  const char* name;
  std::function<std::string()> run;
  std::string want;
};

// For texts the rows fix that each byte which is not part of a valid UTF-8 sequence becomes its
// own replacement character EF BF BD. C0 80 thus gives two of them, and an encoded surrogate of
// three bytes gives three.
const std::vector<Case>& cases() {
  // For numbers the rows fix where the form changes: 1e20 is written plainly and 1e21 with an
  // exponent, 0.000001 plainly and 0.0000001 as 1e-7. The digits are the shortest that read back
  // to the same value, padded with zeros, so 2^64 gives 18446744073709552000. A float is shortened
  // as a float: 2^40 gives 1099511600000.
  static const std::vector<Case> kCases = {
      // Texts.
      {"plain text", [] { return compact(std::string("hello")); }, R"("hello")"},
      {"html characters", [] { return compact(std::string("<b>&</b>")); }, R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"line and paragraph separators", [] { return compact(std::string("a\u2028b\u2029c")); }, R"("a\u2028b\u2029c")"},
      {"short escapes", [] { return compact(std::string("\b\f\n\r\t")); }, R"("\b\f\n\r\t")"},
      {"quote and backslash", [] { return compact(std::string("\"\\")); }, R"("\"\\")"},
      {"other controls lower-case hex", [] { return compact(std::string("\x01\x1f\x0b", 3)); },
       R"("\u0001\u001f\u000b")"},
      {"NUL", [] { return compact(std::string("a\0b", 3)); }, R"("a\u0000b")"},
      {"DEL as raw byte", [] { return compact(std::string("\x7f")); }, "\"\x7f\""},
      {"Chinese text as its bytes", [] { return compact(std::string("商品标题")); }, "\"商品标题\""},
      {"four-byte sequence", [] { return compact(std::string("\xF0\x9F\x98\x80")); }, "\"\xF0\x9F\x98\x80\""},
      {"lone 0xFF",
       [] {
         // The literal is split because a hex escape takes in all hex digits that follow; written
         // together, the b would become part of \xFF.
         return compact(
             std::string("a\xFF"
                         "b"));
       },
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"two invalid bytes, two replacements", [] { return compact(std::string("\xC0\x80")); },
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"truncated sequence in the middle",
       [] {
         // E4 announces three bytes and B8 is a valid second one, but x cannot be the third. Both
         // bytes are replaced one by one, and x is kept rather than swallowed.
         return compact(
             std::string("\xE4\xB8"
                         "x"));
       },
       "\"\xEF\xBF\xBD\xEF\xBF\xBD"
       "x\""},
      {"truncated sequence at the end", [] { return compact(std::string("ok\xE4\xB8")); },
       "\"ok\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"encoded surrogate is invalid", [] { return compact(std::string("\xED\xA0\x80")); },
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong form is invalid", [] { return compact(std::string("\xE0\x80\xAF")); },
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"above U+10FFFF is invalid", [] { return compact(std::string("\xF4\x90\x80\x80")); },
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"keys are escaped too",
       [] {
         return compact(std::map<std::string, int>{{"<k>", 1}});
       },
       R"({"\u003ck\u003e":1})"},

      // Numbers.
      {"1e21", [] { return compact(1e21); }, "1e+21"},
      {"1e20 plain", [] { return compact(1e20); }, "100000000000000000000"},
      {"0.000001 plain", [] { return compact(0.000001); }, "0.000001"},
      {"0.0000001", [] { return compact(0.0000001); }, "1e-7"},
      {"2.5e-7", [] { return compact(2.5e-7); }, "2.5e-7"},
      {"1e-100", [] { return compact(1e-100); }, "1e-100"},
      {"-1.5e300", [] { return compact(-1.5e300); }, "-1.5e+300"},
      {"2^64 padded with zeros", [] { return compact(18446744073709551616.0); }, "18446744073709552000"},
      {"large integer-valued double", [] { return compact(123456789012345678.0); }, "123456789012345680"},
      {"largest plain", [] { return compact(999999999999999868928.0); }, "999999999999999900000"},
      {"small plain", [] { return compact(-0.0000012345678901234567); }, "-0.0000012345678901234567"},
      {"float 2^40", [] { return compact(1099511627776.0f); }, "1099511600000"},
      {"100.0", [] { return compact(100.0); }, "100"},
      {"0.0", [] { return compact(0.0); }, "0"},
      {"-0.0", [] { return compact(-0.0); }, "-0"},
      {"199.9", [] { return compact(199.9); }, "199.9"},
      {"0.1+0.2", [] { return compact(0.1 + 0.2); }, "0.30000000000000004"},
      {"float shortest", [] { return compact(0.1f); }, "0.1"},
      {"float 1e21", [] { return compact(1e21f); }, "1e+21"},
      {"int64 min", [] { return compact(std::numeric_limits<int64_t>::min()); }, "-9223372036854775808"},
      {"uint64 max", [] { return compact(std::numeric_limits<uint64_t>::max()); }, "18446744073709551615"},
      {"int8", [] { return compact(int8_t{-128}); }, "-128"},
      {"booleans",
       [] {
         // The elements of vector<bool> are proxy objects rather than plain bool references, so
         // the list encoding must handle them too.
         return compact(std::vector<bool>{true, false});
       },
       "[true,false]"},
      {"NaN refused", [] { return compact(std::nan("")); }, "error: json: unsupported value: NaN"},
      {"+Inf refused", [] { return compact(HUGE_VAL); }, "error: json: unsupported value: +Inf"},
      {"-Inf float refused", [] { return compact(-HUGE_VALF); }, "error: json: unsupported value: -Inf"},
      {"Inf inside a record refused",
       [] {
         // The refusal surfaces from inside the record with the same message as for a bare number,
         // and the name already written is not returned.
         return compact(Measured{"m", HUGE_VAL});
       },
       "error: json: unsupported value: +Inf"},

      // Maps and lists.
      {"map keys by bytes",
       [] {
         // Upper case sorts first because B is 0x42 and a is 0x61.
         return compact(std::map<std::string, int>{{"b", 1}, {"a", 2}, {"B", 3}});
       },
       R"({"B":3,"a":2,"b":1})"},
      {"unordered map keys by bytes",
       [] {
         // Iteration order of an unordered map is unspecified, so the keys have to be sorted for
         // the output to be stable. The é begins with byte 0xC3 in UTF-8 and comes after the ASCII
         // keys, which holds only if bytes compare as unsigned.
         return compact(std::unordered_map<std::string, int>{{"b", 1}, {"a", 2}, {"B", 3}, {"é", 4}});
       },
       "{\"B\":3,\"a\":2,\"b\":1,\"é\":4}"},
      {"empty list", [] { return compact(std::vector<int>{}); }, "[]"},
      {"empty map", [] { return compact(std::map<std::string, int>{}); }, "{}"},
      {"missing optional list is null", [] { return compact(Shape{}); },
       R"({"name":"","origin":{"x":0,"label":""},"corners":[],"tags":null})"},
      {"present empty optional list is []",
       [] {
         Shape s;
         // Gives the optional an empty list to hold, which is different from leaving it without a
         // value as in the row before.
         s.tags.emplace();
         return compact(s);
       },
       R"({"name":"","origin":{"x":0,"label":""},"corners":[],"tags":[]})"},
      {"null pointers",
       [] {
         return compact(std::vector<std::shared_ptr<int>>{nullptr, std::make_shared<int>(3)});
       },
       "[null,3]"},

      // Records.
      {"nested records in declared order",
       [] {
         // Record members keep their declared order, so origin comes before corners; map keys
         // would be sorted instead.
         return compact(Shape{"tri", {1, "o"}, {{2, "a"}, {3, "b"}}, std::vector<std::string>{"x"}});
       },
       R"({"name":"tri","origin":{"x":1,"label":"o"},"corners":[{"x":2,"label":"a"},{"x":3,"label":"b"}],"tags":["x"]})"},
      {"omitEmpty members dropped", [] { return compact(Sparse{}); }, R"({"point":{"x":0,"label":""}})"},
      {"omitEmpty: present-but-empty optional list dropped",
       [] {
         Sparse s;
         // With kOmitEmpty an optional that holds an empty list is dropped just like a missing
         // one, although Shape, without the flag, writes [].
         s.maybeList.emplace();
         return compact(s);
       },
       R"({"point":{"x":0,"label":""}})"},
      {"omitEmpty members kept when set", [] { return compact(fullSparse()); },
       R"({"flag":true,"count":-1,"small":7,"ratio":0.5,"text":"t","maybe":0,"maybeList":[1],)"
       R"("shared":{"x":0,"label":""},"unique":"","list":[0],"map":{"k":0},"any":[],"raw":{"r":1},)"
       R"("point":{"x":0,"label":""}})"},

      // Value and Raw.
      {"Value by our rules",
       [] {
         // Covers several rules at once: keys are sorted by bytes, a null member is kept, 1.0
         // loses its fraction, and 18446744073709551615 survives exactly. Had that last number
         // passed through a double, it would come out as 18446744073709552000.
         Value v = Value::parse(R"({"z":1,"a":[1.0,-2,18446744073709551615,"<"],"M":null,"t":true})");
         return compact(v);
       },
       R"({"M":null,"a":[1,-2,18446744073709551615,"\u003c"],"t":true,"z":1})"},
      {"Value floats", [] { return compact(Value::parse("[1.5,3,2.5e-7,1e21]")); }, "[1.5,3,2.5e-7,1e+21]"},
      {"empty Raw is null", [] { return compact(Raw{}); }, "null"},

      // Indented form.
      {"indented nested value",
       [] {
         // The tags list is present but empty, so it stays on one line as [] even in the indented
         // form.
         return indented(Shape{"tri", {1, "o"}, {{2, "a"}}, std::vector<std::string>{}});
       },
       "{\n"
       "  \"name\": \"tri\",\n"
       "  \"origin\": {\n"
       "    \"x\": 1,\n"
       "    \"label\": \"o\"\n"
       "  },\n"
       "  \"corners\": [\n"
       "    {\n"
       "      \"x\": 2,\n"
       "      \"label\": \"a\"\n"
       "    }\n"
       "  ],\n"
       "  \"tags\": []\n"
       "}"},
      {"indented empty containers", [] { return indented(Value::parse(R"({"a":{},"b":[]})")); },
       "{\n  \"a\": {},\n  \"b\": []\n}"},
      {"indented list of numbers",
       [] {
         return indented(std::vector<int>{1, 2});
       },
       "[\n  1,\n  2\n]"},
      {"indented scalar", [] { return indented(1); }, "1"},
  };
  return kCases;
}

class WriterCase : public ::testing::TestWithParam<Case> {};

TEST_P(WriterCase, EncodesExactly) { EXPECT_EQ(GetParam().run(), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Table, WriterCase, ::testing::ValuesIn(cases()), [](const auto& info) {
  std::string n;
  // gtest accepts only letters, digits and underscores in these names, so "-0.0" becomes "_0_0".
  // Names that differ only in punctuation would collide, and gtest refuses duplicates. The cast is
  // needed because isalnum is undefined for negative char values.
  for (char c : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
});

// An empty result can stand for failure without ambiguity, because an empty text would still
// encode to two quotes.
TEST(Writer, MarshalOrEmptyIsEmptyOnFailure) {
  EXPECT_EQ(marshalOrEmpty(std::nan("")), "");
  EXPECT_EQ(marshalOrEmpty(std::string("x")), "\"x\"");
}

// A refused number leaves neither a value nor a stray comma behind: 1, NaN, 2 gives [1,2]. The
// output therefore looks complete, and status() is the only sign that something was dropped.
TEST(Writer, NonFiniteLeavesStructureUsable) {
  std::string out;
  Writer w(out);
  w.beginArray();
  w.integer(1);
  w.number(std::nan(""));
  w.integer(2);
  w.endArray();
  EXPECT_FALSE(w.status().ok());
  EXPECT_EQ(w.status().code(), Code::kInvalid);
  EXPECT_EQ(out, "[1,2]");
}

TEST(Writer, AppendsToTheString) {
  // The text already there must survive, so the writer may append but not clear.
  std::string out = "x=";
  {
    Writer w(out);
    w.string("y");
  }
  EXPECT_EQ(out, "x=\"y\"");
}

class RecordingSink : public Sink {
 public:
  // Keeps the size of each call and a copy of the bytes, so a test can check both how the output
  // was cut and that it joins up again.
  void write(std::string_view bytes) override {
    chunks.push_back(bytes.size());
    text.append(bytes);
  }
  std::vector<size_t> chunks;
  std::string text;
};

TEST(Writer, SinkGetsChunksNoLargerThanTheChunkSize) {
  std::vector<Shape> big;
  // Each record takes more than 100 bytes, so 2000 of them exceed 200,000 bytes and need more than
  // 200 chunks of 1000, well above the 100 checked below.
  for (int i = 0; i < 2000; ++i)
    big.push_back(Shape{"形状 " + std::to_string(i), {i, "<o>"}, {{i, "a"}, {i + 1, "b"}}, std::nullopt});
  big.back().name = std::string(5000, 'n');  // one text longer than a chunk
  for (bool indent : {false, true}) {
    constexpr size_t kChunk = 1000;
    RecordingSink sink;
    {
      // The scope ends the writer before the sink is examined. The test makes no flush call of its
      // own, so the tail must have been handed over by then.
      Writer w(sink, indent, kChunk);
      encode(w, big);
      EXPECT_TRUE(w.status().ok());
    }
    ASSERT_GT(sink.chunks.size(), 100u);
    for (size_t n : sink.chunks) {
      // The 5000-byte name would break this limit if long texts were passed through whole instead
      // of being cut.
      EXPECT_LE(n, kChunk);
      EXPECT_GT(n, 0u);
    }
    // Cutting into chunks must not change a single byte compared with the one-string functions, in
    // either form.
    EXPECT_EQ(sink.text, indent ? *marshalIndent(big) : *marshal(big));
  }
}

// Output stays buffered until flush, which may come in the middle of an open array. The second
// flush hands over only what is new, the closing bracket; otherwise the sink would hold [1[1].
TEST(Writer, FlushHandsOverWhatIsBuffered) {
  RecordingSink sink;
  Writer w(sink);
  w.beginArray();
  w.integer(1);
  EXPECT_TRUE(sink.text.empty());
  w.flush();
  EXPECT_EQ(sink.text, "[1");
  w.endArray();
  w.flush();
  EXPECT_EQ(sink.text, "[1]");
}

}  // namespace
}  // namespace kelo::json
