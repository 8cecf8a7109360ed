// Reading: parse modes, refusals, and the lenient/strict mapping onto records.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json/json.h"

namespace kelo::json {
namespace test_types {

// A type with its own form: "#rrggbb".
struct Color {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Color&) const = default;
};

// Placed in Color's own namespace, this and fromJson can be found by argument-dependent lookup.
void toJson(Writer& w, const Color& c) {
  static const char* kHex = "0123456789abcdef";
  std::string s = "#";
  for (uint8_t v : {c.r, c.g, c.b}) {
    // High half first, two digits a byte: 200 is 12 and 8, written "c8".
    s += kHex[v >> 4];
    s += kHex[v & 15];
  }
  w.string(s);
}

Status fromJson(const Value& j, Color& c, const DecodeOptions&) {
  // Null leaves the colour as it was, as it does for plain members such as numbers and texts.
  if (j.is_null()) return Status::OK();
  // The type test has to come first: get<std::string> throws on a value that is not a string, and
  // the length test guards the index after it.
  if (!j.is_string() || j.get<std::string>().size() != 7 || j.get<std::string>()[0] != '#')
    return Invalid("color: want \"#rrggbb\"");
  const std::string& s = j.get_ref<const std::string&>();
  // Offsets 1, 3 and 5 step over the '#': "#ff8000" gives 255, 128 and 0.
  auto byte = [&](size_t i) { return static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)); };
  c = Color{byte(1), byte(3), byte(5)};
  return Status::OK();
}

}  // namespace test_types

namespace {

using test_types::Color;

// A plain record. Its one fields list serves reading and writing, since S may be deduced const or
// not; the order of the calls is the order of the written members.
struct Relay {
  std::string name;
  std::string baseUrl;
  int32_t port = 80;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("baseUrl", s.baseUrl);
    f("port", s.port);
  }
};

// The defaults are deliberately not zero or empty where a scalar allows it, so a test can tell a
// member left alone from one that was reset.
struct Config {
  std::string title = "default";
  std::optional<int> limit = 5;
  std::shared_ptr<Relay> primary;
  std::vector<Relay> relays;
  std::map<std::string, int> weights;
  bool enabled = true;
  double ratio = 1.5;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("title", s.title);
    f("limit", s.limit);
    f("primary", s.primary);
    f("relays", s.relays);
    f("weights", s.weights);
    f("enabled", s.enabled);
    f("ratio", s.ratio);
  }
};

// Two fields whose keys differ only in case.
struct TwoCases {
  std::string lower, upper;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.lower);
    f("Name", s.upper);
  }
};

// One member for each integer width, so that a range error can be checked for the exact type it
// names.
struct Ints {
  int8_t i8 = 0;
  uint8_t u8 = 0;
  int16_t i16 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  float f = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("i8", s.i8);
    f("u8", s.u8);
    f("i16", s.i16);
    f("u16", s.u16);
    f("i32", s.i32);
    f("u32", s.u32);
    f("i64", s.i64);
    f("u64", s.u64);
    f("f", s.f);
  }
};

struct Inner {
  std::string text;
  std::vector<int> numbers;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("text", s.text);
    f("numbers", s.numbers);
  }
};

// Collects the member kinds for the round trip: numbers, optionals, nested lists, maps, owning
// pointers, free-form values, pre-encoded text and a type with its own form.
struct Everything {
  bool flag = false;
  int8_t i8 = 0;
  uint8_t u8 = 0;
  int16_t i16 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double d = 0;
  float f = 0;
  std::string text;
  std::optional<int> maybe;
  std::optional<std::vector<std::string>> maybeList;
  std::vector<Inner> inners;
  std::vector<std::vector<int>> grid;
  std::map<std::string, Inner> byName;
  std::unordered_map<std::string, double> scores;
  std::shared_ptr<Inner> shared;
  std::unique_ptr<std::string> unique;
  Value any;
  Raw raw;
  Inner inner;
  Color color;
  // std::vector<bool> hands out proxies instead of bool&, so its elements cannot be filled through
  // a reference as those of other lists can.
  std::vector<bool> bits;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("flag", s.flag);
    f("i8", s.i8);
    f("u8", s.u8);
    f("i16", s.i16);
    f("u16", s.u16);
    f("i32", s.i32);
    f("u32", s.u32);
    f("i64", s.i64);
    f("u64", s.u64);
    f("d", s.d);
    f("f", s.f);
    f("text", s.text);
    f("maybe", s.maybe);
    f("maybeList", s.maybeList, kOmitEmpty);
    f("inners", s.inners);
    f("grid", s.grid);
    f("byName", s.byName);
    f("scores", s.scores);
    f("shared", s.shared);
    f("unique", s.unique);
    f("any", s.any);
    f("raw", s.raw);
    f("inner", s.inner);
    f("color", s.color);
    f("bits", s.bits);
  }
};

// A record that holds itself.
struct Node {
  std::string name;
  // A vector of the still incomplete Node is allowed as a member; a Node held by value would not
  // be.
  std::vector<Node> children;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    // An empty list is left out of the output, so a leaf is written as {"name":"b"} with no
    // children member.
    f("children", s.children, kOmitEmpty);
  }
};

// More fields than the decoder keeps on its stack.
struct Wide {
  static constexpr int kCount = 70;
  int v[kCount] = {};
  // Built once and kept for the whole run, so the key text handed to f stays valid however long
  // its receiver holds it.
  static const std::vector<std::string>& keys() {
    static const std::vector<std::string> k = [] {
      std::vector<std::string> out;
      for (int i = 0; i < kCount; ++i) out.push_back("f" + std::to_string(i));
      return out;
    }();
    return k;
  }
  template <class S, class F>
  static void fields(S& s, F&& f) {
    for (int i = 0; i < kCount; ++i) f(keys()[i], s.v[i]);
  }
};

std::string messageOf(const Status& s) { return s.ok() ? "ok" : s.message(); }

TEST(Parse, ModesAndTrailingBytes) {
  EXPECT_TRUE(parse(" {\"a\":1} \n").ok());
  // Each text starts with a whole value and goes on. The two whole-document modes refuse the rest
  // as corrupt; kFirstValue stops after the value and does not look at it.
  for (const char* doc : {"{\"a\":1} x", "{} {}", "1 2", "[1]]"}) {
    EXPECT_EQ(parse(doc, ParseMode::kDocument).status().code(), Code::kCorrupt) << doc;
    EXPECT_EQ(parse(doc, ParseMode::kStrictBody).status().code(), Code::kCorrupt) << doc;
    EXPECT_TRUE(parse(doc, ParseMode::kFirstValue).ok()) << doc;
  }
  auto first = parse("{\"a\":1} garbage {", ParseMode::kFirstValue);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, Value::parse(R"({"a":1})"));
}

TEST(Parse, ErrorsAreReadable) {
  auto r = parse("{\"a\": tru}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Code::kCorrupt);
  // The parser library's own message prefix must not leak into the status; callers see the offset
  // form checked next.
  EXPECT_EQ(r.status().message().find("[json.exception"), std::string::npos) << r.status().message();
  EXPECT_EQ(r.status().message().rfind("syntax error at offset ", 0), 0u) << r.status().message();

  // Offsets count from zero. The text is 5 bytes long, so offset 5 is its end.
  auto cut = parse("{\"a\":");
  EXPECT_EQ(cut.status().message(),
            "syntax error at offset 5: unexpected end of input; expected '[', '{', or a literal");
  // The x that should not be there is at index 3, after the braces and the space.
  auto trailing = parse("{} x");
  EXPECT_EQ(trailing.status().message(),
            "syntax error at offset 3: invalid literal; last read: '{} x'; expected end of input");
}

TEST(Parse, EmptyInputIsAnError) {
  for (const char* doc : {"", "  \n\t"}) {
    // Blank input gets one message in all three modes, even in kFirstValue, which is otherwise
    // lenient about what surrounds the value.
    for (ParseMode mode : {ParseMode::kDocument, ParseMode::kFirstValue, ParseMode::kStrictBody}) {
      auto r = parse(doc, mode);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().code(), Code::kCorrupt);
      EXPECT_EQ(r.status().message(), "unexpected end of JSON input");
    }
  }
}

TEST(Parse, NumbersOutsideTheDoubleRangeAreRefused) {
  // These exceed the largest double, about 1.8e308. They are refused instead of becoming infinity,
  // at the root as well as inside a list or an object.
  for (const char* doc : {"1e400", "[1, -1e400]", "{\"a\": 1e999}"}) {
    auto r = parse(doc);
    ASSERT_FALSE(r.ok()) << doc;
    EXPECT_EQ(r.status().code(), Code::kCorrupt);
  }
  // The message quotes the number as it was written, sign included.
  EXPECT_EQ(parse("1e400").status().message(), "number 1e400 out of range");
  EXPECT_EQ(parse("[-1e400]").status().message(), "number -1e400 out of range");
  // Underflow is a plain zero, as elsewhere.
  auto tiny = parse("1e-400");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny->get<double>(), 0.0);
}

TEST(Parse, InvalidUTF8BecomesReplacementCharacter) {
  // The literal is split after \xFF because a hex escape would otherwise take the following b as
  // another digit.
  auto r = parse(
      "{\"t\": \"a\xFF"
      "b\xE4\xB8\"}");
  ASSERT_TRUE(r.ok()) << r.status().message();
  // Replacement goes byte by byte: \xFF gives one mark, and the unfinished three-byte sequence
  // \xE4\xB8 gives two. The quote after it still closes the text.
  EXPECT_EQ((*r)["t"].get<std::string>(),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
  // Valid text is left alone.
  auto ok = parse("\"商品\xF0\x9F\x98\x80\"");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->get<std::string>(), "商品\xF0\x9F\x98\x80");
}

TEST(Parse, LoneSurrogateEscapesBecomeReplacementCharacter) {
  // In order: a lone high half, a lone low half, a proper pair, an escaped backslash followed by
  // plain letters, and a high half followed by an escape that is not a low half.
  auto r = parse(R"(["\ud83d", "x\udc00y", "\ud83d\ude00", "\\ud83d", "\ud83d\u0041"])");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ((*r)[0], "\xEF\xBF\xBD");
  EXPECT_EQ((*r)[1], "x\xEF\xBF\xBDy");
  EXPECT_EQ((*r)[2], "\xF0\x9F\x98\x80");
  // The backslash itself was escaped, so ud83d is ordinary text and must not be mistaken for a
  // surrogate.
  EXPECT_EQ((*r)[3], "\\ud83d");
  // The high half alone is replaced; the escape after it still yields its A.
  EXPECT_EQ((*r)[4],
            "\xEF\xBF\xBD"
            "A");
}

TEST(Parse, DeepNestingIsRefused) {
  // The brackets are also left unclosed, so the message shows that the depth limit of 10000 stops
  // the parse before the missing end is noticed.
  std::string deep(20000, '[');
  auto r = parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "nesting deeper than 10000 levels");
  std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse(fine).ok());
}

// Only the kept paths are built, each value whole, the containers on the way
// with their kept members alone; the rest is read (and must parse) but dropped.
TEST(ParseSifted, BuildsOnlyTheKeptPaths) {
  // A star stands for any list element or object key. In the first case below, the elements 5 and
  // "s" vanish because the path goes on past them, so the kept elements close up and five become
  // three.
  const KeepPaths lite = {{"code"}, {"data", "*", "name"}, {"data", "*", "source", "itemId"}};
  struct Case {
    const char* name;
    const char* in;
    KeepPaths keep;
    const char* want;
  } cases[] = {
      {"lite members of each record",
       R"({"code":0,"big":{"a":[1,2,{"b":3}]},"data":[{"name":"x","images":["u","v"],"source":{"itemId":"7","link":"l"}},)"
       R"({"id":"9","source":{"itemId":8}},{"name":{"deep":[1]}},5,"s"]})",
       lite,
       R"({"code":0,"data":[{"name":"x","source":{"itemId":"7"}},{"source":{"itemId":8}},{"name":{"deep":[1]}}]})"},
      {"a star matches any key", R"({"a":{"x":1,"y":{"z":2}},"b":3})", {{"a", "*"}}, R"({"a":{"x":1,"y":{"z":2}}})"},
      {"a kept path the document lacks", R"({"data":"text","code":[1]})", lite, R"({"code":[1]})"},
      {"nothing kept leaves the root's container", R"([{"a":1},[2]])", {}, "[]"},
      {"a root scalar stays", "42", lite, "42"},
      {"the same key twice: the last one", R"({"code":1,"code":2})", lite, R"({"code":2})"},
  };
  for (const Case& c : cases) {
    Result<Value> r = parseSifted(c.in, c.keep);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status().message();
    // Compared as values, so spacing and member order in the expected text do not matter.
    EXPECT_EQ(*r, Value::parse(c.want)) << c.name << ": " << r->dump();
  }
}

TEST(ParseSifted, DroppedPartsMustStillParse) {
  // Just "a" is kept, yet the faults under "b" below must still fail the parse: skipping a part
  // does not excuse it from being valid.
  const KeepPaths keep = {{"a"}};
  struct Case {
    std::string in;
    const char* want;  // the message's start
  } cases[] = {
      {R"({"a":1,"b":[1,2,}] })", "syntax error at offset"},
      {R"({"a":1,"b":1e999})", "number 1e999 out of range"},
      {R"({"a":1e999})", "number 1e999 out of range"},
      {"{\"a\":1,\"b\":" + std::string(20000, '[') + "}", "nesting deeper than 10000 levels"},
      {"  ", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    Result<Value> r = parseSifted(c.in, keep);
    ASSERT_FALSE(r.ok()) << c.in.substr(0, 40);
    EXPECT_EQ(r.status().code(), Code::kCorrupt) << c.in.substr(0, 40);
    // rfind with position 0 tests for a prefix. The printed input is cut to 40 bytes because one
    // case holds 20000 brackets.
    EXPECT_EQ(r.status().message().rfind(c.want, 0), 0u) << c.in.substr(0, 40) << ": " << r.status().message();
  }
  // Trailing bytes follow the mode, as with parse; invalid UTF-8 is replaced.
  EXPECT_FALSE(parseSifted(R"({"a":1} x)", keep).ok());
  Result<Value> first = parseSifted(R"({"a":1} x)", keep, ParseMode::kFirstValue);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, Value::parse(R"({"a":1})"));
  Result<Value> utf = parseSifted("{\"a\":\"\xFF\"}", keep);
  ASSERT_TRUE(utf.ok());
  EXPECT_EQ((*utf)["a"], "\xEF\xBF\xBD");
}

TEST(Decode, CaseInsensitiveMatchPrefersExactKey) {
  Relay r;
  // None of the three keys is spelt as declared, so all of them match by ignoring case.
  ASSERT_TRUE(unmarshal(R"({"NAME": "a", "BaseURL": "u", "Port": 8080})", r).ok());
  EXPECT_EQ(r.name, "a");
  EXPECT_EQ(r.baseUrl, "u");
  EXPECT_EQ(r.port, 8080);

  // The exact key wins whichever comes first.
  for (const char* doc : {R"({"name": "exact", "NAME": "folded"})", R"({"NAME": "folded", "name": "exact"})"}) {
    Relay e;
    ASSERT_TRUE(unmarshal(doc, e).ok());
    EXPECT_EQ(e.name, "exact") << doc;
  }

  // With both spellings declared, each key goes to its exact field, although the document lists
  // them in the opposite order to the record.
  TwoCases t;
  ASSERT_TRUE(unmarshal(R"({"Name": "U", "name": "l"})", t).ok());
  EXPECT_EQ(t.lower, "l");
  EXPECT_EQ(t.upper, "U");
}

TEST(Decode, UnknownMembersIgnoredUnlessStrict) {
  const char* doc = R"({"name": "a", "extra": {"deep": [1]}, "port": 1})";
  Relay lenient;
  EXPECT_TRUE(unmarshal(doc, lenient).ok());
  EXPECT_TRUE(decodeBody(doc, lenient).ok());
  EXPECT_EQ(lenient.port, 1);

  Relay strict;
  // A strict refusal is kInvalid, not kCorrupt: the text is sound JSON, but the record has no
  // place for the member.
  Status s = decodeStrictBody(doc, strict);
  EXPECT_EQ(s.code(), Code::kInvalid);
  EXPECT_EQ(s.message(), "json: unknown field \"extra\"");

  // Case-insensitive matches are not unknown.
  EXPECT_TRUE(decodeStrictBody(R"({"NAME": "a"})", strict).ok());

  Config c;
  // The path leads to the nested member and counts list elements from zero, so the second relay is
  // relays[1].
  s = decodeStrictBody(R"({"relays": [{"name": "a"}, {"nmae": "b"}]})", c);
  EXPECT_EQ(s.message(), "json: unknown field \"relays[1].nmae\"");
}

TEST(Decode, StrictBodyRefusesTrailingBytesWhileBodyIgnoresThem) {
  Relay r;
  EXPECT_TRUE(decodeBody(R"({"name": "a"} trailing)", r).ok());
  EXPECT_EQ(r.name, "a");
  Status s = decodeStrictBody(R"({"name": "a"} trailing)", r);
  // Bytes after the value are a parse failure, hence kCorrupt. decodeBody stops after the first
  // value, while unmarshal wants a whole document, as the strict form does.
  EXPECT_EQ(s.code(), Code::kCorrupt);
  EXPECT_EQ(unmarshal(R"({"name": "a"} trailing)", r).code(), Code::kCorrupt);
}

TEST(Decode, NullResetsOptionalsAndPointersOnly) {
  Config c;
  // Filled beforehand, so that a null which cleared the list or the map would show.
  c.primary = std::make_shared<Relay>();
  c.relays = {Relay{"r", "", 1}};
  c.weights = {{"w", 1}};
  ASSERT_TRUE(unmarshal(R"({"title": null, "limit": null, "primary": null, "relays": null,
                              "weights": null, "enabled": null, "ratio": null})",
                        c)
                  .ok());
  EXPECT_EQ(c.title, "default");
  // An optional and a pointer can express absence, so null empties them; the other members have no
  // such state and keep what they hold.
  EXPECT_FALSE(c.limit.has_value());
  EXPECT_EQ(c.primary, nullptr);
  EXPECT_EQ(c.relays.size(), 1u);
  EXPECT_EQ(c.weights.size(), 1u);
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.ratio, 1.5);

  // A null document leaves the record alone.
  Relay r{"keep", "", 1};
  ASSERT_TRUE(unmarshal("null", r).ok());
  EXPECT_EQ(r.name, "keep");
}

TEST(Decode, MissingMembersKeepTheirValues) {
  Config c;
  ASSERT_TRUE(unmarshal(R"({"primary": {"port": 9}})", c).ok());
  EXPECT_EQ(c.title, "default");
  EXPECT_EQ(c.limit, 5);
  // primary began as null, so the decoder had to create the Relay before it could fill in its
  // port.
  ASSERT_NE(c.primary, nullptr);
  EXPECT_EQ(c.primary->port, 9);
}

TEST(Decode, TypeMismatchesNameKindAndField) {
  struct Case {
    const char* doc;
    const char* want;
  };
  const Case cases[] = {
      {R"({"port": "80"})", R"(json: cannot unmarshal string into field "port" of type number)"},
      {R"({"name": 5})", R"(json: cannot unmarshal number into field "name" of type string)"},
      {R"({"name": true})", R"(json: cannot unmarshal boolean into field "name" of type string)"},
      {R"({"name": ["a"]})", R"(json: cannot unmarshal array into field "name" of type string)"},
      {R"({"port": {}})", R"(json: cannot unmarshal object into field "port" of type number)"},
  };
  for (const Case& c : cases) {
    Relay r;
    // The kinds named here are the JSON ones, such as "number"; the exact C++ type appears when a
    // number is of the right kind but does not fit.
    Status s = unmarshal(c.doc, r);
    EXPECT_EQ(s.code(), Code::kInvalid) << c.doc;
    EXPECT_EQ(s.message(), c.want) << c.doc;
  }
  Config c;
  EXPECT_EQ(messageOf(unmarshal(R"({"enabled": 1})", c)),
            R"(json: cannot unmarshal number into field "enabled" of type boolean)");
  EXPECT_EQ(messageOf(unmarshal(R"({"ratio": "1"})", c)),
            R"(json: cannot unmarshal string into field "ratio" of type number)");
  EXPECT_EQ(messageOf(unmarshal(R"({"relays": {}})", c)),
            R"(json: cannot unmarshal object into field "relays" of type array)");
  // The path grows with the nesting: an index for a list element, a dotted key for a map entry or
  // a member.
  EXPECT_EQ(messageOf(unmarshal(R"({"relays": [{}, {"port": "x"}]})", c)),
            R"(json: cannot unmarshal string into field "relays[1].port" of type number)");
  EXPECT_EQ(messageOf(unmarshal(R"({"weights": {"a": 1, "b": "2"}})", c)),
            R"(json: cannot unmarshal string into field "weights.b" of type number)");
  EXPECT_EQ(messageOf(unmarshal(R"({"primary": []})", c)),
            R"(json: cannot unmarshal array into field "primary" of type object)");
  // With no field around the value, the message says "value" in place of a field name.
  Relay r;
  EXPECT_EQ(messageOf(unmarshal("[1]", r)), "json: cannot unmarshal array into value of type object");
  int i = 0;
  EXPECT_EQ(messageOf(unmarshal("\"1\"", i)), "json: cannot unmarshal string into value of type number");
}

TEST(Decode, IntegersTakeOnlyIntegerLiteralsInRange) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // A fraction or an exponent makes a literal a double, so 1.0 and 1e2 are refused although they
  // are whole; the message prints the parsed value, 1 and 100. 18446744073709551616 is one past
  // uint64 and also becomes a double, which is why it prints as 18446744073709552000. 1e39 fits a
  // double but not a float, whose limit is about 3.4e38.
  const Case cases[] = {
      {R"({"i32": 1.5})", R"(json: cannot unmarshal number 1.5 into field "i32" of type int32)"},
      {R"({"i32": 1.0})", R"(json: cannot unmarshal number 1 into field "i32" of type int32)"},
      {R"({"i64": 1e2})", R"(json: cannot unmarshal number 100 into field "i64" of type int64)"},
      {R"({"i8": 128})", R"(json: cannot unmarshal number 128 into field "i8" of type int8)"},
      {R"({"i8": -129})", R"(json: cannot unmarshal number -129 into field "i8" of type int8)"},
      {R"({"u8": 256})", R"(json: cannot unmarshal number 256 into field "u8" of type uint8)"},
      {R"({"u8": -1})", R"(json: cannot unmarshal number -1 into field "u8" of type uint8)"},
      {R"({"i16": 32768})", R"(json: cannot unmarshal number 32768 into field "i16" of type int16)"},
      {R"({"u16": 65536})", R"(json: cannot unmarshal number 65536 into field "u16" of type uint16)"},
      {R"({"u32": 4294967296})", R"(json: cannot unmarshal number 4294967296 into field "u32" of type uint32)"},
      {R"({"i64": 9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "i64" of type int64)"},
      {R"({"u64": 18446744073709551616})",
       R"(json: cannot unmarshal number 18446744073709552000 into field "u64" of type uint64)"},
      {R"({"u64": -1})", R"(json: cannot unmarshal number -1 into field "u64" of type uint64)"},
      {R"({"f": 1e39})", R"(json: cannot unmarshal number 1e+39 into field "f" of type float)"},
  };
  for (const Case& c : cases) {
    Ints v;
    Status s = unmarshal(c.doc, v);
    EXPECT_EQ(s.code(), Code::kInvalid) << c.doc;
    EXPECT_EQ(s.message(), c.want) << c.doc;
  }

  Ints v;
  // The extremes themselves must pass: the refused values above lie just outside these limits.
  ASSERT_TRUE(unmarshal(R"({"i8": -128, "u8": 255, "i16": -32768, "u16": 65535, "i32": -2147483648,
      "u32": 4294967295, "i64": -9223372036854775808, "u64": 18446744073709551615, "f": 0.25})",
                        v)
                  .ok());
  EXPECT_EQ(v.i8, -128);
  EXPECT_EQ(v.u8, 255);
  EXPECT_EQ(v.i16, -32768);
  EXPECT_EQ(v.u16, 65535);
  EXPECT_EQ(v.i32, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(v.u32, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(v.i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(v.u64, std::numeric_limits<uint64_t>::max());
  // 0.25 is a power of two, exact in a float, so plain equality is enough.
  EXPECT_EQ(v.f, 0.25f);

  // Doubles take any number.
  Config c;
  ASSERT_TRUE(unmarshal(R"({"ratio": 3})", c).ok());
  EXPECT_EQ(c.ratio, 3.0);
}

TEST(Decode, OwnFormsAndTheirFailures) {
  Everything e;
  ASSERT_TRUE(unmarshal(R"({"color": "#ff8000"})", e).ok());
  EXPECT_EQ(e.color, (Color{255, 128, 0}));
  // The code from Color's fromJson is kept, and its message is passed on behind the name of the
  // field.
  Status s = unmarshal(R"({"color": "red"})", e);
  EXPECT_EQ(s.code(), Code::kInvalid);
  EXPECT_EQ(s.message(), R"(json: field "color": color: want "#rrggbb")");
}

TEST(Decode, ParseFailuresAreCorrupt) {
  Relay r;
  Status s = unmarshal("{\"name\": ", r);
  EXPECT_EQ(s.code(), Code::kCorrupt);
  // An empty body is an error even for the lenient decoder, which forgives only what follows a
  // value.
  EXPECT_EQ(decodeBody("", r).code(), Code::kCorrupt);
}

TEST(Decode, InvalidUTF8InsideAStringBecomesReplacement) {
  Relay r;
  // \xC3 announces a second byte that '(' cannot be, so the lead byte alone is replaced and the
  // bracket stays.
  ASSERT_TRUE(unmarshal("{\"name\": \"\xC3(\"}", r).ok());
  EXPECT_EQ(r.name, "\xEF\xBF\xBD(");
}

TEST(Decode, MapsAddToWhatTheyHold) {
  Config c;
  c.weights = {{"kept", 1}, {"b", 9}};
  // "b" is overwritten, "c" is added and "kept" survives: the decoder inserts into the map without
  // clearing it first.
  ASSERT_TRUE(unmarshal(R"({"weights": {"b": 2, "c": 3}})", c).ok());
  EXPECT_EQ(c.weights, (std::map<std::string, int>{{"kept", 1}, {"b", 2}, {"c", 3}}));
}

TEST(Decode, ListsAreReplaced) {
  Config c;
  c.relays = {Relay{"a", "", 1}, Relay{"b", "", 2}};
  ASSERT_TRUE(unmarshal(R"({"relays": [{"name": "x"}]})", c).ok());
  ASSERT_EQ(c.relays.size(), 1u);
  EXPECT_EQ(c.relays[0].name, "x");
  // The element starts from a fresh Relay: 80 is the default, where reusing the old first element
  // would have left 1.
  EXPECT_EQ(c.relays[0].port, 80);
}

TEST(Decode, RoundTripOfEveryMemberType) {
  Everything e;
  e.flag = true;
  e.i8 = -8;
  e.u8 = 200;
  e.i16 = -1600;
  e.u16 = 60000;
  e.i32 = -32;
  e.u32 = 4000000000u;
  // The ends of the 64-bit ranges would lose digits if a number passed through a double on the
  // way.
  e.i64 = std::numeric_limits<int64_t>::min();
  e.u64 = std::numeric_limits<uint64_t>::max();
  // The sum is 0.30000000000000004, not 0.3, so the writer must give enough digits to get the same
  // double back.
  e.d = 0.1 + 0.2;
  e.f = 0.1f;
  e.text = "商品 <标题> \"q\" \n\u2028";
  // A present zero, which must not be confused with an absent value.
  e.maybe = 0;
  e.maybeList = std::vector<std::string>{"a", "b"};
  e.inners = {Inner{"x", {1, 2}}, Inner{"y", {}}};
  e.grid = {{1}, {}, {2, 3}};
  e.byName = {{"n", Inner{"z", {3}}}};
  // An unordered map promises no iteration order, yet the byte comparison below needs both writes
  // to agree.
  e.scores = {{"b", 2.5}, {"a", -1e-9}};
  e.shared = std::make_shared<Inner>(Inner{"s", {4}});
  e.unique = std::make_unique<std::string>("u");
  e.any = Value::parse(R"({"k": [1, 2.5, "x", null, true, {"n": -3}]})");
  // Compact and with a single member, so the byte comparison afterwards does not hinge on spacing
  // or member order.
  e.raw.bytes = R"({"pre":"encoded"})";
  e.inner = Inner{"in", {5}};
  e.color = Color{1, 2, 3};
  e.bits = {true, false, true};

  auto first = marshal(e);
  ASSERT_TRUE(first.ok());
  Everything back;
  Status s = unmarshal(*first, back);
  ASSERT_TRUE(s.ok()) << s.message();
  auto second = marshal(back);
  ASSERT_TRUE(second.ok());
  // Equal text alone would miss a member lost in both writes, so the members are also checked one
  // by one below.
  EXPECT_EQ(*first, *second);

  EXPECT_TRUE(back.flag);
  EXPECT_EQ(back.i8, -8);
  EXPECT_EQ(back.u8, 200);
  EXPECT_EQ(back.i16, -1600);
  EXPECT_EQ(back.u16, 60000);
  EXPECT_EQ(back.i32, -32);
  EXPECT_EQ(back.u32, 4000000000u);
  EXPECT_EQ(back.i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(back.u64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(back.d, 0.1 + 0.2);
  EXPECT_EQ(back.f, 0.1f);
  EXPECT_EQ(back.text, e.text);
  EXPECT_EQ(back.maybe, 0);
  EXPECT_EQ(back.maybeList, e.maybeList);
  ASSERT_EQ(back.inners.size(), 2u);
  EXPECT_EQ(back.inners[0].numbers, (std::vector<int>{1, 2}));
  EXPECT_EQ(back.grid, e.grid);
  EXPECT_EQ(back.byName.at("n").text, "z");
  EXPECT_EQ(back.scores, e.scores);
  ASSERT_NE(back.shared, nullptr);
  EXPECT_EQ(back.shared->text, "s");
  ASSERT_NE(back.unique, nullptr);
  EXPECT_EQ(*back.unique, "u");
  EXPECT_EQ(back.any, e.any);
  // Inside a free-form value the number kinds survive too: 1 comes back as an unsigned integer and
  // 2.5 as a float.
  EXPECT_TRUE(back.any["k"][0].is_number_unsigned());
  EXPECT_TRUE(back.any["k"][1].is_number_float());
  EXPECT_EQ(back.raw.bytes, e.raw.bytes);
  EXPECT_EQ(back.inner.text, "in");
  EXPECT_EQ(back.color, e.color);
  EXPECT_EQ(back.bits, e.bits);

  // The indented form reads back to the same value.
  Everything again;
  ASSERT_TRUE(unmarshal(*marshalIndent(e), again).ok());
  EXPECT_EQ(*marshal(again), *first);
}

TEST(Decode, RecursiveRecords) {
  Node n;
  ASSERT_TRUE(unmarshal(R"({"name": "root", "children": [{"name": "a", "children": [{"name": "b"}]}]})", n).ok());
  EXPECT_EQ(n.children.at(0).children.at(0).name, "b");
  EXPECT_EQ(*marshal(n), R"({"name":"root","children":[{"name":"a","children":[{"name":"b"}]}]})");
}

TEST(Decode, RecordsWithManyFields) {
  Wide w;
  // The first, a middle and the last of the 70 fields; "F69" also has to match by ignoring case
  // this far down the list.
  ASSERT_TRUE(unmarshal(R"({"f0": 1, "F69": 69, "f35": 35})", w).ok());
  EXPECT_EQ(w.v[0], 1);
  EXPECT_EQ(w.v[35], 35);
  EXPECT_EQ(w.v[69], 69);
  // The keys run from f0 to f69, so f70 is the first name that does not exist.
  EXPECT_EQ(messageOf(decodeStrictBody(R"({"f70": 1})", w)), "json: unknown field \"f70\"");
}

TEST(Decode, DecodeFromValueDirectly) {
  Value v = Value::object();
  v["name"] = "n";
  v["port"] = 7;  // a signed integer in the Value
  Relay r;
  ASSERT_TRUE(decode(v, r).ok());
  EXPECT_EQ(r.port, 7);
  v["port"] = -1;
  uint16_t u = 0;
  // The member's value is decoded on its own here, so the message has no field to name.
  EXPECT_EQ(messageOf(decode(v["port"], u)), "json: cannot unmarshal number -1 into value of type uint16");
  // -1 fits the record's int32 port, and both members are known, so even the strict decode passes
  // until "zzz" is added.
  EXPECT_EQ(messageOf(decode(v, r, DecodeOptions{.strict = true})), "ok");
  v["zzz"] = 1;
  EXPECT_EQ(messageOf(decode(v, r, DecodeOptions{.strict = true})), "json: unknown field \"zzz\"");
}

}  // namespace
}  // namespace kelo::json
